// The subscriber connections of one event loop, and the one wait on the
// broadcast channel that wakes them all.
//
// Every worker thread runs one event loop, and a subscriber connection lives
// on one loop from its accept to its close. Parking each idle connection on
// the channel would cost a handler, a type-erased completion and a wake-up per
// connection and event; instead the loop's group waits once, copies the new
// events into a mirror of the ring that belongs to this loop, and walks its
// connections, letting each write what it has there and then. Connections
// read events from the mirror by sequence number, so the walk touches no
// shared reference count and no lock of the ring per connection, and their
// delivery counts are summed per walk before they reach the shared metrics.
//
// Most connections want a little of the stream: one collection, a few DIDs.
// Walking all of them for every event would cost connections x events
// whatever is delivered, so the group keeps those connections in an index by
// what their filters name, and gives each new event only to the connections
// the index finds for it; the walk then visits those, and the connections
// that read the mirror themselves (those that take every event, and for a
// while those that fell behind or wait for their socket).
//
// Thread safety: everything here runs on the group's loop, except load(),
// which any thread may read.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "server/broadcast/channel.h"
#include "server/event/published_event.h"
#include "server/metrics/metrics.h"
#include "server/delivery/filter.h"
#include "server/ws_server/stream/loop_check.h"

namespace brinewick::ws {

class Subscriber;

// The events of the ring as one loop has taken them, by sequence number
// (events are numbered from 0 in the order they were sent). One reference per
// event per loop keeps an event alive while any connection of the loop may
// still read it.
//
// The mirror holds no more than the ring: events the ring has let go (lapped,
// or dropped for its byte bound) are let go here too once the loop drains
// the ring, with the wire forms made for them.
//
// A slot also keeps what every connection of the loop would otherwise fetch
// from the shared event again: each wire form's message, and how many
// messages of that form the loop's connections handed to the kernel since the
// delivery tally last added them up. The walk then reads one array in order
// instead of one event object per message. The text message comes with the
// event, and so does the compressed one while compressed connections are
// about; for an event made without it, the loop's first connection that wants
// it makes it here, for the loop alone. No two threads ever make one form or
// hand one to each other.
class EventMirror {
 public:
  // One wire form of the slot's event (0: text, 1: zstd).
  struct Form {
    std::string_view message;  // zstd: empty until a connection of the loop wanted it
    std::uint32_t payload = 0;  // its payload bytes
    std::uint32_t sent = 0;     // messages not yet in the tally's sums
  };
  struct Entry {
    std::uint64_t seq = UINT64_MAX;
    EventPtr event;
    std::array<Form, 2> forms{};
  };
  // What a slot's event has on this loop beside it, kept apart so that the
  // slots the walk reads for every message stay small.
  struct Owned {
    // The bytes forms[1] views when the loop made them (the event came
    // without them).
    std::shared_ptr<const WireForm> zstd;
    // The delivery series of the event's label, looked up when the tally
    // first adds up its messages.
    metrics::RelayCounters counters;
  };

  explicit EventMirror(std::size_t capacity) : mask_(capacity - 1), slots_(capacity), owned_(capacity) {}

  std::size_t capacity() const { return mask_ + 1; }
  // One past the newest event held.
  std::uint64_t tail() const { return tail_; }

  // The slot of the event with this sequence number, or null when it is no
  // longer held (overwritten by a later one) or never was (the loop itself
  // fell behind the ring and skipped it).
  Entry* entry(std::uint64_t seq) {
    Entry& s = slots_[seq & mask_];
    return s.seq == seq ? &s : nullptr;
  }
  const PublishedEvent* at(std::uint64_t seq) const {
    const Entry& s = slots_[seq & mask_];
    return s.seq == seq ? s.event.get() : nullptr;
  }
  // REQUIRES: the slot holds its event.
  Owned& owned(const Entry& s) { return owned_[s.seq & mask_]; }

  // Adds to `keep` what keeps event `seq` and the bytes of its message in
  // that form alive once the slot lets them go: the event, and the form
  // when the loop made it. REQUIRES: the slot holds that message.
  void hold(std::uint64_t seq, bool compressed, std::vector<std::shared_ptr<const void>>& keep) const {
    keep.push_back(slots_[seq & mask_].event);
    if (compressed && owned_[seq & mask_].zstd) keep.push_back(owned_[seq & mask_].zstd);
  }

  // The first sequence number from `seq` on whose event is held, or tail().
  std::uint64_t first_held_from(std::uint64_t seq) const {
    if (tail_ > capacity() && seq < tail_ - capacity()) seq = tail_ - capacity();
    if (seq < head_) seq = head_;
    while (seq < tail_ && at(seq) == nullptr) ++seq;
    return seq;
  }

  // Lets go of every event before `seq` (the ring's oldest), with its wire
  // forms. REQUIRES: those slots' messages are in the tally's sums.
  void release_before(std::uint64_t seq) {
    if (seq > tail_) seq = tail_;
    std::uint64_t from = head_;
    if (tail_ > capacity() && from < tail_ - capacity()) from = tail_ - capacity();
    for (; from < seq; ++from) {
      Entry& s = slots_[from & mask_];
      if (s.seq == from) {
        s = Entry{};
        owned_[from & mask_] = Owned{};
      }
    }
    if (seq > head_) head_ = seq;
  }

  // REQUIRES: the slot's messages are in the tally's sums (no Form::sent).
  void push(EventPtr event) {
    Entry& s = slots_[tail_ & mask_];
    s.seq = tail_++;
    s.forms = {};
    s.forms[0] = Form{event->text().message(), event->text().payload_size(), 0};
    if (const auto& z = event->zstd()) s.forms[1] = Form{z->message(), z->payload_size(), 0};
    s.event = std::move(event);
    Owned& o = owned_[s.seq & mask_];
    o.zstd.reset();
    o.counters = {};
  }
  // The loop missed `n` events of the ring.
  void skip(std::uint64_t n) { tail_ += n; }
  void start_at(std::uint64_t seq) { tail_ = head_ = seq; }

 private:
  std::size_t mask_;
  std::vector<Entry> slots_;
  std::vector<Owned> owned_;
  std::uint64_t tail_ = 0;
  std::uint64_t head_ = 0;  // nothing before it is held
};

// Delivery counts of one loop, summed until the next flush, so that the
// shared counters take one atomic add per series and walk rather than one per
// connection and message. A message of an event the mirror still holds costs
// one increment in its slot; the flush adds the slots up per event.
class DeliveryTally {
 public:
  explicit DeliveryTally(EventMirror& mirror) : mirror_(mirror) {}

  // One message of event `seq` handed to the kernel whole.
  void add(std::uint64_t seq, const PublishedEvent& event, bool compressed, std::uint32_t payload_bytes) {
    EventMirror::Entry* s = mirror_.entry(seq);
    // The flush multiplies a slot's count by its form's payload; a message
    // whose slot has gone (a later event took it) is added alone.
    if (s != nullptr && s->forms[compressed].payload == payload_bytes) {
      ++s->forms[compressed].sent;
      if (seq < low_) low_ = seq;
      return;
    }
    add_to_series(metrics::relay_series().counters(event.label()), compressed, 1, payload_bytes);
  }
  // Adds everything summed so far to the metrics.
  void flush();

 private:
  void add_to_series(const metrics::RelayCounters& c, bool compressed, std::uint64_t n, std::uint64_t bytes);
  void flush_series();

  EventMirror& mirror_;
  std::uint64_t low_ = UINT64_MAX;  // the oldest slot with a count, if any

  struct Series {
    metrics::Counter* events = nullptr;
    metrics::Counter* bytes = nullptr;
    std::uint64_t n = 0;
    std::uint64_t size = 0;
  };
  // Open addressing on the series pointer; a batch meets a few dozen
  // collections at most, and a full table is flushed early.
  static constexpr std::size_t kSlots = 128;
  std::array<Series, kSlots> series_{};
  std::array<std::uint16_t, kSlots> used_{};
  std::size_t used_count_ = 0;
  std::array<std::uint64_t, 2> sent_{};
  std::array<std::uint64_t, 2> sent_bytes_{};
  std::array<metrics::Counter*, 2> sent_counter_{};
  std::array<metrics::Counter*, 2> sent_bytes_counter_{};
};

// The connections of one loop by what their filters name: by DID, by exact
// collection and by collection prefix. A connection is filed under its DIDs
// when it lists any (every event has one DID, and a list of DIDs is the
// narrowest choice), otherwise under its collections and prefixes; one whose
// filter restricts nothing is not filed at all: it has to see every event.
//
// An event is found under its DID, its collection and each of the
// collection's prefixes (a few lookups): the connections filed there are a
// superset of those whose filter accepts it, and exactly those for a
// collection or a prefix, which settle the verdict. DIDs are filed by a
// 64-bit hash of their text, so that a key costs little more than its
// connection (a loop may hold hundreds of thousands); the key's text is
// that of one of its connections' filters, compared once per event found,
// so that a DID found settles the verdict for a filter of DIDs alone. Two
// texts of one hash (never seen, but possible) share the key, which then
// settles nothing: the filter decides.
//
// The index also keeps, for the walk under way, the events found under each
// key, once for all the key's connections.
class RouteIndex {
 public:
  // What the index keeps of one connection.
  struct Filed {
    Subscriber* subscriber = nullptr;
    const delivery::SubscriberFilter* filter = nullptr;  // the one it is filed under
  };

  struct Bucket {
    Filed* first = nullptr;  // most keys have one connection
    std::vector<Filed*> more;
    std::uint32_t hit = 0;  // 1 + its entry among the walk's hits; 0: none yet
    bool by_collection = false;
    // A DID's key: the text, in a filed connection's filter, and whether
    // every connection filed there has that very DID.
    const std::string* did = nullptr;
    bool exact_did = false;

    template <class F>
    void each(F&& f) const {
      if (first != nullptr) f(*first);
      for (Filed* s : more) f(*s);
    }
  };

  // The events of the walk under way found under one key, in order.
  struct Hit {
    std::vector<std::uint64_t> seqs;
    Bucket* bucket = nullptr;    // null once no connection is filed there any more
    bool by_collection = false;  // the key settles the verdict
    bool exact_did = false;      // the events' DID is the one its connections have
    std::uint64_t pass = 0;      // the routing pass that added the last one
  };

  // Whether the filter restricts anything: only then is it filed.
  static bool files(const delivery::SubscriberFilter& f) { return !delivery::accepts_every_event(f); }

  // REQUIRES: the slot is not filed; `f` stays as it is until remove().
  void add(Filed& slot, const delivery::SubscriberFilter& f);
  // REQUIRES: `f` is the filter the slot was added with.
  void remove(Filed& slot, const delivery::SubscriberFilter& f);
  bool empty() const { return dids_.empty() && collections_.empty() && prefixes_.empty(); }

  // Calls f(bucket) for each bucket whose key the event has: its DID, and
  // for a commit with a body its collection and each prefix of it. Identity
  // and account events never go to a filter with collections, whatever they
  // carry.
  template <class F>
  void buckets_of(const Event& e, F&& f) {
    if (!dids_.empty()) {
      const auto it = dids_.find(did_key(e.did));
      // Of an exact key, only the DID itself: none of its connections has
      // another of that hash.
      if (it != dids_.end() && (!it->second.exact_did || *it->second.did == e.did)) f(it->second);
    }
    if (e.kind != EventKind::Commit || !e.commit) return;
    const std::string_view c = e.commit->collection;
    auto at = [&](Keyed& b, std::string_view key) {
      const auto it = b.find(key);
      if (it != b.end()) f(it->second);
    };
    if (!collections_.empty()) at(collections_, c);
    if (prefixes_.empty()) return;
    for (auto dot = c.find('.'); dot != std::string_view::npos; dot = c.find('.', dot + 1))
      at(prefixes_, c.substr(0, dot + 1));
  }

  // Notes event `seq` under each key it has, in routing pass `pass`.
  void note(const Event& e, std::uint64_t seq, std::uint64_t pass) {
    buckets_of(e, [&](Bucket& b) {
      if (b.hit == 0) {
        if (hit_count_ == hits_.size()) hits_.emplace_back();
        Hit& h = hits_[hit_count_++];
        h.bucket = &b;
        h.by_collection = b.by_collection;
        h.exact_did = b.exact_did;
        b.hit = static_cast<std::uint32_t>(hit_count_);
      }
      Hit& h = hits_[b.hit - 1];
      if (h.pass != pass) {
        h.pass = pass;
        fresh_.push_back(b.hit - 1);
      }
      h.seqs.push_back(seq);
    });
  }
  // The hits that got events since the last call, each once.
  std::vector<std::uint32_t>& fresh() { return fresh_; }
  const Hit& hit(std::uint32_t i) const { return hits_[i]; }
  // The walk is over: every key lets go of its events.
  void end_walk();

 private:
  using Keyed = std::unordered_map<std::string, Bucket, delivery::StringHash, std::equal_to<>>;
  using Hashed = std::unordered_map<std::uint64_t, Bucket>;
  static std::uint64_t did_key(std::string_view did) { return std::hash<std::string_view>{}(did); }
  static void file(Bucket& b, Filed* slot);
  static void file_did(Bucket& b, Filed* slot, const std::string& did);
  // False once no connection is filed there any more.
  bool unfile(Bucket& b, Filed* slot);

  Hashed dids_;
  Keyed collections_;
  Keyed prefixes_;
  // Kept with their room from walk to walk; the first hit_count_ are this
  // walk's.
  std::vector<Hit> hits_;
  std::size_t hit_count_ = 0;
  std::vector<std::uint32_t> fresh_;
};

// What the group asks of a connection (`Subscriber`, which it holds through
// a forward declaration and by pointer), and nothing more:
//
//   member()            the Member below, which the connection holds for it
//   filter()            the filter it is filed under in the index
//   position()          the sequence number of the next event it looks at
//   read_mirror_from(n) from now on it reads the mirror itself, from n
//   routable()          nothing but its socket keeps it from being routed
//   ending()            it has a close reason, or has finished
//   pump()              write what is ready, without waiting
//   channel_closed()    end once the mirror's events for it are written
//   check_timeouts(now) end when it has outstayed a timeout
//   snapshot(sent)      for the subscriber list
//
// A connection calls into its group: join() once started, leave() once
// finishing, refiling() and refiled() around a change of filter, scan()
// before anything that stops it writing, try_route() once it has caught up,
// and the routed walk's calls below from its writer.
class ConnectionGroup {
 public:
  // What the group keeps of one connection: its place in the index, whether
  // it is routed, its places in the group's lists, and what the routed walk
  // under way gave it. The connection holds it (so a walk touches one object
  // per connection) and hands it back; only the group reads or writes it.
  //
  // Invariants:
  //  - indexed: route_slot is filed under the connection's filter(); that
  //    filter does not change until refiling() or leave() takes it out.
  //  - routed: the walk gives the connection its events, and it is in no
  //    scanner list (scan_at is stale); otherwise it reads the mirror itself
  //    from its own place (its read_mirror_from()) and is a scanner.
  //  - routing (only while routed): this walk gave it events under hits
  //    (entries of the index's hits, each once); it has looked at every one
  //    before routed_mark. Cleared when it has taken them all, when it stops
  //    being routed, and when the walk ends.
  //  - visit_at is meaningful only while the group walks.
  class Member {
   public:
    explicit Member(Subscriber* s) { route_slot.subscriber = s; }
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   private:
    friend class ConnectionGroup;
    RouteIndex::Filed route_slot;
    bool indexed = false;
    bool routed = false;
    std::size_t member_at = 0;  // in members_
    std::size_t scan_at = SIZE_MAX;
    std::size_t visit_at = SIZE_MAX;
    bool routing = false;
    std::vector<std::uint32_t> hits;
    std::uint64_t routed_mark = 0;
  };

  // The group of the loop that `executor` belongs to, mirroring the channel
  // from the moment it is made. Nothing runs until start().
  ConnectionGroup(boost::asio::any_io_executor executor, const broadcast::Sender<PublishedEvent>& sender);
  ConnectionGroup(const ConnectionGroup&) = delete;
  ConnectionGroup& operator=(const ConnectionGroup&) = delete;
  ~ConnectionGroup();

  // Starts waiting on the channel and walking on every wake, and sweeping
  // the connections for timeouts once a second. Stops when the channel
  // closes, the loop stops or the group is destroyed.
  void start();

  const boost::asio::any_io_executor& executor() const { return executor_; }
  const EventMirror& mirror() const { return mirror_; }
  EventMirror& mirror() { return mirror_; }
  const RouteIndex& index() const { return index_; }
  DeliveryTally& tally() { return tally_; }
  // The thread that owns the group and its connections (checked in debug
  // and sanitizer builds).
  const LoopOwner& loop() const { return loop_; }

  // Adds a connection; it writes whatever it has at once, and from then on
  // whatever the walks bring it, until it leaves. REQUIRES: the connection
  // lives on this group's loop.
  void join(Subscriber* s);
  void leave(Subscriber* s);
  // The connections of this loop.
  const std::vector<Subscriber*>& members() const { return members_; }

  // A connection's filter is about to change, and has changed: it reads the
  // mirror itself from its place in the stream, and is filed anew.
  void refiling(Subscriber* s);
  void refiled(Subscriber* s);

  // Events before this one have been given to the routed connections that
  // want them.
  std::uint64_t routed_to() const { return routed_to_; }
  // A connection's place in the stream: `mirror_next`, its own place in the
  // mirror, while it reads the mirror itself; otherwise where the routed walk
  // has brought it.
  std::uint64_t position(const Member& m, std::uint64_t mirror_next) const {
    if (!m.routed) return mirror_next;
    return m.routing ? m.routed_mark : routed_to_;
  }
  bool routed(const Member& m) const { return m.routed; }

  // The routed walk, as a routed connection's writer takes it.
  struct RoutedEvent {
    std::uint64_t seq;
    // Found under a collection or a prefix, or under an exact DID for a
    // filter of DIDs alone: the filter accepts it.
    bool settled;
  };
  // False when the walk under way gave the connection no events. Otherwise
  // `out` holds the events under its keys from the first it has not looked
  // at, in order and each once.
  bool routed_events(const Member& m, std::vector<RoutedEvent>& out) const;
  // It has looked at every routed event before `seq`.
  void routed_through(Member& m, std::uint64_t seq) { m.routed_mark = seq; }
  // It has looked at everything this walk gave it.
  void routed_done(Member& m) {
    m.routing = false;
    // A walk that found many of its keys gives their room back: a filter
    // of thousands of DIDs would otherwise keep it for as long as it lives.
    if (m.hits.capacity() > kKeptHits) m.hits = {};
    else m.hits.clear();
  }
  static constexpr std::size_t kKeptHits = 16;
  // The connection reads the mirror itself from now on, from `from` (its
  // position()). A connection calls `scan(this, position())` before anything
  // that stops it writing for a while (waiting for its socket, the channel's
  // close, a change of filter): the walk gives events only to connections
  // that write them at once, and one that waits finds its gap, if it is
  // lapped meanwhile, by reading the mirror. No effect unless it is routed.
  void scan(Subscriber* s, std::uint64_t from);
  // A connection that reads the mirror itself and has caught up with the
  // events routed so far is given its events by the walk from now on, when
  // its filter is filed and nothing else holds it back.
  void try_route(Subscriber* s);

  // Connections on this loop, HTTP phase included: where the listener puts
  // the next one. Readable from any thread.
  std::size_t load() const { return load_.load(std::memory_order_relaxed); }
  void add_load(std::ptrdiff_t d) { load_.fetch_add(static_cast<std::size_t>(d), std::memory_order_relaxed); }

 private:
  void wait();
  void wake();
  // Lets the connections of visit_ [i, end) write; `resumed` when
  // continuing at i after letting other work of the loop in.
  void walk(std::size_t i, bool resumed);
  // Moves every event the channel holds for this loop into the mirror;
  // returns true once the channel is closed and drained.
  bool drain();
  // Gives the events mirrored since the last time to the routed connections
  // the index finds for them, which join the walk in visit_.
  void route();
  void add_to_visit(Subscriber* s);
  void add_scanner(Subscriber* s);
  void remove_scanner(Subscriber* s);
  struct Sweeper;
  // Asks each connection whether it has outstayed a timeout; false once the
  // channel has closed and the sweeps end.
  bool sweep();
  void arm_sweep(std::shared_ptr<Sweeper> sweeper);

  boost::asio::any_io_executor executor_;
  broadcast::Receiver<PublishedEvent> rx_;
  EventMirror mirror_;
  DeliveryTally tally_;
  std::vector<Subscriber*> members_;
  RouteIndex index_;
  // The connections that read the mirror themselves, and how many others
  // there are: connections given their events by the walk.
  std::vector<Subscriber*> scanners_;
  std::size_t routed_count_ = 0;
  std::uint64_t routed_to_ = 0;
  std::uint64_t pass_ = 0;  // routing passes so far
  // The walk's list (null where one left during the walk).
  std::vector<Subscriber*> visit_;
  bool walking_ = false;
  bool closed_ = false;
  std::uint64_t walked_to_ = 0;          // the mirror's tail when the walk began
  std::uint64_t sent_at_walk_start_ = 0;  // the channel's count then
  std::atomic<std::size_t> load_{0};
  LoopOwner loop_;
  // The sweep's timer, held by its pending wait only.
  std::weak_ptr<Sweeper> sweeper_;
};

}  // namespace brinewick::ws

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
#include "server/ws_server/stream/delivery_tally.h"
#include "server/ws_server/stream/event_mirror.h"
#include "server/ws_server/stream/loop_check.h"
#include "server/ws_server/stream/route_index.h"

namespace brinewick::ws {

class Subscriber;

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

#include "server/ws_server/stream/connection_group.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/ws_server/stream/subscriber.h"

namespace brinewick::ws {

namespace asio = boost::asio;

namespace {

// A long walk lets other work of the loop in now and then: above all the
// translator client (on the first loop), whose new events the connections
// still to come then take at once. Once many events came in during the walk,
// the server is short of CPU, and reading more would only make connections
// fall behind the ring: the rest of the walk goes on without letting more in.
constexpr std::size_t kMembersPerTurn = 64;
constexpr std::uint64_t kNewEventsPerWalk = 256;

}  // namespace

ConnectionGroup::ConnectionGroup(asio::any_io_executor executor, const broadcast::Sender<PublishedEvent>& sender)
    : executor_(std::move(executor)), rx_(sender.subscribe()), mirror_(sender.capacity()), tally_(mirror_) {
  mirror_.start_at(rx_.next());
  routed_to_ = rx_.next();
}

struct ConnectionGroup::Sweeper {
  explicit Sweeper(const asio::any_io_executor& ex, ConnectionGroup* g) : timer(ex), group(g) {}
  asio::steady_timer timer;
  ConnectionGroup* group;
};

// The sweeper lives in its own pending wait: when the loop is destroyed
// first, the wait and the timer go with it, and the group finds it gone.
ConnectionGroup::~ConnectionGroup() {
  if (auto sweeper = sweeper_.lock()) {
    sweeper->group = nullptr;
    sweeper->timer.cancel();
  }
}

void ConnectionGroup::start() {
  wait();
  auto sweeper = std::make_shared<Sweeper>(executor_, this);
  sweeper_ = sweeper;
  arm_sweep(std::move(sweeper));
}

void ConnectionGroup::arm_sweep(std::shared_ptr<Sweeper> sweeper) {
  Sweeper& s = *sweeper;
  s.timer.expires_after(std::chrono::seconds(1));
  s.timer.async_wait([sweeper = std::move(sweeper)](const boost::system::error_code& ec) mutable {
    if (ec || sweeper->group == nullptr) return;
    if (sweeper->group->sweep()) sweeper->group->arm_sweep(std::move(sweeper));
  });
}

bool ConnectionGroup::sweep() {
  BW_ON_LOOP(loop_);
  if (closed_) return false;
  const auto now = std::chrono::steady_clock::now();
  // Members end later, from their readers: none leaves during this loop.
  for (Subscriber* s : members_) {
    if (s != nullptr) s->check_timeouts(now);
  }
  return true;
}

bool ConnectionGroup::drain() {
  BW_ON_LOOP(loop_);
  // New events overwrite slots: their counts go to the sums first.
  tally_.flush();
  thread_local std::vector<EventPtr> batch;
  for (;;) {
    batch.clear();
    std::uint64_t missed = 0;
    switch (rx_.try_recv(batch, mirror_.capacity(), missed)) {
      case broadcast::RecvStatus::Items:
        for (auto& e : batch) mirror_.push(std::move(e));
        continue;
      case broadcast::RecvStatus::Lagged:
        mirror_.skip(missed);
        continue;
      case broadcast::RecvStatus::Empty:
        mirror_.release_before(rx_.head());
        return false;
      case broadcast::RecvStatus::Closed:
        mirror_.release_before(rx_.head());
        return true;
    }
  }
}

// The waits and the walk are plain handlers rather than a coroutine: a wait
// still parked in the channel when the group goes away is then dropped as a
// small function object, where a coroutine's frame would post its own
// clean-up to a loop that may already be gone.
void ConnectionGroup::wait() {
  rx_.async_wait(asio::bind_executor(executor_, [this](const boost::system::error_code& ec) {
    if (!ec) wake();
  }));
}

void ConnectionGroup::wake() {
  BW_ON_LOOP(loop_);
  closed_ = drain() || closed_;
  walked_to_ = mirror_.tail();
  walking_ = true;
  sent_at_walk_start_ = rx_.sent();
  // This walk's list: every connection that reads the mirror itself, then
  // those that the new events were routed to.
  visit_.clear();
  for (Subscriber* s : scanners_) add_to_visit(s);
  route();
  walk(0, false);
}

void ConnectionGroup::add_to_visit(Subscriber* s) {
  s->member().visit_at = visit_.size();
  visit_.push_back(s);
}

void ConnectionGroup::route() {
  BW_ON_LOOP(loop_);
  const std::uint64_t tail = mirror_.tail();
  const std::uint64_t from = routed_to_;
  routed_to_ = tail;
  if (routed_count_ == 0 || from >= tail) return;
  // Events this loop never took (it fell behind the ring) or that the ring
  // has let go already: the routed connections were at `from`, and are told
  // the exact gap by reading the mirror themselves from there.
  for (std::uint64_t seq = from; seq < tail; ++seq) {
    if (mirror_.at(seq) != nullptr) continue;
    for (Subscriber* s : members_) {
      const Member& m = s->member();
      if (!m.routed) continue;
      scan(s, m.routing ? m.routed_mark : from);
      add_to_visit(s);
    }
    return;
  }
  // Each event goes under its keys, once for all their connections.
  ++pass_;
  for (std::uint64_t seq = from; seq < tail; ++seq) index_.note(mirror_.at(seq)->event(), seq, pass_);
  // Then the connections filed there join the walk: once per key, however
  // many events the key had.
  for (const std::uint32_t h : index_.fresh()) {
    const RouteIndex::Bucket* b = index_.hit(h).bucket;
    if (b == nullptr) continue;
    b->each([&](RouteIndex::Filed& slot) {
      Subscriber* s = slot.subscriber;
      Member& m = s->member();
      if (!m.routed || s->ending()) return;
      if (!m.routing) {
        // It had taken everything routed before `from`.
        m.routing = true;
        m.routed_mark = from;
        m.hits.clear();
        add_to_visit(s);
      }
      if (m.hits.empty() || m.hits.back() != h) m.hits.push_back(h);
    });
  }
  index_.fresh().clear();
}

void ConnectionGroup::walk(std::size_t i, bool resumed) {
  BW_ON_LOOP(loop_);
  for (; i < visit_.size(); ++i) {
    if (!resumed && i > 0 && i % kMembersPerTurn == 0 && rx_.sent() - sent_at_walk_start_ < kNewEventsPerWalk) {
      tally_.flush();
      asio::post(executor_, [this, i] {
        closed_ = drain() || closed_;
        // What came meanwhile goes to the routed connections now, at the end
        // of this walk's list, as the connections still to come read it.
        route();
        walk(i, true);
      });
      return;
    }
    resumed = false;
    if (Subscriber* s = visit_[i]) s->pump();
  }
  walking_ = false;
  // Every connection given events in this walk has written them, or ends.
  for (Subscriber* s : visit_) {
    if (s != nullptr) routed_done(s->member());
  }
  visit_.clear();
  index_.end_walk();
  tally_.flush();

  if (closed_) {
    // Every event the channel still held is in the mirror; each connection
    // ends once it has written them.
    for (Subscriber* s : std::vector<Subscriber*>(members_)) s->channel_closed();
    tally_.flush();
    return;
  }
  if (mirror_.tail() != walked_to_) {
    // Events that came in during the walk: the connections walked before
    // they came have not seen them.
    asio::post(executor_, [this] { wake(); });
    return;
  }
  wait();
}

void ConnectionGroup::add_scanner(Subscriber* s) {
  s->member().scan_at = scanners_.size();
  scanners_.push_back(s);
}

void ConnectionGroup::remove_scanner(Subscriber* s) {
  const std::size_t i = s->member().scan_at;
  if (i >= scanners_.size() || scanners_[i] != s) return;
  scanners_[i] = scanners_.back();
  scanners_[i]->member().scan_at = i;
  scanners_.pop_back();
}

bool ConnectionGroup::routed_events(const Member& m, std::vector<RoutedEvent>& out) const {
  BW_ON_LOOP(loop_);
  if (!m.routing) return false;
  out.clear();
  // A DID found settles the verdict for a filter of DIDs alone.
  const delivery::SubscriberFilter& f = *m.route_slot.filter;
  const bool dids_only = f.collections.empty() && f.collection_prefixes.empty();
  for (const std::uint32_t h : m.hits) {
    const RouteIndex::Hit& hit = index_.hit(h);
    const std::vector<std::uint64_t>& seqs = hit.seqs;
    const bool settled = hit.by_collection || (hit.exact_did && dids_only);
    for (auto it = std::lower_bound(seqs.begin(), seqs.end(), m.routed_mark); it != seqs.end(); ++it)
      out.push_back(RoutedEvent{*it, settled});
  }
  if (m.hits.size() > 1) {
    // Found under several keys: in order, once each.
    std::sort(out.begin(), out.end(), [](const RoutedEvent& a, const RoutedEvent& b) { return a.seq < b.seq; });
    std::size_t k = 0;
    for (const RoutedEvent& c : out) {
      if (k > 0 && out[k - 1].seq == c.seq) {
        out[k - 1].settled = out[k - 1].settled || c.settled;
        continue;
      }
      out[k++] = c;
    }
    out.resize(k);
  }
  return true;
}

void ConnectionGroup::scan(Subscriber* s, std::uint64_t from) {
  BW_ON_LOOP(loop_);
  Member& m = s->member();
  if (!m.routed) return;
  m.routed = false;
  s->read_mirror_from(from);
  routed_done(m);
  --routed_count_;
  add_scanner(s);
}

void ConnectionGroup::try_route(Subscriber* s) {
  BW_ON_LOOP(loop_);
  Member& m = s->member();
  // Not routed: its position() is its own place in the mirror.
  if (m.routed || !m.indexed || s->position() != routed_to_ || !s->routable()) return;
  remove_scanner(s);
  m.routed = true;
  ++routed_count_;
}

void ConnectionGroup::join(Subscriber* s) {
  BW_ON_LOOP(loop_);
  Member& m = s->member();
  m.member_at = members_.size();
  members_.push_back(s);
  if (RouteIndex::files(s->filter())) {
    index_.add(m.route_slot, s->filter());
    m.indexed = true;
  }
  add_scanner(s);
  // The connection's first events may already be in the mirror: their wake
  // has walked the group without it.
  s->pump();
  tally_.flush();
}

void ConnectionGroup::leave(Subscriber* s) {
  BW_ON_LOOP(loop_);
  Member& m = s->member();
  const std::size_t i = m.member_at;
  if (i >= members_.size() || members_[i] != s) return;
  members_[i] = members_.back();
  members_[i]->member().member_at = i;
  members_.pop_back();
  if (m.indexed) index_.remove(m.route_slot, s->filter());
  m.indexed = false;
  if (m.routed) {
    m.routed = false;
    routed_done(m);
    --routed_count_;
  } else {
    remove_scanner(s);
  }
  // The walk in progress holds places in its list.
  if (walking_ && m.visit_at < visit_.size() && visit_[m.visit_at] == s) visit_[m.visit_at] = nullptr;
}

void ConnectionGroup::refiling(Subscriber* s) {
  BW_ON_LOOP(loop_);
  scan(s, s->position());
  Member& m = s->member();
  if (m.indexed) index_.remove(m.route_slot, s->filter());
  m.indexed = false;
}

void ConnectionGroup::refiled(Subscriber* s) {
  BW_ON_LOOP(loop_);
  if (!RouteIndex::files(s->filter())) return;
  Member& m = s->member();
  index_.add(m.route_slot, s->filter());
  m.indexed = true;
}

}  // namespace brinewick::ws

#include "ws_server/subscriber.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util/os_error.h"
#include "logging/log.h"
#include "metrics/metrics.h"
#include "ws_server/client_limits.h"
#include "ws_server/frame_encoding.h"
#include "ws_server/subscriber_close.h"

namespace brinewick::ws {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace subscriber_close;

namespace {

// Events looked at per write, and the most message bytes taken (one event
// at least). The messages are written from the events' own bytes, so these
// bound what a connection holds on to (a stalled one included), not a copy.
constexpr std::size_t kMaxBatchEvents = 512;
using limits::kMaxBatchBytes;

// How long the closing frame may wait for room in the socket.
constexpr std::chrono::seconds kCloseWait{5};

using Clock = std::chrono::steady_clock;

}  // namespace

void start_subscriber(tcp::socket socket, std::string pending, SubscriberSetup setup, ServerStatePtr state,
                      SubscriberSlots::Slot slot, ConnectionGroup& group) {
  const std::optional<std::int64_t> cursor = setup.cursor;
  auto s = std::make_shared<Subscriber>(std::move(socket), std::move(pending), std::move(setup), std::move(state),
                                        std::move(slot), group);
  s->start(cursor);
}

namespace {

bool accepts_everything(const LiveSettings& s) { return accepts_every_event(s.filter) && s.max_message_size == 0; }

}  // namespace

Subscriber::Subscriber(tcp::socket socket, std::string pending, SubscriberSetup setup, ServerStatePtr state,
                       SubscriberSlots::Slot slot, ConnectionGroup& group)
    : slot_(std::move(slot)),
      socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      settings_(std::move(setup.settings)),
      accepts_all_(accepts_everything(settings_)),
      hello_pending_(setup.require_hello),
      compress_(setup.compress),
      state_(std::move(state)),
      group_(group),
      member_(this),
      peer_(std::move(setup.peer)),
      started_(Clock::now()),
      connected_unix_ms_(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count()),
      reader_(*this, socket_, std::move(pending), *state_) {}

// ---------------------------------------------------------------------------
// The start

void Subscriber::start(std::optional<std::int64_t> cursor) {
  // The connection takes the events sent from this moment on. The position is
  // taken before the connection is counted or logged: whoever sees it counted
  // may publish at once and expects this connection to get that event.
  //
  // Stored events come first when asked for and kept; they reach up to this
  // position. With a history keyed by stream IDs they reach up to the ID of
  // the newest event sent before it, read together with it.
  if (cursor && state_->replay && state_->replay->stream_keys()) {
    take_stream_position();
  } else {
    next_ = state_->sender.sent();
  }
  if (cursor && state_->replay) {
    replay_ = state_->replay->open(*cursor);
    state_->replay->replaying().inc();
  }
  metrics::subscribers_connected().inc();
  metrics::subscribers_total().with("opened").inc();
  BW_INFO(log::kWsServer, "subscriber connected", log::boolean("compress", compress_));
  auto self = shared_from_this();
  asio::co_spawn(socket_.get_executor(), [self]() { return self->read_loop(); }, asio::detached);
  group_.join(this);
}

// The reader owns the connection's end: whatever ends it (a client's Close,
// a failed write, the channel's close) wakes the reader, and the connection
// finishes once the reader returns.
asio::awaitable<void> Subscriber::read_loop() {
  auto self = shared_from_this();
  co_await reader_.run();
  co_await finish();
}

bool Subscriber::take_settings(LiveSettings settings) {
  // From the next event on: the connection reads the mirror itself from
  // its place, with the new filter, until it has caught up.
  group_.refiling(this);
  settings_ = std::move(settings);
  accepts_all_ = accepts_everything(settings_);
  replay_settings_.reset();
  hello_pending_ = false;
  group_.refiled(this);
  pump();
  group_.tally().flush();
  return !reason_;
}

// ---------------------------------------------------------------------------
// Writing

void Subscriber::pump() {
  if (waiting_ || finished_ || reason_) return;
  try {
    bool stop = false;
    while (!stop && !reason_) {
      if (!control_.empty()) {
        const int err = gather_write_some(fd_, 1, [&](std::size_t) { return std::string_view(control_); }, progress_);
        if (err == EAGAIN) {
          wait_writable();
          return;
        }
        if (err) {
          write_failed("pong send failed, closing", err);
          return;
        }
        control_.clear();
        progress_ = {};
      } else if (!held_.empty()) {
        write_held(stop);
      } else if (std::optional<std::string>& pong = reader_.pong()) {
        append_frame(control_, Opcode::Pong, *pong);
        pong.reset();
      } else if (replay_ && !hello_pending_) {
        stop = replay_step();
      } else {
        pump_new_events(stop);
      }
    }
  } catch (const std::exception& e) {
    BW_DEBUG(log::kWsServer, "subscriber failed, closing", log::display("err", e.what()));
    end_with(kSendError);
  }
}

void Subscriber::write_held(bool& stop) {
  const int err = gather_write_some(fd_, held_.size(), [&](std::size_t i) { return held_[i].message; }, progress_);
  for (std::size_t k = counted_; k < progress_.written; ++k) count(held_[k]);
  counted_ = progress_.written;
  if (err == EAGAIN) {
    wait_writable();
    stop = true;
    return;
  }
  if (err) {
    write_failed("subscriber send failed, closing", err);
    return;
  }
  // Their memory too: most connections never need it again.
  held_ = {};
  held_events_ = {};
  replay_batch_.reset();
  progress_ = {};
  counted_ = 0;
  end_on_encode_error();
}

void Subscriber::pump_new_events(bool& stop) {
  if (group_.routed(member_)) {
    pump_routed(stop);
    return;
  }
  EventMirror& mirror = group_.mirror();
  // Before the first options message the stream passes the connection by.
  if (hello_pending_) next_ = mirror.tail();
  if (next_ >= mirror.tail()) {
    if (upstream_closed_) end_with(kUpstreamClosed);
    else group_.try_route(this);
    stop = true;
    return;
  }
  if (mirror.at(next_) == nullptr) {
    // Lapped (or the loop itself fell behind the ring): on with the oldest
    // event still held.
    const std::uint64_t to = mirror.first_held_from(next_);
    const std::uint64_t missed = to - next_;
    next_ = to;
    BW_WARN(log::kWsServer, "subscriber lagged, event gap; continuing", log::uinteger("lag", missed));
    metrics::subscriber_events_lagged_total().inc(missed);
    return;
  }

  // The events this connection sends, in order, stopping at one whose wire
  // form cannot be made (the connection ends after the ones before it are
  // written).
  Outgoing* const batch = batch_room();
  std::size_t n = 0;
  std::size_t batch_bytes = 0;
  for (std::size_t taken = 0; taken < kMaxBatchEvents && batch_bytes < kMaxBatchBytes && next_ < mirror.tail();
       ++taken) {
    EventMirror::Slot* slot = mirror.slot(next_);
    if (slot == nullptr) break;  // a gap, reported next round
    const std::uint64_t seq = next_++;
    if (!accepts_all_ && !wanted(*slot->event)) continue;
    EventMirror::Form& form = slot->forms[compress_];
    if (form.message.empty() && !make_form(*slot)) break;
    batch[n++] = Outgoing{form.message, slot->event.get(), seq, form.payload};
    batch_bytes += form.message.size();
  }
  if (!send_batch({batch, n}, stop)) return;
  end_on_encode_error();
}

// The events of this walk under the connection's keys, in order and each
// once, from the first it has not looked at: its filter has accepted those
// found by a collection or a prefix, and decides here on those found by
// DID. Each batch is bounded as when reading the mirror.
void Subscriber::pump_routed(bool& stop) {
  stop = true;
  thread_local std::vector<ConnectionGroup::RoutedEvent> candidates;
  if (!group_.routed_events(member_, candidates)) return;

  EventMirror& mirror = group_.mirror();
  Outgoing* const batch = batch_room();
  std::size_t i = 0;
  while (i < candidates.size()) {
    std::size_t n = 0;
    std::size_t batch_bytes = 0;
    bool lapped = false;
    for (; i < candidates.size() && n < kMaxBatchEvents && batch_bytes < kMaxBatchBytes; ++i) {
      const ConnectionGroup::RoutedEvent& c = candidates[i];
      EventMirror::Slot* slot = mirror.slot(c.seq);
      if (slot == nullptr) {
        // Overwritten since it was routed (the ring lapped the walk while it
        // let other work in): from here on the connection reads the mirror
        // itself, which tells it the exact gap.
        lapped = true;
        break;
      }
      if (!(c.settled ? within_size(*slot->event) : wanted(*slot->event))) continue;
      EventMirror::Form& form = slot->forms[compress_];
      if (form.message.empty() && !make_form(*slot)) break;
      batch[n++] = Outgoing{form.message, slot->event.get(), c.seq, form.payload};
      batch_bytes += form.message.size();
    }
    // Its place in the stream: the next event it may want, or past them all.
    const std::uint64_t mark = i < candidates.size() ? candidates[i].seq : group_.routed_to();
    group_.routed_through(member_, mark);
    if (!send_batch({batch, n}, stop)) return;
    if (lapped) {
      group_.scan(this, mark);
      stop = false;
      return;
    }
    if (encode_error_) {
      end_on_encode_error();
      return;
    }
  }
  group_.routed_done(member_);
}

// Each wire form is made once per event, by whichever connection needs it
// first, and kept in the loop's mirror slot for the loop's other
// connections.
bool Subscriber::make_form(EventMirror::Slot& slot) {
  auto frame = encode_frame(*slot.event, compress_);
  if (!frame) {
    encode_error_ = std::move(frame).error();
    return false;
  }
  EventMirror::Form& form = slot.forms[compress_];
  form.message = frame->message;
  form.payload = static_cast<std::uint32_t>(frame->payload.size());
  return true;
}

Subscriber::Outgoing* Subscriber::batch_room() {
  // One batch at a time on a loop's thread, never allocated on the way.
  thread_local std::array<Outgoing, kMaxBatchEvents> room;
  return room.data();
}

bool Subscriber::send_batch(std::span<const Outgoing> batch, bool& stop) {
  if (batch.empty()) return true;
  GatherProgress p;
  const int err = gather_write_some(fd_, batch.size(), [&](std::size_t i) { return batch[i].message; }, p);
  for (std::size_t k = 0; k < p.written; ++k) count(batch[k]);
  if (err == EAGAIN) {
    hold_rest(batch, p);
    wait_writable();
    stop = true;
    return false;
  }
  if (err) {
    write_failed("subscriber send failed, closing", err);
    return false;
  }
  return true;
}

bool Subscriber::wanted(const PublishedEvent& ev) const {
  return matches(settings_.filter, ev.event()) && within_size(ev);
}

bool Subscriber::within_size(const PublishedEvent& ev) const {
  if (settings_.max_message_size == 0) return true;
  // The limit is on the JSON text, whichever form the connection receives.
  const auto json = encode_frame(ev, false);
  return json && json->payload.size() <= settings_.max_message_size;
}

// ---------------------------------------------------------------------------
// Replay

// Replay moves one batch ahead: while one batch is written, the next is
// read and encoded. Called when nothing else is waiting to be written;
// returns whether writing stops here for now (false: a batch was put in
// place to be written, or the live stream has taken over).
bool Subscriber::replay_step() {
  if (replay_ready_) {
    install_replay_batch();
    return false;
  }
  if (replay_asked_) return true;
  const EventMirror& mirror = group_.mirror();
  const bool mirror_holds_next = next_ >= mirror.tail() || mirror.at(next_) != nullptr;
  if (replay_finished_ && mirror_holds_next) {
    end_replay();
    return false;
  }
  // The ring has moved past the place the live stream was to take over; the
  // history has what it dropped, so the replay goes on to where it is now.
  if (!mirror_holds_next) {
    const std::uint64_t from = next_;
    if (replay_bound_) {
      take_stream_position();
    } else {
      next_ = mirror.tail();
    }
    BW_DEBUG(log::kWsServer, "replay overtaken by the ring; going on from the history", log::uinteger("from", from),
             log::uinteger("to", next_));
  }
  ask_replay();
  return true;
}

void Subscriber::ask_replay() {
  if (!replay_settings_) replay_settings_ = std::make_shared<const LiveSettings>(settings_);
  replay_asked_ = true;
  replay_finished_ = false;
  replay_->next(next_, replay_bound_, replay_settings_, compress_, socket_.get_executor(),
                [self = shared_from_this()](ReplayBatch batch) { self->take_replay_batch(std::move(batch)); });
}

void Subscriber::take_replay_batch(ReplayBatch batch) {
  replay_asked_ = false;
  if (finished_ || reason_ || !replay_) return;
  if (!batch.error.empty()) {
    BW_WARN(log::kWsServer, "history replay failed; continuing live", log::display("err", batch.error));
    replay_ready_.reset();
    end_replay();
  } else {
    replay_ready_ = std::make_shared<const ReplayBatch>(std::move(batch));
  }
  pump();
  group_.tally().flush();
}

// The ready batch becomes the messages to write (held_ is empty here), and
// the next one is asked for at once unless this one reached the bound.
void Subscriber::install_replay_batch() {
  std::shared_ptr<const ReplayBatch> batch = std::move(replay_ready_);
  replay_finished_ = batch->finished;
  held_.clear();
  for (std::size_t i = 0; i < batch->messages.size(); ++i) {
    held_.push_back(Outgoing{batch->messages[i], nullptr, 0, batch->payload_sizes[i]});
  }
  counted_ = 0;
  replay_batch_ = std::move(batch);
  if (!replay_finished_) ask_replay();
}

void Subscriber::take_stream_position() {
  auto [sent, newest] = state_->sender.sent_with_newest();
  next_ = sent;
  const std::optional<redis::StreamId> id = newest ? newest->stream_id() : std::nullopt;
  replay_bound_ = id.value_or(state_->replay->first_bound());
}

void Subscriber::end_replay() {
  replay_.reset();
  replay_settings_.reset();
  replay_ready_.reset();
  replay_finished_ = false;
  state_->replay->replaying().dec();
}

// What the socket did not take moves to the connection, with references that
// keep its events alive after the mirror lets them go.
void Subscriber::hold_rest(std::span<const Outgoing> batch, const GatherProgress& p) {
  const EventMirror& mirror = group_.mirror();
  held_.assign(batch.begin() + static_cast<std::ptrdiff_t>(p.written), batch.end());
  held_events_.clear();
  for (const Outgoing& m : held_) held_events_.push_back(mirror.shared(m.seq));
  progress_ = GatherProgress{0, p.offset};
  counted_ = 0;
}

void Subscriber::end_on_encode_error() {
  if (!encode_error_) return;
  BW_DEBUG(log::kWsServer, "subscriber send failed, closing", log::display("err", *encode_error_));
  end_with(kSendError);
}

void Subscriber::wait_writable() {
  // A connection that waits for its socket reads the mirror itself once it
  // can write again, from its place: it may be lapped meanwhile.
  group_.scan(this, position());
  waiting_ = true;
  waiting_since_ = Clock::now();
  socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& ec) {
    self->waiting_ = false;
    if (self->finished_ || self->reason_) return;
    if (ec) {
      BW_DEBUG(log::kWsServer, "subscriber send failed, closing", log::display("err", error_text(ec)));
      self->write_failed_ = true;
      self->end_with(kSendError);
      return;
    }
    self->pump();
    self->group_.tally().flush();
  });
}

void Subscriber::write_failed(const char* line, int err) {
  BW_DEBUG(log::kWsServer, line, log::display("err", util::os_error_text(err)));
  write_failed_ = true;
  end_with(kSendError);
}

void Subscriber::channel_closed() {
  group_.scan(this, position());
  upstream_closed_ = true;
  pump();
}

void Subscriber::check_timeouts(Clock::time_point now) {
  if (finished_ || reason_) return;
  const auto write_timeout = state_->write_timeout;
  if (waiting_ && write_timeout.count() > 0 && now - waiting_since_ >= write_timeout) {
    // Nothing more can be written, not even a Close.
    write_failed_ = true;
    BW_DEBUG(log::kWsServer, "subscriber send timed out, closing");
    metrics::subscribers_limited_total().with("write_timeout").inc();
    end_with(kSendError);
    return;
  }
  const auto hello_timeout = state_->hello_timeout;
  if (hello_pending_ && hello_timeout.count() > 0 && now - started_ >= hello_timeout) {
    reader_.close_for_limit(kPolicyViolation, "no options message in time", "hello_timeout", kRecvError);
  }
}

SubscriberSnapshot Subscriber::snapshot(std::uint64_t channel_sent) const {
  SubscriberSnapshot s;
  s.peer = peer_;
  s.connected_unix_ms = connected_unix_ms_;
  s.compress = compress_;
  s.replaying = replay_ != nullptr;
  s.awaiting_hello = hello_pending_;
  const std::uint64_t at = position();
  s.lag = channel_sent > at ? channel_sent - at : 0;
  s.messages_sent = messages_sent_;
  s.bytes_sent = bytes_sent_;
  s.collections = shown_values(settings_.filter.collections);
  s.collection_prefixes = shown_values(settings_.filter.collection_prefixes);
  s.dids = shown_values(settings_.filter.dids);
  s.max_message_size = settings_.max_message_size;
  return s;
}

// ---------------------------------------------------------------------------
// The end

void Subscriber::end_with(const char* reason) {
  if (!reason_) reason_ = reason;
  // Wakes the reader (and a writability wait), which then finishes.
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

asio::awaitable<void> Subscriber::finish() {
  finished_ = true;
  group_.leave(this);
  if (replay_) end_replay();
  // The closing frame: the echo of the client's Close when it sent one,
  // otherwise a Close without status code. Its outcome is ignored. It is not
  // tried after a failed write (the connection is dead) nor in the middle of
  // a message (it would land inside that message's payload).
  // It is waited for a few seconds at most: a client that takes nothing
  // must not keep its place by never making room for the Close.
  std::string& close_frame = reader_.close_frame();
  if (close_frame.empty()) append_frame(close_frame, Opcode::Close, {});
  if (!write_failed_ && progress_.offset == 0) {
    asio::steady_timer deadline(socket_.get_executor());
    deadline.expires_after(kCloseWait);
    deadline.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      boost::system::error_code ignored;
      self->socket_.cancel(ignored);
    });
    GatherProgress p;
    const auto at = [&](std::size_t) { return std::string_view(close_frame); };
    // Each round either writes or waits for room; a frame this small takes
    // a few rounds at most.
    for (int round = 0; round < 16 && gather_write_some(fd_, 1, at, p) == EAGAIN; ++round) {
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    deadline.cancel();
  }
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);

  const char* reason = reason_ ? reason_ : kClientClosed;
  slot_.release();
  metrics::subscribers_connected().dec();
  metrics::subscriber_dropouts_total().with(reason).inc();
  BW_INFO(log::kWsServer, "subscriber disconnected", log::text("reason", reason));
  held_ = {};
  held_events_ = {};
}

}  // namespace brinewick::ws

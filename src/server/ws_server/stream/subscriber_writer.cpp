#include "server/ws_server/stream/subscriber_writer.h"

#include <array>
#include <cerrno>
#include <exception>

#include "core/util/os_error.h"
#include "server/logging/log.h"
#include "server/metrics/metrics.h"
#include "server/ws_server/stream/client_limits.h"
#include "server/delivery/delivery.h"
#include "server/ws_server/stream/subscriber.h"
#include "server/ws_server/stream/subscriber_close.h"
#include "server/ws_server/stream/websocket_codec.h"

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

using Clock = std::chrono::steady_clock;

}  // namespace

SubscriberWriter::SubscriberWriter(Subscriber& connection, ConnectionGroup& group, delivery::LiveSettings settings,
                                   bool compress)
    : connection_(connection),
      group_(group),
      state_(&connection.state()),
      settings_(std::move(settings)),
      fd_(connection.fd()),
      accepts_all_(delivery::takes_every_event(settings_)),
      compress_(compress) {}

void SubscriberWriter::start(std::optional<std::int64_t> cursor) {
  if (cursor && state_->replay && state_->replay->stream_keys()) {
    take_stream_position();
  } else {
    next_ = state_->sender.sent();
  }
  if (cursor && state_->replay) {
    replay_ = state_->replay->open(*cursor);
    state_->replay->replaying().inc();
  }
}

void SubscriberWriter::take_settings(delivery::LiveSettings settings) {
  settings_ = std::move(settings);
  accepts_all_ = delivery::takes_every_event(settings_);
  replay_settings_.reset();
}

void SubscriberWriter::pump(std::optional<std::string>& pong) {
  BW_ON_LOOP(group_.loop());
  if (waiting_ || connection_.finished() || connection_.closing()) return;
  try {
    bool stop = false;
    while (!stop && !connection_.closing()) {
      if (!control_.empty()) {
        const int err = gather_write_some(fd_, 1, [&](std::size_t) { return std::string_view(control_); }, progress_);
        if (settle(err, "pong send failed, closing") != Wrote::All) return;
        control_.clear();
        progress_ = {};
      } else if (!held_.empty()) {
        write_held(stop);
      } else if (pong) {
        append_frame(control_, Opcode::Pong, *pong);
        pong.reset();
      } else if (replay_ && !connection_.hello_pending()) {
        stop = replay_step();
      } else {
        pump_new_events(stop);
      }
    }
  } catch (const std::exception& e) {
    connection_.fail(kSendError, "subscriber failed, closing", e.what());
  }
}

void SubscriberWriter::write_held(bool& stop) {
  const int err = gather_write_some(fd_, held_.size(), [&](std::size_t i) { return held_[i].message; }, progress_);
  for (std::size_t k = counted_; k < progress_.written; ++k) count(held_[k]);
  counted_ = progress_.written;
  if (const Wrote w = settle(err, "subscriber send failed, closing"); w != Wrote::All) {
    if (w == Wrote::Later) stop = true;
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

// ---------------------------------------------------------------------------
// The live source

void SubscriberWriter::pump_new_events(bool& stop) {
  if (group_.routed(connection_.member())) {
    pump_routed(stop);
    return;
  }
  EventMirror& mirror = group_.mirror();
  // Before the first options message the stream passes the connection by.
  if (connection_.hello_pending()) next_ = mirror.tail();
  if (next_ >= mirror.tail()) {
    if (upstream_closed_) connection_.end_with(kUpstreamClosed);
    else group_.try_route(&connection_);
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
    EventMirror::Entry* slot = mirror.entry(next_);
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
// found by a collection or a prefix, and those found by an exact DID when it
// names DIDs alone; it decides here on the others. Each batch is bounded as
// when reading the mirror.
void SubscriberWriter::pump_routed(bool& stop) {
  stop = true;
  // One per loop, reused walk after walk: at most a few entries per event of
  // the walk (an event has few keys), so its size follows the ring's, which
  // no client sets.
  thread_local std::vector<ConnectionGroup::RoutedEvent> candidates;
  ConnectionGroup::Member& member = connection_.member();
  if (!group_.routed_events(member, candidates)) return;

  EventMirror& mirror = group_.mirror();
  Outgoing* const batch = batch_room();
  std::size_t i = 0;
  while (i < candidates.size()) {
    std::size_t n = 0;
    std::size_t batch_bytes = 0;
    bool lapped = false;
    for (; i < candidates.size() && n < kMaxBatchEvents && batch_bytes < kMaxBatchBytes; ++i) {
      const ConnectionGroup::RoutedEvent& c = candidates[i];
      EventMirror::Entry* slot = mirror.entry(c.seq);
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
    group_.routed_through(member, mark);
    if (!send_batch({batch, n}, stop)) return;
    if (lapped) {
      group_.scan(&connection_, mark);
      stop = false;
      return;
    }
    if (!encode_error_.ok()) {
      end_on_encode_error();
      return;
    }
  }
  group_.routed_done(member);
}

bool SubscriberWriter::wanted(const PublishedEvent& ev) const {
  return delivers(settings_, ev.json().size(), [&] { return &ev.event(); });
}

bool SubscriberWriter::within_size(const PublishedEvent& ev) const {
  // Without a limit the event is not looked at: on the routed path that
  // would cost a cache miss per message.
  return settings_.max_message_size == 0 || delivery::within_size(settings_, ev.json().size());
}

// The compressed form of an event made before any compressed connection was
// about: made once per event and loop, by the loop's first connection that
// wants it, and kept in the loop's mirror slot for the loop's others. (Other
// events come with theirs, and with their text form.)
bool SubscriberWriter::make_form(EventMirror::Entry& slot) {
  auto made = zstd_form(slot.event->json());
  if (!made) {
    encode_error_ = std::move(made).error();
    return false;
  }
  std::shared_ptr<const WireForm>& zstd = group_.mirror().owned(slot).zstd;
  zstd = std::make_shared<const WireForm>(std::move(made).value());
  EventMirror::Form& form = slot.forms[1];
  form.message = zstd->message();
  form.payload = zstd->payload_size();
  return true;
}

// ---------------------------------------------------------------------------
// The replay source

// Replay moves one batch ahead: while one batch is written, the next is
// read and encoded. Called when nothing else is waiting to be written;
// returns whether writing stops here for now (false: a batch was put in
// place to be written, or the live stream has taken over).
bool SubscriberWriter::replay_step() {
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

void SubscriberWriter::ask_replay() {
  if (!replay_settings_) replay_settings_ = std::make_shared<const delivery::LiveSettings>(settings_);
  replay_asked_ = true;
  replay_finished_ = false;
  // The request holds the connection weakly: the replay thread may let go of
  // a request it will not answer, and with it must not end the connection
  // (and perhaps, through the server's state, the replay service itself) on
  // its own thread. The reader keeps a live connection alive.
  replay_->next(next_, replay_bound_, replay_settings_, compress_, connection_.socket().get_executor(),
                [weak = std::weak_ptr<Subscriber>(connection_.shared_from_this()), this](delivery::ReplayBatch batch) {
                  if (const auto self = weak.lock()) take_replay_batch(std::move(batch));
                });
}

void SubscriberWriter::take_replay_batch(delivery::ReplayBatch batch) {
  BW_ON_LOOP(group_.loop());
  replay_asked_ = false;
  if (connection_.finished() || connection_.closing() || !replay_) return;
  if (!batch.error.ok()) {
    BW_WARN(log::kWsServer, "history replay failed; continuing live", log::display("err", batch.error.message()));
    replay_ready_.reset();
    end_replay();
  } else {
    replay_ready_ = std::make_shared<const delivery::ReplayBatch>(std::move(batch));
  }
  connection_.pump();
  group_.tally().flush();
}

// The ready batch becomes the messages to write (held_ is empty here), and
// the next one is asked for at once unless this one reached the bound.
void SubscriberWriter::install_replay_batch() {
  std::shared_ptr<const delivery::ReplayBatch> batch = std::move(replay_ready_);
  replay_finished_ = batch->finished;
  held_.clear();
  for (std::size_t i = 0; i < batch->messages.size(); ++i) {
    const WireForm& m = batch->messages[i];
    held_.push_back(Outgoing{m.message(), nullptr, 0, m.payload_size()});
  }
  counted_ = 0;
  replay_batch_ = std::move(batch);
  if (!replay_finished_) ask_replay();
}

void SubscriberWriter::take_stream_position() {
  auto [sent, newest] = state_->sender.sent_with_newest();
  next_ = sent;
  const std::optional<redis::StreamId> id = newest ? newest->stream_id() : std::nullopt;
  replay_bound_ = id.value_or(state_->replay->first_bound());
}

void SubscriberWriter::end_replay() {
  replay_.reset();
  replay_settings_.reset();
  replay_ready_.reset();
  replay_finished_ = false;
  state_->replay->replaying().dec();
}

// ---------------------------------------------------------------------------
// Writing

SubscriberWriter::Outgoing* SubscriberWriter::batch_room() {
  // One batch at a time on a loop's thread, never allocated on the way.
  thread_local std::array<Outgoing, kMaxBatchEvents> room;
  return room.data();
}

bool SubscriberWriter::send_batch(std::span<const Outgoing> batch, bool& stop) {
  if (batch.empty()) return true;
  GatherProgress p;
  const int err = gather_write_some(fd_, batch.size(), [&](std::size_t i) { return batch[i].message; }, p);
  for (std::size_t k = 0; k < p.written; ++k) count(batch[k]);
  if (err == EAGAIN) hold_rest(batch, p);
  const Wrote w = settle(err, "subscriber send failed, closing");
  if (w == Wrote::Later) stop = true;
  return w == Wrote::All;
}

// What the socket did not take moves to the connection, with references that
// keep its events alive after the mirror lets them go.
void SubscriberWriter::hold_rest(std::span<const Outgoing> batch, const GatherProgress& p) {
  const EventMirror& mirror = group_.mirror();
  held_.assign(batch.begin() + static_cast<std::ptrdiff_t>(p.written), batch.end());
  held_events_.clear();
  for (const Outgoing& m : held_) mirror.hold(m.seq, compress_, held_events_);
  progress_ = GatherProgress{0, p.offset};
  counted_ = 0;
}

void SubscriberWriter::end_on_encode_error() {
  if (encode_error_.ok()) return;
  connection_.fail(kSendError, "subscriber send failed, closing", encode_error_.message());
}

void SubscriberWriter::wait_writable() {
  // A connection that waits for its socket reads the mirror itself once it
  // can write again, from its place: it may be lapped meanwhile.
  group_.scan(&connection_, connection_.position());
  waiting_ = true;
  waiting_since_ = Clock::now();
  auto on_writable = [self = connection_.shared_from_this(), this](const boost::system::error_code& ec) {
    waiting_ = false;
    if (connection_.finished() || connection_.closing()) return;
    if (ec) {
      send_failed("subscriber send failed, closing", error_text(ec));
      return;
    }
    connection_.pump();
    group_.tally().flush();
  };
  connection_.socket().async_wait(tcp::socket::wait_write, std::move(on_writable));
}

void SubscriberWriter::send_failed(const char* line, std::string_view err) {
  write_failed_ = true;
  connection_.fail(kSendError, line, err);
}

bool SubscriberWriter::check_write_timeout(Clock::time_point now) {
  const auto write_timeout = state_->write_timeout;
  if (waiting_ && write_timeout.count() > 0 && now - waiting_since_ >= write_timeout) {
    // Nothing more can be written, not even a Close.
    write_failed_ = true;
    BW_DEBUG(log::kWsServer, "subscriber send timed out, closing");
    metrics::subscribers_limited_total().with("write_timeout").inc();
    connection_.end_with(kSendError);
    return true;
  }
  return false;
}

}  // namespace brinewick::ws

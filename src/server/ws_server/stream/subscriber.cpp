#include "server/ws_server/stream/subscriber.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/logging/log.h"
#include "server/metrics/metrics.h"
#include "server/ws_server/stream/gather_write.h"
#include "server/ws_server/stream/subscriber_close.h"
#include "server/ws_server/stream/websocket_codec.h"

namespace brinewick::ws {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace subscriber_close;

namespace {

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

Subscriber::Subscriber(tcp::socket socket, std::string pending, SubscriberSetup setup, ServerStatePtr state,
                       SubscriberSlots::Slot slot, ConnectionGroup& group)
    : slot_(std::move(slot)),
      socket_(std::move(socket)),
      fd_(socket_.native_handle()),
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
      reader_(*this, std::move(pending), *state_),
      writer_(*this, group_, std::move(setup.settings), compress_) {}

// ---------------------------------------------------------------------------
// The start

void Subscriber::start(std::optional<std::int64_t> cursor) {
  BW_ON_LOOP(group_.loop());
  // The connection takes the events sent from this moment on. The position is
  // taken before the connection is counted or logged: whoever sees it counted
  // may publish at once and expects this connection to get that event.
  //
  // Stored events come first when asked for and kept; they reach up to this
  // position. With a history keyed by stream IDs they reach up to the ID of
  // the newest event sent before it, read together with it.
  writer_.start(cursor);
  metrics::subscribers_connected().inc();
  metrics::subscribers_total().with("opened").inc();
  if (compress_) add_compressed_readers(1);
  BW_INFO(log::kWsServer, "subscriber connected", log::boolean("compress", compress_));
  auto self = shared_from_this();
  asio::co_spawn(socket_.get_executor(), [self]() { return self->reader_.run(); }, asio::detached);
  group_.join(this);
}

// ---------------------------------------------------------------------------
// Settings, the channel's close, timeouts, the subscriber list

bool Subscriber::take_settings(delivery::LiveSettings settings) {
  BW_ON_LOOP(group_.loop());
  // From the next event on: the connection reads the mirror itself from
  // its place, with the new filter, until it has caught up.
  group_.refiling(this);
  writer_.take_settings(std::move(settings));
  hello_pending_ = false;
  group_.refiled(this);
  pump();
  group_.tally().flush();
  return !reason_;
}

void Subscriber::channel_closed() {
  BW_ON_LOOP(group_.loop());
  group_.scan(this, position());
  writer_.upstream_closed();
  pump();
}

void Subscriber::check_timeouts(Clock::time_point now) {
  BW_ON_LOOP(group_.loop());
  if (finished_ || reason_) return;
  if (writer_.check_write_timeout(now)) return;
  const auto hello_timeout = state_->hello_timeout;
  if (hello_pending_ && hello_timeout.count() > 0 && now - started_ >= hello_timeout) {
    reader_.close_for_limit(kPolicyViolation, "no options message in time", "hello_timeout", kRecvError);
  }
}

SubscriberSnapshot Subscriber::snapshot(std::uint64_t channel_sent) const {
  BW_ON_LOOP(group_.loop());
  const delivery::LiveSettings& settings = writer_.settings();
  SubscriberSnapshot s;
  s.peer = peer_;
  s.connected_unix_ms = connected_unix_ms_;
  s.compress = compress_;
  s.replaying = writer_.replaying();
  s.awaiting_hello = hello_pending_;
  const std::uint64_t at = position();
  s.lag = channel_sent > at ? channel_sent - at : 0;
  s.messages_sent = writer_.messages_sent();
  s.bytes_sent = writer_.bytes_sent();
  s.collections = shown_values(settings.filter.collections);
  s.collection_prefixes = shown_values(settings.filter.collection_prefixes);
  s.dids = shown_values(settings.filter.dids);
  s.max_message_size = settings.max_message_size;
  return s;
}

// ---------------------------------------------------------------------------
// The end

void Subscriber::end_with(const char* reason) {
  BW_ON_LOOP(group_.loop());
  if (!reason_) reason_ = reason;
  // Wakes the reader (and a writability wait), which then finishes.
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

void Subscriber::fail(const char* reason, std::string_view line, std::string_view err) {
  BW_DEBUG(log::kWsServer, line, log::display("err", err));
  end_with(reason);
}

asio::awaitable<void> Subscriber::finish() {
  BW_ON_LOOP(group_.loop());
  finished_ = true;
  group_.leave(this);
  writer_.end_replay_if_any();
  // The closing frame: the echo of the client's Close when it sent one,
  // otherwise a Close without status code. Its outcome is ignored. It is not
  // tried after a failed write (the connection is dead) nor in the middle of
  // a message (it would land inside that message's payload).
  // It is waited for a few seconds at most: a client that takes nothing
  // must not keep its place by never making room for the Close.
  std::string& close_frame = reader_.close_frame();
  if (close_frame.empty()) append_frame(close_frame, Opcode::Close, {});
  if (writer_.may_close()) {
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
  if (compress_) add_compressed_readers(-1);
  slot_.release();
  metrics::subscribers_connected().dec();
  metrics::subscriber_dropouts_total().with(reason).inc();
  BW_INFO(log::kWsServer, "subscriber disconnected", log::text("reason", reason));
  writer_.release();
}

}  // namespace brinewick::ws

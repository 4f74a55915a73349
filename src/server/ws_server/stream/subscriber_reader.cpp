#include "server/ws_server/stream/subscriber_reader.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util/os_error.h"
#include "server/logging/log.h"
#include "server/metrics/metrics.h"
#include "server/ws_server/stream/client_limits.h"
#include "server/delivery/live_options.h"
#include "server/ws_server/stream/subscriber.h"
#include "server/ws_server/stream/subscriber_close.h"

namespace brinewick::ws {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace subscriber_close;

using Clock = std::chrono::steady_clock;

SubscriberReader::SubscriberReader(Subscriber& connection, std::string pending, const ServerState& state)
    : connection_(connection),
      pending_(std::move(pending)),
      frame_tokens_(limits::kFramesPerSecond, limits::kFrameBurst, Clock::now()),
      byte_tokens_(limits::kBytesPerSecond, limits::kByteBurst, Clock::now()),
      options_tokens_(limits::kOptionsPerSecond, limits::kOptionsBurst, Clock::now()) {
  if (state.live_options) reader_.keep_text_messages(delivery::kMaxOptionsMessage, state.options_budget.get());
}

// The client's pings, its Close, or the end of its stream.
asio::awaitable<void> SubscriberReader::run() {
  BW_ON_LOOP(connection_.loop());
  auto self = connection_.shared_from_this();
  tcp::socket& socket = connection_.socket();
  try {
    ClientEvent ev;
    // Bytes that arrived together with the upgrade request come first.
    bool done = handle_client_bytes(reinterpret_cast<const std::uint8_t*>(pending_.data()), pending_.size(), ev);
    pending_ = std::string();
    // Whether the socket may hold more than the last wake took.
    bool more = false;
    while (!done && !connection_.closing()) {
      if (pong_) {
        // One answer per wake, to the latest ping.
        connection_.pump();
        connection_.flush_tally();
        if (connection_.closing()) break;
      }
      if (more) {
        // The loop's other work first. The readiness was already reported
        // (edge-triggered), so the reader goes on reading rather than wait
        // for it again.
        co_await asio::post(socket.get_executor(), asio::use_awaitable);
      } else {
        // Waiting for readability rather than reading keeps no buffer per
        // connection: what arrives is read into the loop's own buffer.
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec && !connection_.closing()) recv_failed(error_text(ec));
      }
      if (connection_.closing()) break;
      more = false;
      std::size_t taken = 0;
      const std::uint64_t frames_before = reader_.frames();
      for (;;) {
        thread_local std::array<std::uint8_t, 16 * 1024> buf;
        const ssize_t n = ::recv(connection_.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
          done = handle_client_bytes(buf.data(), static_cast<std::size_t>(n), ev);
          if (done || connection_.closing()) break;
          taken += static_cast<std::size_t>(n);
          if (taken >= limits::kReadPerWake || reader_.frames() - frames_before >= limits::kFramesPerWake) {
            more = true;
            break;
          }
          continue;
        }
        if (n == 0) {
          connection_.end_with(kClientClosed);
          break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        recv_failed(util::os_error_text(errno));
        break;
      }
    }
  } catch (const std::exception& e) {
    connection_.fail(kRecvError, "subscriber failed, closing", e.what());
  }
  co_await connection_.finish();
}

// Returns true when nothing more is to be read.
bool SubscriberReader::handle_client_bytes(const std::uint8_t* data, std::size_t size, ClientEvent& ev) {
  BW_ON_LOOP(connection_.loop());
  std::size_t pos = 0;
  while (pos < size) {
    pos += reader_.feed(data + pos, size - pos, ev);
    switch (ev.kind) {
      case ClientEvent::Kind::None:
        break;
      case ClientEvent::Kind::Ping:
        // Only the latest unanswered ping is kept and answered once the
        // bytes at hand are read, which RFC 6455 allows: a client flooding
        // pings can neither grow this connection's memory nor make it write
        // once per ping.
        pong_ = std::move(ev.payload);
        break;
      case ClientEvent::Kind::Close:
        close_frame_.clear();
        append_frame(close_frame_, Opcode::Close, ev.payload);
        connection_.end_with(kClientClosed);
        return true;
      case ClientEvent::Kind::Error:
        recv_failed(ev.error);
        return true;
      case ClientEvent::Kind::Text:
        if (!take_options_message(ev)) return true;
        break;
    }
    if (connection_.closing()) return true;  // a write failed meanwhile
  }
  return !within_rates(size);
}

bool SubscriberReader::within_rates(std::size_t bytes) {
  const Clock::time_point now = Clock::now();
  const std::uint64_t frames = reader_.frames() - frames_spent_;
  frames_spent_ = reader_.frames();
  if (!frame_tokens_.try_spend(static_cast<double>(frames), now)) {
    close_for_limit(kPolicyViolation, "too many frames", "frame_rate", kRecvError);
    return false;
  }
  if (!byte_tokens_.try_spend(static_cast<double>(bytes), now)) {
    close_for_limit(kPolicyViolation, "too much data", "data_rate", kRecvError);
    return false;
  }
  return true;
}

void SubscriberReader::close_for_limit(std::uint16_t code, const char* reason, const char* limit,
                                       const char* dropout) {
  BW_DEBUG(log::kWsServer, "subscriber over a limit, closing", log::text("limit", limit));
  metrics::subscribers_limited_total().with(limit).inc();
  close_with(code, reason, dropout);
}

void SubscriberReader::close_with(std::uint16_t code, std::string_view reason, const char* dropout) {
  set_close(code, reason);
  connection_.end_with(dropout);
}

void SubscriberReader::set_close(std::uint16_t code, std::string_view reason) {
  close_frame_.clear();
  append_frame(close_frame_, Opcode::Close, close_payload(code, reason));
}

void SubscriberReader::recv_failed(std::string_view err) {
  connection_.fail(kRecvError, "subscriber recv error, closing", err);
}

// An options message replaces the settings from the next event on; one that
// cannot be taken ends the connection with 1008 and its reason. Returns
// whether the connection goes on.
bool SubscriberReader::take_options_message(const ClientEvent& ev) {
  if (!options_tokens_.try_spend(1, Clock::now())) {
    reader_.release_text();
    close_for_limit(kPolicyViolation, "too many options messages", "options_rate", kRecvError);
    return false;
  }
  if (ev.over_budget) {
    close_for_limit(kTryAgainLater, "server busy; options message not read", "options_budget", kRecvError);
    return false;
  }
  std::string reason;
  if (ev.oversized) {
    reason = "options message too big";
  } else {
    auto update = delivery::parse_options_update(ev.text);
    // The message's buffer goes back as soon as it has been parsed.
    reader_.release_text();
    if (!update) {
      reason = update.error().message();
    } else if (auto settings = delivery::apply_options_update(connection_.settings(), *update); !settings) {
      reason = settings.error().message();
    } else {
      return connection_.take_settings(std::move(*settings));
    }
  }
  set_close(kPolicyViolation, reason);
  recv_failed(reason);
  return false;
}

}  // namespace brinewick::ws

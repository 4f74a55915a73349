#include "ws_server/subscriber.h"

#include <array>
#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/frame.h"
#include "logging/log.h"
#include "metrics/metrics.h"
#include "ws_server/frame_encoding.h"
#include "ws_server/gather_write.h"
#include "ws_server/websocket_codec.h"

namespace brinewick::ws {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Events taken from the channel per write. The messages are written from the
// events' own bytes, so this bounds what a connection keeps alive (a stalled
// one included), not a copy.
constexpr std::size_t kMaxBatchEvents = 512;

constexpr const char* kSendError = "send_error";
constexpr const char* kRecvError = "recv_error";
constexpr const char* kClientClosed = "client_closed";
constexpr const char* kUpstreamClosed = "upstream_closed";

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ipc::os_error_text(ec.value());
  return ec.message();
}

class Subscriber : public std::enable_shared_from_this<Subscriber> {
 public:
  Subscriber(tcp::socket socket, std::string pending, SubscriberFilter filter, bool compress, ServerStatePtr state)
      : socket_(std::move(socket)),
        pending_(std::move(pending)),
        filter_(std::move(filter)),
        compress_(compress),
        state_(std::move(state)) {}

  void start() {
    metrics::subscribers_connected().inc();
    metrics::subscribers_total().with("opened").inc();
    BW_INFO(log::kWsServer, "subscriber connected", log::boolean("compress", compress_));
    rx_.emplace(state_->sender.subscribe());

    auto self = shared_from_this();
    asio::co_spawn(socket_.get_executor(), [self]() { return self->write_loop(); },
                   [self](std::exception_ptr ep) { self->on_fault(ep, kSendError); });
    asio::co_spawn(socket_.get_executor(), [self]() { return self->read_loop(); },
                   [self](std::exception_ptr ep) { self->on_fault(ep, kRecvError); });
  }

 private:
  // Sets the close reason once; later reasons are ignored. Wakes the writer,
  // which sends the closing frame and releases the socket.
  void close_with(const char* reason) {
    if (reason_) return;
    reason_ = reason;
    rx_->cancel();
  }

  // A loop that ended by an exception (an allocation failure, say) still ends
  // the connection properly: the socket is released and the end is counted.
  void on_fault(std::exception_ptr ep, const char* reason) {
    if (!ep) return;
    std::string what = "internal error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    BW_DEBUG(log::kWsServer, "subscriber failed, closing", log::display("err", what));
    close_with(reason);
    boost::system::error_code ignored;
    socket_.close(ignored);
    loop_finished();
  }

  // Both loops run on the connection's strand; the second to finish ends the
  // connection.
  void loop_finished() {
    if (++loops_finished_ < 2) return;
    metrics::subscribers_connected().dec();
    metrics::subscriber_dropouts_total().with(reason_ ? reason_ : kClientClosed).inc();
    BW_INFO(log::kWsServer, "subscriber disconnected", log::text("reason", reason_ ? reason_ : kClientClosed));
    rx_.reset();
  }

  asio::awaitable<void> read_loop() {
    std::array<std::uint8_t, 16 * 1024> buf;
    ClientEvent ev;
    // Bytes that arrived together with the upgrade request come first.
    bool done = handle_bytes(reinterpret_cast<const std::uint8_t*>(pending_.data()), pending_.size(), ev);
    pending_.clear();
    pending_.shrink_to_fit();
    while (!done && !reason_) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (reason_) break;
      if (ec == asio::error::eof) {
        close_with(kClientClosed);
        break;
      }
      if (ec) {
        BW_DEBUG(log::kWsServer, "subscriber recv error, closing", log::display("err", error_text(ec)));
        close_with(kRecvError);
        break;
      }
      done = handle_bytes(buf.data(), n, ev);
    }
    loop_finished();
  }

  // Returns true when the reader is finished.
  bool handle_bytes(const std::uint8_t* data, std::size_t size, ClientEvent& ev) {
    std::size_t pos = 0;
    while (pos < size) {
      pos += reader_.feed(data + pos, size - pos, ev);
      switch (ev.kind) {
        case ClientEvent::Kind::None:
          break;
        case ClientEvent::Kind::Ping:
          // Only the latest unanswered ping is kept, which RFC 6455 allows;
          // a client flooding pings cannot grow this connection's memory.
          pong_ = std::move(ev.payload);
          rx_->cancel();  // wake the writer
          break;
        case ClientEvent::Kind::Close:
          close_frame_.clear();
          append_frame(close_frame_, Opcode::Close, ev.payload);
          close_with(kClientClosed);
          return true;
        case ClientEvent::Kind::Error:
          BW_DEBUG(log::kWsServer, "subscriber recv error, closing", log::display("err", ev.error));
          close_with(kRecvError);
          return true;
      }
    }
    return false;
  }

  asio::awaitable<void> write_loop() {
    std::vector<EventPtr> batch;
    batch.reserve(kMaxBatchEvents);

    while (!reason_) {
      if (pong_) {
        std::string frame;
        append_frame(frame, Opcode::Pong, *pong_);
        pong_.reset();
        auto r = co_await gather_write(socket_, 1, [&](std::size_t) { return std::string_view(frame); });
        if (r.error) {
          BW_DEBUG(log::kWsServer, "pong send failed, closing", log::display("err", error_text(r.error)));
          write_failed_ = true;
          close_with(kSendError);
        }
        continue;
      }

      std::uint64_t missed = 0;
      switch (rx_->try_recv(batch, kMaxBatchEvents - batch.size(), missed)) {
        case broadcast::RecvStatus::Empty:
          if (!batch.empty()) break;
          // Woken by a new event, the close of the channel, or the reader
          // (a ping to answer, or the end of the connection).
          co_await rx_->async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        case broadcast::RecvStatus::Closed:
          if (!batch.empty()) break;
          close_with(kUpstreamClosed);
          continue;
        case broadcast::RecvStatus::Lagged:
          BW_WARN(log::kWsServer, "subscriber lagged, event gap; continuing", log::uinteger("lag", missed));
          metrics::subscriber_events_lagged_total().inc(missed);
          if (!batch.empty()) break;
          continue;
        case broadcast::RecvStatus::Items:
          break;
      }
      co_await deliver(batch);
      batch.clear();
    }
    co_await send_close();
    loop_finished();
  }

  // Sends every accepted event of the batch, each its own unfragmented
  // message, straight from the event's shared bytes.
  asio::awaitable<void> deliver(std::vector<EventPtr>& batch) {
    // Keep only what this connection sends; each wire form is made once per
    // event, by whichever connection needs it first.
    std::size_t kept = 0;
    std::optional<std::string> encode_error;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!matches(filter_, batch[i]->event())) continue;
      auto frame = encode_frame(*batch[i], compress_);
      if (!frame) {
        encode_error = std::move(frame).error();
        break;
      }
      if (kept != i) batch[kept] = std::move(batch[i]);
      ++kept;
    }
    batch.resize(kept);

    if (!batch.empty()) {
      auto r = co_await gather_write(socket_, batch.size(),
                                     [&](std::size_t i) { return encode_frame(*batch[i], compress_)->message; });
      count_delivered(batch, r.written);
      if (r.error) {
        BW_DEBUG(log::kWsServer, "subscriber send failed, closing", log::display("err", error_text(r.error)));
        write_failed_ = true;
        close_with(kSendError);
        co_return;
      }
    }
    if (encode_error) {
      BW_DEBUG(log::kWsServer, "subscriber send failed, closing", log::display("err", *encode_error));
      close_with(kSendError);
    }
  }

  // Counts the first `sent` messages of the batch. The per-collection series
  // are summed locally first: a batch holds few distinct collections, and
  // each series is shared with every other connection.
  void count_delivered(const std::vector<EventPtr>& batch, std::size_t sent) {
    struct Tally {
      const PublishedEvent::Counters* series;
      std::uint64_t events, bytes;
    };
    std::array<Tally, 8> tally;
    std::size_t distinct = 0;
    auto flush = [](const Tally& t) {
      static_cast<metrics::Counter*>(t.series->events)->inc(t.events);
      static_cast<metrics::Counter*>(t.series->bytes)->inc(t.bytes);
    };

    std::uint64_t bytes = 0;
    for (std::size_t k = 0; k < sent; ++k) {
      const PublishedEvent& ev = *batch[k];
      const std::uint64_t size = encode_frame(ev, compress_)->payload.size();
      bytes += size;
      const auto& series = ev.counters().get([&](PublishedEvent::Counters& out) {
        out.events = &metrics::relay_events_total().with(ev.label());
        out.bytes = &metrics::relay_bytes_total().with(ev.label());
      });
      std::size_t t = 0;
      while (t < distinct && tally[t].series != &series) ++t;
      if (t == distinct) {
        if (distinct == tally.size()) {
          flush(Tally{&series, 1, size});
          continue;
        }
        tally[distinct++] = Tally{&series, 0, 0};
      }
      ++tally[t].events;
      tally[t].bytes += size;
    }
    for (std::size_t t = 0; t < distinct; ++t) flush(tally[t]);
    if (sent == 0) return;
    if (!sent_events_) {
      const char* label = compress_ ? "true" : "false";
      sent_events_ = &metrics::events_sent_total().with(label);
      sent_bytes_ = &metrics::bytes_sent_total().with(label);
    }
    sent_events_->inc(sent);
    sent_bytes_->inc(bytes);
  }

  // The closing frame: the echo of the client's Close when it sent one,
  // otherwise a Close without status code. Its outcome is ignored; the
  // socket is released right after. After a failed write the connection is
  // dead and no closing frame is tried: Asio would queue that write behind
  // the failed one, waiting for a readiness change of the socket that never
  // comes, and the connection would never end.
  asio::awaitable<void> send_close() {
    if (close_frame_.empty()) append_frame(close_frame_, Opcode::Close, {});
    if (!write_failed_) {
      co_await gather_write(socket_, 1, [&](std::size_t) { return std::string_view(close_frame_); });
    }
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  std::string pending_;
  SubscriberFilter filter_;
  const bool compress_;
  ServerStatePtr state_;
  std::optional<broadcast::Receiver<PublishedEvent>> rx_;

  ClientReader reader_;
  std::optional<std::string> pong_;
  std::string close_frame_;
  const char* reason_ = nullptr;
  bool write_failed_ = false;
  int loops_finished_ = 0;
  metrics::Counter* sent_events_ = nullptr;
  metrics::Counter* sent_bytes_ = nullptr;
};

}  // namespace

void start_subscriber(tcp::socket socket, std::string pending, SubscriberFilter filter, bool compress,
                      ServerStatePtr state) {
  std::make_shared<Subscriber>(std::move(socket), std::move(pending), std::move(filter), compress, std::move(state))
      ->start();
}

}  // namespace brinewick::ws

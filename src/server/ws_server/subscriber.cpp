#include "ws_server/subscriber.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/frame.h"
#include "logging/log.h"
#include "metrics/metrics.h"
#include "ws_server/fanout.h"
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

class Subscriber final : public Fanout::Member, public std::enable_shared_from_this<Subscriber> {
 public:
  Subscriber(tcp::socket socket, std::string pending, SubscriberFilter filter, bool compress, ServerStatePtr state,
             SubscriberSlots::Slot slot)
      : slot_(std::move(slot)),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        pending_(std::move(pending)),
        filter_(std::move(filter)),
        accepts_all_(filter_.collections.empty() && filter_.dids.empty()),
        compress_(compress),
        state_(std::move(state)) {}

  void start() {
    metrics::subscribers_connected().inc();
    metrics::subscribers_total().with("opened").inc();
    BW_INFO(log::kWsServer, "subscriber connected", log::boolean("compress", compress_));
    rx_.emplace(state_->sender.subscribe());

    auto self = shared_from_this();
    asio::co_spawn(socket_.get_executor(), [self]() { return self->read_loop(); },
                   [self](std::exception_ptr ep) { self->on_read_fault(ep); });
    state_->fanout->add(self);
  }

  ~Subscriber() {
    // Normally done when the connection ended; this covers a runtime torn
    // down with connections open.
    if (state_) state_->fanout->remove(this);
  }

  // Writes what is ready unless another thread is already doing so for this
  // connection, in which case that one goes round once more.
  void kick() override {
    if (flags_.fetch_or(kPending, std::memory_order_acq_rel) & kBusy) return;
    std::uint8_t expected = kPending;
    if (!flags_.compare_exchange_strong(expected, kBusy, std::memory_order_acq_rel)) return;
    run();
  }

 private:
  // The writer side is run by whichever thread holds kBusy: a shard walking
  // its connections, the reader (a ping to answer, the end of the
  // connection) or the socket becoming writable again. kPending asks the
  // holder to look again before letting go.
  static constexpr std::uint8_t kBusy = 1, kPending = 2;
  enum class Step { Idle, Waiting, Finished };

  // Accepted events and what is written for each, made while the event is
  // at hand.
  struct Outgoing {
    std::string_view message;
    const PublishedEvent* event;  // kept alive by the batch's events
    std::uint32_t payload;        // payload bytes
  };
  struct Batch {
    std::vector<EventPtr> events;  // keeps the messages' bytes alive
    std::vector<Outgoing> out;
    void clear() {
      events.clear();
      out.clear();
    }
  };
  struct MessageAt {
    const Batch& b;
    std::string_view operator()(std::size_t i) const { return b.out[i].message; }
  };
  static MessageAt messages_of(const Batch& b) { return MessageAt{b}; }

  void run() {
    for (;;) {
      flags_.exchange(kBusy, std::memory_order_acq_rel);  // what was pending is looked at now
      Step step = Step::Finished;
      try {
        step = pump();
      } catch (const std::exception& e) {
        BW_DEBUG(log::kWsServer, "subscriber failed, closing", log::display("err", e.what()));
        set_reason(kSendError);
        step = finish_safely();
      }
      // Waiting and finished writers keep kBusy: the writability wait goes
      // on with it, and a finished one never writes again.
      if (step != Step::Idle) return;
      std::uint8_t expected = kBusy;
      if (flags_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
    }
  }

  // Writes until nothing is ready (Idle), the socket is full (Waiting; run()
  // continues once it is writable) or the connection ends (Finished).
  Step pump() {
    for (;;) {
      if (reason_.load(std::memory_order_acquire)) return finish_safely();

      if (!control_.empty()) {
        const int err = gather_write_some(fd_, 1, [&](std::size_t) { return std::string_view(control_); }, progress_);
        if (err == EAGAIN) return wait_writable();
        if (err) {
          BW_DEBUG(log::kWsServer, "pong send failed, closing", log::display("err", ipc::os_error_text(err)));
          write_failed_ = true;
          set_reason(kSendError);
          continue;
        }
        control_.clear();
        progress_ = {};
        continue;
      }

      if (!held_.out.empty()) {
        const int err = gather_write_some(fd_, held_.out.size(), messages_of(held_), progress_);
        count_delivered(held_, counted_, progress_.written);
        counted_ = progress_.written;
        if (err == EAGAIN) return wait_writable();
        if (err) {
          BW_DEBUG(log::kWsServer, "subscriber send failed, closing", log::display("err", ipc::os_error_text(err)));
          write_failed_ = true;
          set_reason(kSendError);
          continue;
        }
        held_ = Batch();  // its memory too: most connections never need it again
        progress_ = {};
        counted_ = 0;
        end_on_encode_error();
        continue;
      }

      {
        std::lock_guard lock(mu_);
        if (pong_) {
          append_frame(control_, Opcode::Pong, *pong_);
          pong_.reset();
          continue;
        }
      }

      // Events go through a batch of this thread, whose memory stays in the
      // cache from one connection to the next; only what the socket does not
      // take at once moves to the connection's own batch.
      thread_local Batch fresh;
      fresh.clear();
      std::uint64_t missed = 0;
      switch (rx_->try_recv(fresh.events, kMaxBatchEvents, missed)) {
        case broadcast::RecvStatus::Empty:
          return Step::Idle;
        case broadcast::RecvStatus::Closed:
          set_reason(kUpstreamClosed);
          continue;
        case broadcast::RecvStatus::Lagged:
          BW_WARN(log::kWsServer, "subscriber lagged, event gap; continuing", log::uinteger("lag", missed));
          metrics::subscriber_events_lagged_total().inc(missed);
          continue;
        case broadcast::RecvStatus::Items: {
          keep_accepted(fresh);
          GatherProgress p;
          const int err = fresh.out.empty() ? 0 : gather_write_some(fd_, fresh.out.size(), messages_of(fresh), p);
          count_delivered(fresh, 0, p.written);
          if (err == EAGAIN) {
            held_.events.assign(std::make_move_iterator(fresh.events.begin() + static_cast<std::ptrdiff_t>(p.written)),
                                std::make_move_iterator(fresh.events.end()));
            held_.out.assign(fresh.out.begin() + static_cast<std::ptrdiff_t>(p.written), fresh.out.end());
            fresh.clear();
            progress_ = GatherProgress{0, p.offset};
            counted_ = 0;
            return wait_writable();
          }
          fresh.clear();
          if (err) {
            BW_DEBUG(log::kWsServer, "subscriber send failed, closing", log::display("err", ipc::os_error_text(err)));
            write_failed_ = true;
            set_reason(kSendError);
            continue;
          }
          end_on_encode_error();
          continue;
        }
      }
    }
  }

  // Keeps only the events this connection sends, in order, stopping at one
  // whose wire form cannot be made (the connection ends after the ones
  // before it are written). Each wire form is made once per event, by
  // whichever connection needs it first.
  void keep_accepted(Batch& b) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < b.events.size(); ++i) {
      const PublishedEvent& ev = *b.events[i];
      if (!accepts_all_ && !matches(filter_, ev.event())) continue;
      auto frame = encode_frame(ev, compress_);
      if (!frame) {
        encode_error_ = std::move(frame).error();
        break;
      }
      b.out.push_back(Outgoing{frame->message, &ev, static_cast<std::uint32_t>(frame->payload.size())});
      if (kept != i) b.events[kept] = std::move(b.events[i]);
      ++kept;
    }
    b.events.resize(kept);
  }

  void end_on_encode_error() {
    if (!encode_error_) return;
    BW_DEBUG(log::kWsServer, "subscriber send failed, closing", log::display("err", *encode_error_));
    set_reason(kSendError);
  }


  // Waits on the connection's strand (where every Asio operation on the
  // socket runs) until the socket takes more, then carries on writing.
  Step wait_writable() {
    auto self = shared_from_this();
    asio::dispatch(socket_.get_executor(), [self] {
      self->socket_.async_wait(tcp::socket::wait_write, [self](const boost::system::error_code& ec) {
        // Cancelled when the reader ends the connection meanwhile; run()
        // then finds the reason.
        if (ec && ec != asio::error::operation_aborted) {
          BW_DEBUG(log::kWsServer, "subscriber send failed, closing", log::display("err", error_text(ec)));
          self->write_failed_ = true;
          self->set_reason(kSendError);
        }
        self->run();
      });
    });
    return Step::Waiting;
  }

  // The writer's end: the closing frame and the release of the socket happen
  // on the strand.
  Step finish_safely() {
    auto self = shared_from_this();
    asio::co_spawn(socket_.get_executor(), [self]() { return self->send_close(); },
                   [self](std::exception_ptr ep) {
                     if (ep) self->release_socket();
                   });
    return Step::Finished;
  }

  // Sets the close reason once; later reasons are ignored.
  bool set_reason(const char* reason) {
    const char* none = nullptr;
    return reason_.compare_exchange_strong(none, reason, std::memory_order_acq_rel);
  }

  // From the reader, on the strand: ends the connection. A writer waiting for
  // writability is woken so that it sees the reason.
  void close_with(const char* reason) {
    set_reason(reason);
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    kick();
  }

  void on_read_fault(std::exception_ptr ep) {
    if (!ep) return;
    std::string what = "internal error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    BW_DEBUG(log::kWsServer, "subscriber failed, closing", log::display("err", what));
    close_with(kRecvError);
    loop_finished();
  }

  // The reader and the writer both end on the connection's strand; the
  // second to end ends the connection.
  void loop_finished() {
    if (++loops_finished_ < 2) return;
    const char* reason = reason_.load(std::memory_order_acquire);
    slot_.release();
    metrics::subscribers_connected().dec();
    metrics::subscriber_dropouts_total().with(reason ? reason : kClientClosed).inc();
    BW_INFO(log::kWsServer, "subscriber disconnected", log::text("reason", reason ? reason : kClientClosed));
    rx_.reset();
    held_ = Batch();
    state_->fanout->remove(this);
  }

  asio::awaitable<void> read_loop() {
    std::array<std::uint8_t, 16 * 1024> buf;
    ClientEvent ev;
    // Bytes that arrived together with the upgrade request come first.
    bool done = handle_bytes(reinterpret_cast<const std::uint8_t*>(pending_.data()), pending_.size(), ev);
    pending_.clear();
    pending_.shrink_to_fit();
    while (!done && !reason_.load(std::memory_order_acquire)) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (reason_.load(std::memory_order_acquire)) break;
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
        case ClientEvent::Kind::Ping: {
          // Only the latest unanswered ping is kept, which RFC 6455 allows;
          // a client flooding pings cannot grow this connection's memory.
          {
            std::lock_guard lock(mu_);
            pong_ = std::move(ev.payload);
          }
          kick();
          break;
        }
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

  // Counts messages [first, end) of the batch. The per-collection series
  // are summed locally first (a batch holds a few dozen distinct
  // collections at most), so each shared series takes one atomic add per
  // batch rather than one per message.
  void count_delivered(const Batch& b, std::size_t first, std::size_t end) {
    struct Tally {
      PublishedEvent::Counters series;
      std::uint64_t events, bytes;
    };
    std::array<Tally, 32> tally;
    std::size_t distinct = 0;
    auto flush = [](const Tally& t) {
      static_cast<metrics::Counter*>(t.series.events)->inc(t.events);
      static_cast<metrics::Counter*>(t.series.bytes)->inc(t.bytes);
    };

    std::uint64_t bytes = 0;
    for (std::size_t k = first; k < end; ++k) {
      const std::uint64_t size = b.out[k].payload;
      bytes += size;
      // A collection's series comes into being with its first delivery.
      const PublishedEvent& ev = *b.out[k].event;
      const PublishedEvent::Counters& series = ev.counters().get([&](PublishedEvent::Counters& c) {
        c.events = &metrics::relay_events_total().with(ev.label());
        c.bytes = &metrics::relay_bytes_total().with(ev.label());
      });
      std::size_t t = 0;
      while (t < distinct && tally[t].series.events != series.events) ++t;
      if (t == distinct) {
        if (distinct == tally.size()) {
          flush(Tally{series, 1, size});
          continue;
        }
        tally[distinct++] = Tally{series, 0, 0};
      }
      ++tally[t].events;
      tally[t].bytes += size;
    }
    for (std::size_t t = 0; t < distinct; ++t) flush(tally[t]);
    if (end == first) return;
    if (!sent_events_) {
      const char* label = compress_ ? "true" : "false";
      sent_events_ = &metrics::events_sent_total().with(label);
      sent_bytes_ = &metrics::bytes_sent_total().with(label);
    }
    sent_events_->inc(end - first);
    sent_bytes_->inc(bytes);
  }

  // The closing frame: the echo of the client's Close when it sent one,
  // otherwise a Close without status code. Its outcome is ignored; the
  // socket is released right after. It is not tried after a failed write
  // (the connection is dead) nor in the middle of a message (it would land
  // inside that message's payload).
  asio::awaitable<void> send_close() {
    if (close_frame_.empty()) append_frame(close_frame_, Opcode::Close, {});
    if (!write_failed_ && progress_.offset == 0) {
      co_await gather_write(socket_, 1, [&](std::size_t) { return std::string_view(close_frame_); });
    }
    release_socket();
  }

  void release_socket() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    loop_finished();
  }

  SubscriberSlots::Slot slot_;
  tcp::socket socket_;
  const int fd_;  // written to by the writer from any thread; closed only on the strand, after the writer ended
  std::string pending_;
  SubscriberFilter filter_;
  const bool accepts_all_;  // no filter sets: every event goes out
  const bool compress_;
  ServerStatePtr state_;
  std::optional<broadcast::Receiver<PublishedEvent>> rx_;

  // Reader side (on the strand).
  ClientReader reader_;
  std::string close_frame_;
  int loops_finished_ = 0;

  // Handed from the reader to the writer.
  std::mutex mu_;
  std::optional<std::string> pong_;
  std::atomic<const char*> reason_{nullptr};

  // Writer side (whoever holds kBusy).
  std::atomic<std::uint8_t> flags_{0};
  Batch held_;               // what the socket did not take yet
  std::size_t counted_ = 0;  // messages of held_ already counted as sent
  std::string control_;      // a pong being written
  GatherProgress progress_;  // of control_, else of held_
  std::optional<std::string> encode_error_;
  bool write_failed_ = false;
  metrics::Counter* sent_events_ = nullptr;
  metrics::Counter* sent_bytes_ = nullptr;
};

}  // namespace

void start_subscriber(tcp::socket socket, std::string pending, SubscriberFilter filter, bool compress,
                      ServerStatePtr state, SubscriberSlots::Slot slot) {
  std::make_shared<Subscriber>(std::move(socket), std::move(pending), std::move(filter), compress, std::move(state),
                               std::move(slot))
      ->start();
}

}  // namespace brinewick::ws

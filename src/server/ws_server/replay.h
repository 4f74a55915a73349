// Replay by cursor: the stored events a subscriber missed, read and encoded
// off the event loops, one batch at a time, before it joins the live stream.
//
// The hand-over is by channel position. A connection's live stream starts at
// a position P in the broadcast channel; the history stores position p as
// sequence number seq_base + p. A replay bounded by P sends the stored events
// from the cursor on (in key order: time_us, then sequence) up to the first
// one whose sequence number is at or past seq_base + P, and waits for the
// writer to have passed P before it declares the end. The connection then
// takes position P from its group's mirror: nothing missed, nothing twice.
// When the mirror no longer holds P (the replay was slower than the ring),
// the connection moves its position to the newest one and asks for more.
//
// Thread safety: open() and Session::next() may be called from any thread;
// the reading, filtering and encoding run on the service's own thread, at a
// lower priority than the event loops, so replays take the CPU the live
// stream leaves over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "history/history_store.h"
#include "history/history_writer.h"
#include "metrics/metrics.h"
#include "ws_server/live_options.h"

namespace brinewick::ws {

// A batch of replayed events, as the WebSocket messages that carry them.
struct ReplayBatch {
  std::vector<std::string> messages;        // frame header and payload each
  std::vector<std::uint32_t> payload_sizes;  // for the delivery counts
  // Every stored event before the bound has been read: the live stream can
  // take over at the bound.
  bool finished = false;
  std::string error;  // reading the store failed; the replay is over
};

class ReplayService {
 public:
  class Session;
  using Done = std::function<void(ReplayBatch)>;

  ReplayService(const history::HistoryStore& store, history::HistoryWriter& writer);
  ~ReplayService();
  ReplayService(const ReplayService&) = delete;
  ReplayService& operator=(const ReplayService&) = delete;

  // A replay from the first stored event with time_us >= cursor_us.
  std::shared_ptr<Session> open(std::int64_t cursor_us);

  // Counts for the metrics page; registered with the first service.
  metrics::Gauge& replaying() const { return replaying_; }
  metrics::Counter& events_sent() const { return events_sent_; }

 private:
  const history::HistoryStore& store_;
  history::HistoryWriter& writer_;
  metrics::Gauge& replaying_;
  metrics::Counter& events_sent_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

class ReplayService::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ReplayService& service, std::int64_t cursor_us);

  // Reads the next batch: stored events before channel position `until`
  // that `settings` accept, encoded for `compress`. `done` runs on `ex`.
  // REQUIRES: the previous batch has been handed over; `until` never
  // decreases.
  void next(std::uint64_t until, std::shared_ptr<const LiveSettings> settings, bool compress,
            boost::asio::any_io_executor ex, Done done);

 private:
  struct Request {
    std::uint64_t until = 0;
    std::shared_ptr<const LiveSettings> settings;
    bool compress = false;
    boost::asio::any_io_executor ex;
    Done done;
  };
  void fill(Request req);
  bool take(const history::StoredEvent& ev, const Request& req, ReplayBatch& batch);

  ReplayService& service_;
  const std::int64_t cursor_us_;
  // Service thread only.
  std::unique_ptr<history::HistoryReader> reader_;
  std::vector<history::StoredEvent> buffered_;  // read, not yet taken
  std::size_t buffered_at_ = 0;
};

}  // namespace brinewick::ws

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
// With events read from the Redis stream the history's keys are the entries'
// IDs, which say nothing of channel positions. The bound is then an ID: the
// connection reads P together with the newest event sent before it (under
// the channel's send lock), and the replay sends the stored events up to and
// including that event's ID. Events sent from P on have larger IDs, since
// the stream's IDs only grow; before any event is sent, the bound is the
// newest key the history held when the server started, which the stream
// source reads after.
//
// Fairness: replays take turns on the one thread, round robin, each turn a
// bounded slice of work (a few thousand stored events examined, or about a
// millisecond), so a filter that matches little cannot hold the thread: at
// the end of its slice a replay hands over what it has found, or goes to the
// back of the line with its place in the history kept. At most
// max_replays replays are under way; later ones wait for a place, in the
// order they came. A replay holds its place until its session is dropped
// (the hand-over or the connection's end); dropping the session cancels its
// work at once and gives the place to the next one waiting.
//
// Thread safety: open(), Session::next() and the session's destruction may
// happen on any thread; the reading, filtering and encoding run on the
// service's own thread, at a lower priority than the event loops, so replays
// take the CPU the live stream leaves over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "core/redis/stream_id.h"
#include "event/wire_form.h"
#include "history/history_store.h"
#include "history/history_writer.h"
#include "metrics/metrics.h"
#include "ws_server/live_options.h"

namespace brinewick::ws {

// A batch of replayed events, as the WebSocket messages that carry them.
struct ReplayBatch {
  std::vector<WireForm> messages;
  // Every stored event before the bound has been read: the live stream can
  // take over at the bound.
  bool finished = false;
  std::string error;  // reading the store failed; the replay is over
};

struct ReplayOptions {
  // Replays under way at once; further ones wait for a place. 0: no cap.
  std::size_t max_replays = 32;
  // One turn of a replay ends after this many stored events were looked at
  // or after this long, whichever comes first.
  std::size_t slice_events = 4096;
  std::chrono::microseconds slice_time{1000};
  // The history is keyed by Redis stream IDs (see above); first_bound is
  // the bound of a connection that starts before any event was sent.
  bool stream_keys = false;
  redis::StreamId first_bound{};
};

class ReplayService {
 public:
  class Session;
  using Done = std::function<void(ReplayBatch)>;

  ReplayService(const history::HistoryStore& store, history::HistoryWriter& writer, ReplayOptions options = {});
  ~ReplayService();
  ReplayService(const ReplayService&) = delete;
  ReplayService& operator=(const ReplayService&) = delete;

  // A replay from the first stored event with time_us >= cursor_us.
  std::shared_ptr<Session> open(std::int64_t cursor_us);

  bool stream_keys() const { return options_.stream_keys; }
  const redis::StreamId& first_bound() const { return options_.first_bound; }

  // Counts for the metrics page; registered with the first service.
  metrics::Gauge& replaying() const { return replaying_; }
  metrics::Counter& events_sent() const { return events_sent_; }

 private:
  struct Request {
    std::uint64_t until = 0;
    std::optional<redis::StreamId> bound;  // with stream keys
    std::shared_ptr<const LiveSettings> settings;
    bool compress = false;
    boost::asio::any_io_executor ex;
    Done done;
  };
  struct Work;
  enum class Turn { Deliver, Again, Wait };

  // Service thread only.
  void admit(const std::shared_ptr<Work>& w);
  void start(const std::shared_ptr<Work>& w);
  void release(Work& w);
  void schedule(const std::shared_ptr<Work>& w);
  void run_turn();
  Turn slice(Work& w, ReplayBatch& batch);
  void wait_for_writer(const std::shared_ptr<Work>& w);
  static void deliver(Request req, ReplayBatch batch);

  const history::HistoryStore& store_;
  history::HistoryWriter& writer_;
  const ReplayOptions options_;
  metrics::Gauge& replaying_;
  metrics::Counter& events_sent_;
  // Service thread only.
  std::size_t under_way_ = 0;                 // replays holding a place
  std::deque<std::shared_ptr<Work>> waiting_;  // for a place, in order
  std::deque<std::shared_ptr<Work>> turns_;    // under way with a request to work on
  bool turn_posted_ = false;
  // Set while the service is destroyed: a session dropped then has no one
  // to tell.
  std::atomic<bool> stopping_{false};

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

class ReplayService::Session {
 public:
  Session(ReplayService& service, std::shared_ptr<Work> work);
  // Cancels the replay: its work stops at the next check, its reader and a
  // request not yet answered are dropped, and its place goes to the next
  // replay waiting.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Reads the next batch: stored events before channel position `until`
  // (with stream keys: stored events up to and including ID `bound`, the
  // newest event sent before `until`) that `settings` accept, encoded for
  // `compress`. `done` runs on `ex`, unless the session is dropped first.
  // REQUIRES: the previous batch has been handed over; `until` and `bound`
  // never decrease; `done` does not own the service, nor anything that does
  // (it may be let go of on the service's thread, which cannot end it).
  void next(std::uint64_t until, std::optional<redis::StreamId> bound, std::shared_ptr<const LiveSettings> settings,
            bool compress, boost::asio::any_io_executor ex, Done done);
  void next(std::uint64_t until, std::shared_ptr<const LiveSettings> settings, bool compress,
            boost::asio::any_io_executor ex, Done done) {
    next(until, std::nullopt, std::move(settings), compress, std::move(ex), std::move(done));
  }

 private:
  ReplayService& service_;
  std::shared_ptr<Work> work_;
};

}  // namespace brinewick::ws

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
#include "server/event/wire_form.h"
#include "server/history/history_store.h"
#include "server/history/history_writer.h"
#include "server/metrics/metrics.h"
#include "server/delivery/replay_source.h"

namespace brinewick::history {

struct ReplayOptions {
  // Replays under way at once; further ones wait for a place. 0: no cap.
  std::size_t max_replays = 32;
  // One turn of a replay ends after this many stored events were looked at
  // or after this long, whichever comes first.
  std::size_t slice_events = 4096;
  std::chrono::microseconds slice_time{1000};
  // The history is keyed by Redis stream IDs (see above).
  bool stream_keys = false;
  redis::StreamId first_bound{};
};

class ReplayService final : public delivery::ReplaySource {
 public:
  class Session;
  using Done = delivery::ReplaySession::Done;
  using ReplayBatch = delivery::ReplayBatch;

  ReplayService(const HistoryStore& store, HistoryWriter& writer, ReplayOptions options = {});
  ~ReplayService() override;

  std::shared_ptr<delivery::ReplaySession> open(std::int64_t cursor_us) override;

 private:
  struct Request {
    std::uint64_t until = 0;
    std::optional<redis::StreamId> bound;  // with stream keys
    std::shared_ptr<const delivery::LiveSettings> settings;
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

  const HistoryStore& store_;
  HistoryWriter& writer_;
  const ReplayOptions options_;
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

class ReplayService::Session final : public delivery::ReplaySession {
 public:
  Session(ReplayService& service, std::shared_ptr<Work> work);
  // Cancels the replay: its work stops at the next check, its reader and a
  // request not yet answered are dropped, and its place goes to the next
  // replay waiting.
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  using delivery::ReplaySession::next;
  void next(std::uint64_t until, std::optional<redis::StreamId> bound,
            std::shared_ptr<const delivery::LiveSettings> settings, bool compress, boost::asio::any_io_executor ex,
            Done done) override;

 private:
  ReplayService& service_;
  std::shared_ptr<Work> work_;
};

}  // namespace brinewick::history

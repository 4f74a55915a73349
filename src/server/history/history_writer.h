// Copies the broadcast stream into the history. The writer is one more
// receiver of the channel with a thread of its own, so a slow disk makes it
// fall behind (and record what it lost) but never holds up the translator
// link or a subscriber.
//
// Channel position p is stored as sequence number store.seq_base() + p. An
// event read from the Redis stream is stored under its entry ID instead
// (time_us and n), so every server reading the stream keeps the same keys.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "server/broadcast/channel.h"
#include "core/result.h"
#include "server/event/published_event.h"
#include "server/history/history_metrics.h"
#include "server/history/history_store.h"

namespace brinewick::history {

struct WriterOptions {
  // Events taken from the channel and written as one batch at most.
  std::size_t max_batch = 4096;
  // How often retention runs (on a thread of its own) and the size gauges
  // are refreshed. It also runs once when the writer starts.
  std::chrono::milliseconds retention_interval{60'000};
  // How often the oldest-time and size gauges are refreshed (at least as
  // often as retention runs).
  std::chrono::milliseconds gauge_interval{5'000};
  // At most one error line per interval; the others are counted into it.
  std::chrono::milliseconds error_log_interval{10'000};
  // After a small batch the writer lets events gather this long before the
  // next one, so that a slow stream costs a synced write per interval
  // rather than per event. A fast stream makes large batches by itself and
  // never waits.
  std::chrono::milliseconds gather_interval{10};
  std::size_t small_batch = 256;
};

class HistoryWriter {
 public:
  // The JSON payload a subscriber receives for the event, viewed inside the
  // event (so it is made once and shared with the subscribers), or the
  // reason it could not be made.
  using JsonPayload = std::function<Result<std::string_view>(const PublishedEvent&)>;
  // Called on the writer's thread once written_through() reaches the
  // position (reached = true), or when the writer stops short of it.
  using WrittenCallback = std::function<void(bool reached)>;

  // Subscribes at once: the writer takes every event sent from now on.
  HistoryWriter(HistoryStore& store, const broadcast::Sender<PublishedEvent>& sender, JsonPayload payload,
                WriterOptions options = {});
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // Writes what the channel holds ready, then ends the thread. Also happens
  // by itself once every sender is gone.
  void stop();

  // The channel position of the first event the writer takes.
  std::uint64_t start_position() const { return start_position_; }
  // Every channel position below this one is written durably or recorded as
  // lost (lapped, or in a batch the store refused).
  std::uint64_t written_through() const { return written_through_.load(std::memory_order_acquire); }
  std::uint64_t seq_of(std::uint64_t position) const { return seq_base_ + position; }

  // Blocks until written_through() >= position; false on timeout or when
  // the writer stopped short of it.
  bool wait_written_through(std::uint64_t position, std::chrono::milliseconds timeout);
  // Calls fn once written_through() >= position (at once, on this thread,
  // when it already is).
  void when_written_through(std::uint64_t position, WrittenCallback fn);

  // Records a hole that the channel knows nothing of (entries the Redis
  // stream lost before they were read), with the next batch. Any thread.
  void record_hole(const Hole& hole);

 private:
  // Where the channel lapped the writer: the positions lost, and the index
  // in `events` of the first event after that gap.
  struct Lag {
    std::uint64_t first_position = 0;
    std::uint64_t missed = 0;
    std::size_t next_index = 0;
  };
  // Events taken from the channel for one batch, with their positions.
  struct Taken {
    std::vector<EventPtr> events;
    std::vector<std::uint64_t> positions;
    std::vector<Lag> lags;
    bool closed = false;
  };
  // A hole not written yet, with the channel positions it stands for (so
  // that neighbours merge and a failed batch replaces those it covers,
  // whatever the keys).
  struct PendingHole {
    Hole hole;
    std::uint64_t first_position = 0;
    std::uint64_t end_position = 0;
  };

  void run();
  void take(Taken& t);
  void write(Taken& t, std::uint64_t first_position);
  void run_retention();
  void housekeeping(bool retain);
  void add_hole(Hole h, std::uint64_t first_position, std::uint64_t end_position);
  void advance(std::uint64_t position);
  void finish_waiters();
  void report_error(std::string_view message, const std::string& error);

  HistoryStore& store_;
  JsonPayload payload_;
  const WriterOptions options_;
  const WriterMetrics& metrics_;
  const std::uint64_t seq_base_;

  // Declared before the receiver: a wait parked in the channel names it.
  boost::asio::io_context io_;
  broadcast::Receiver<PublishedEvent> rx_;
  const std::uint64_t start_position_;
  bool wait_parked_ = false;  // writer thread only

  // Writer thread only: holes not yet written, and what surrounds them.
  std::vector<PendingHole> pending_holes_;
  std::vector<Hole> recorded_holes_;  // from record_hole(), not yet written
  std::optional<std::int64_t> last_time_us_;
  std::optional<redis::StreamId> last_stream_id_;
  std::optional<std::chrono::steady_clock::time_point> last_error_log_;
  std::uint64_t suppressed_errors_ = 0;
  // Whether the store refused the last batch for want of free space.
  bool paused_ = false;

  // Retention's thread only.
  std::optional<std::chrono::steady_clock::time_point> last_retention_error_log_;
  std::uint64_t suppressed_retention_errors_ = 0;
  std::mutex retention_mu_;
  std::condition_variable retention_cv_;
  bool retention_stop_ = false;  // guarded by retention_mu_

  std::mutex recorded_mu_;
  std::vector<Hole> recorded_incoming_;  // guarded by recorded_mu_

  std::atomic<std::uint64_t> written_through_;
  std::atomic<bool> stopping_{false};
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  bool finished_ = false;                                              // guarded by wait_mu_
  std::vector<std::pair<std::uint64_t, WrittenCallback>> callbacks_;  // guarded by wait_mu_

  // Last: they start once everything above exists.
  std::thread thread_;
  std::thread retention_thread_;
};

}  // namespace brinewick::history

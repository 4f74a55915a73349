/*
 * Copies published events from the broadcast channel into the history store on one thread, while a
 * second thread runs retention and refreshes the gauges. Each round take() drains the channel into
 * a batch and write() appends it; events that were missed, could not be encoded or failed to be
 * written become holes that go out with a later append or the same one. advance() then publishes
 * the position reached and releases whoever waited for it. The position moves on after a failed
 * append too, so it says how far events were dealt with, not that they are on disk.
 */
#include "server/history/history_writer.h"

#include <algorithm>

#include <pthread.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "server/logging/log.h"

namespace brinewick::history {

namespace asio = boost::asio;

namespace {

// Wall clock, because retention compares it with the events' time_us; the intervals in this code
// use the steady clock instead.
std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

HistoryWriter::HistoryWriter(HistoryStore& store, const broadcast::Sender<PublishedEvent>& sender, JsonPayload payload,
                             WriterOptions options)
    : store_(store),
      payload_(std::move(payload)),
      options_([&] {
        // With a batch size of 0, take() would receive nothing and the test 0 < 0 in run() would
        // never end the inner loop, so it would spin until stopped.
        options.max_batch = std::max<std::size_t>(options.max_batch, 1);
        return options;
      }()),
      metrics_(writer_metrics()),
      seq_base_(store.seq_base()),
      rx_(sender.subscribe()),
      start_position_(rx_.next()),
      written_through_(start_position_),
      thread_([this] { run(); }),
      retention_thread_([this] { run_retention(); }) {
  metrics_.available.set(store.accepting_writes() ? 1 : 0);
}

HistoryWriter::~HistoryWriter() { stop(); }

// The flag is set before the empty handler is posted, so the woken thread sees it. The writer
// still finishes the round it is in, or makes one more of at most max_batch events; what is left
// in the channel after that is not written. The joinable() checks let the destructor call this
// again after an explicit stop.
void HistoryWriter::stop() {
  stopping_.store(true, std::memory_order_release);
  asio::post(io_, [] {});  // wakes the thread if it waits
  if (thread_.joinable()) thread_.join();
  {
    // Set under the mutex, so the retention thread cannot test the flag, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(retention_mu_);
    retention_stop_ = true;
  }
  retention_cv_.notify_all();
  if (retention_thread_.joinable()) retention_thread_.join();
}

// Retention has a thread of its own: removing a day's worth of old files and
// compacting what is left can take far longer than the ring gives the writer.
void HistoryWriter::run_retention() {
  pthread_setname_np(pthread_self(), "bw-retention");
  auto next_retention = std::chrono::steady_clock::now();
  std::unique_lock lock(retention_mu_);
  while (!retention_stop_) {
    // The lock is not held during housekeeping, which can take long; a stop requested meanwhile is
    // seen by the wait's predicate, which is tested before sleeping.
    lock.unlock();
    const bool retain = std::chrono::steady_clock::now() >= next_retention;
    // Counted from the start of the pass. With a retention interval of 60 s and a gauge interval
    // of 5 s, the thread wakes about every 5 s and retains on about every twelfth pass; the first
    // pass always retains.
    if (retain) next_retention = std::chrono::steady_clock::now() + options_.retention_interval;
    housekeeping(retain);
    lock.lock();
    // The gauges are refreshed more often than retention runs.
    retention_cv_.wait_for(lock, std::min(options_.retention_interval, options_.gauge_interval),
                           [this] { return retention_stop_; });
  }
}

void HistoryWriter::run() {
  pthread_setname_np(pthread_self(), "bw-history");
  // Without the guard, run_one() would return at once whenever no handler is queued, and the loop
  // would spin instead of sleeping.
  auto work = asio::make_work_guard(io_);
  Taken t;
  for (;;) {
    // A full batch means more may be ready; the rounds end once the
    // channel has run dry.
    std::chrono::steady_clock::time_point started;
    std::size_t taken = 0;
    for (;;) {
      started = std::chrono::steady_clock::now();
      // Read before take(), which moves it: write() needs the batch's first position to describe
      // the whole batch as lost.
      const std::uint64_t first = rx_.next();
      take(t);
      taken = t.events.size();
      write(t, first);
      if (t.closed || taken < options_.max_batch || stopping_.load(std::memory_order_acquire)) break;
    }
    if (t.closed || stopping_.load(std::memory_order_acquire)) break;
    // A small batch waits so that more events share the next synced write. The time is counted
    // from the round's start: with an interval of 20 ms and a round of 5 ms it sleeps 15 ms, after
    // a longer round not at all.
    if (taken < options_.small_batch) std::this_thread::sleep_until(started + options_.gather_interval);
    if (t.closed || stopping_.load(std::memory_order_acquire)) break;
    if (rx_.next() != rx_.sent()) continue;  // more came in while it waited
    // An empty handler from stop() or record_hole() can end run_one() while the wait is still
    // parked, so the flag keeps a second wait from being added. The handler is bound to io_, so
    // the flag is touched by this thread alone.
    if (!wait_parked_) {
      wait_parked_ = true;
      rx_.async_wait(asio::bind_executor(io_, [this](boost::system::error_code) { wait_parked_ = false; }));
    }
    io_.run_one();
  }
  // A wait may still be parked in the channel, or on its way here from a
  // sender that just woke it: take it back before the loop goes away, so no
  // sender posts to a destroyed loop.
  if (wait_parked_) {
    rx_.cancel();
    while (wait_parked_) io_.run_one();
  }
  // Comes last, since no advance() follows that could release the remaining waiters.
  finish_waiters();
}

// positions runs parallel to events, and a lag's next_index is the index of the event after the
// gap. Events 10 and 11, five missed, then event 17 give positions {10, 11, 17} and the lag {12,
// 5, 2}. With no event after the gap, next_index equals the number of events, which write() checks
// for.
void HistoryWriter::take(Taken& t) {
  t.events.clear();
  t.positions.clear();
  t.lags.clear();
  t.closed = false;
  while (t.events.size() < options_.max_batch) {
    const std::uint64_t before = rx_.next();
    std::uint64_t missed = 0;
    switch (rx_.try_recv(t.events, options_.max_batch - t.events.size(), missed)) {
      case broadcast::RecvStatus::Items:
        for (std::uint64_t p = before; p < rx_.next(); ++p) t.positions.push_back(p);
        continue;
      case broadcast::RecvStatus::Lagged: {
        t.lags.push_back(Lag{before, missed, t.events.size()});
        metrics_.events_missed.inc(missed);
        BW_WARN(log::kHistory, "history writer fell behind the broadcast buffer; events lost",
                log::uinteger("missed", missed), log::uinteger("first_seq", seq_of(before)));
        continue;
      }
      case broadcast::RecvStatus::Empty:
        return;
      case broadcast::RecvStatus::Closed:
        // Events received earlier in this call stay in the batch; run() writes them before it
        // ends.
        t.closed = true;
        return;
    }
  }
}

void HistoryWriter::write(Taken& t, std::uint64_t first_position) {
  {
    std::lock_guard lock(recorded_mu_);
    // Moved to a list of this thread's own, so the lock is not held during the disk write. The
    // holes stay there until an append succeeds.
    recorded_holes_.insert(recorded_holes_.end(), recorded_incoming_.begin(), recorded_incoming_.end());
    recorded_incoming_.clear();
  }
  // The event before this batch: stored, or inside a hole already.
  const std::optional<redis::StreamId> id_before = last_stream_id_;

  // The times around each gap: the event before it and the one after it.
  for (const Lag& lag : t.lags) {
    const PublishedEvent* prev = lag.next_index > 0 ? t.events[lag.next_index - 1].get() : nullptr;
    const PublishedEvent* next = lag.next_index < t.events.size() ? t.events[lag.next_index].get() : nullptr;
    // Only a gap at the front of the batch falls back to the previous batch's time. If that was
    // 300 and the next event is at 500, the hole spans 300 to 500; with no event after it, it ends
    // where it begins.
    std::optional<std::int64_t> before = prev ? std::optional(prev->event().time_us) : last_time_us_, after;
    if (next) after = next->event().time_us;
    Hole hole{seq_of(lag.first_position), lag.missed, 0, 0};
    hole.from_time_us = before.value_or(after.value_or(0));
    hole.to_time_us = after.value_or(hole.from_time_us);
    // Keyed by stream IDs: the hole starts right after the event before it.
    if (const std::optional<redis::StreamId> prev_id = prev ? prev->stream_id() : id_before) {
      const redis::StreamId from = prev_id->next();
      hole.first_seq = from.n;
      hole.from_time_us = from.time_us;
    } else if (next && next->stream_id()) {
      // A broadcast position means nothing among stream IDs, so with no earlier ID the hole starts
      // at the lowest number of its time.
      hole.first_seq = 0;
    }
    add_hole(hole, lag.first_position, lag.first_position + lag.missed);
  }

  thread_local std::vector<EventRecord> records;
  records.clear();
  std::optional<std::int64_t> min_time, max_time;
  for (std::size_t i = 0; i < t.events.size(); ++i) {
    const PublishedEvent& ev = *t.events[i];
    const std::int64_t time = ev.event().time_us;
    const std::optional<redis::StreamId>& id = ev.stream_id();
    min_time = std::min(time, min_time.value_or(time));
    max_time = std::max(time, max_time.value_or(time));
    // The record only views the text and json ends with this iteration, so the result must refer
    // to text that lives until append() returns.
    auto json = payload_(ev);
    if (!json) {
      add_hole(id ? Hole{id->n, 1, id->time_us, id->time_us} : Hole{seq_of(t.positions[i]), 1, time, time},
               t.positions[i], t.positions[i] + 1);
      metrics_.errors.inc();
      report_error("history could not encode an event; it is recorded as lost", json.error().message());
      continue;
    }
    records.push_back(id ? EventRecord{id->time_us, id->n, *json} : EventRecord{time, seq_of(t.positions[i]), *json});
  }
  if (max_time) {
    // Updated before the append and kept even if it fails, because the events then lie inside a
    // hole. The failure path therefore uses id_before, saved above.
    last_time_us_ = t.events.back()->event().time_us;
    last_stream_id_ = t.events.back()->stream_id();
  }

  const std::uint64_t end = rx_.next();
  // A wake-up that brought neither events nor holes costs no synced write.
  if (!records.empty() || !pending_holes_.empty() || !recorded_holes_.empty()) {
    thread_local std::vector<Hole> holes;
    holes.clear();
    for (const PendingHole& p : pending_holes_) holes.push_back(p.hole);
    holes.insert(holes.end(), recorded_holes_.begin(), recorded_holes_.end());
    const Status status = store_.append(records, holes);
    metrics_.available.set(store_.accepting_writes() ? 1 : 0);
    if (status.ok() && paused_) {
      paused_ = false;
      pause_metrics().paused.set(0);
      BW_INFO(log::kHistory, "history writing resumed", log::display("path", store_.path()),
              log::uinteger("free_bytes", store_.free_bytes(store_.path()).value_or(0)));
    } else if (paused(status) && !paused_) {
      paused_ = true;
      const PauseMetrics& pm = pause_metrics();
      pm.pauses.inc();
      pm.paused.set(1);
      BW_WARN(log::kHistory, "history writing paused; free space is below the floor",
              log::display("path", store_.path()), log::uinteger("free_bytes", free_bytes_of(status)),
              log::uinteger("min_free_bytes", store_.options().min_free_bytes));
    }
    if (status.ok()) {
      // The holes are forgotten only now that the batch is on disk; after a failure the earlier
      // ones are sent again with the next append.
      pending_holes_.clear();
      recorded_holes_.clear();
      metrics_.events_written.inc(records.size());
      if (max_time && *max_time > metrics_.newest_time_us.get()) metrics_.newest_time_us.set(*max_time);
      if (metrics_.oldest_time_us.get() == 0) metrics_.oldest_time_us.set(store_.oldest_time_us().value_or(0));
    } else {
      // A pause is not an error: it was logged and counted above.
      if (!paused(status)) {
        metrics_.errors.inc();
        report_error("history write failed; the batch is dropped and recorded as lost", status.message());
      }
      // The whole batch is one gap now, covering the gaps it meant to record.
      std::erase_if(pending_holes_, [&](const PendingHole& h) { return h.first_position >= first_position; });
      const std::int64_t from = min_time.value_or(last_time_us_.value_or(0));
      // Counts positions, so missed and unencodable events are included: first position 10 and end
      // 18 give 8. If only holes were being written the count is 0, and add_hole() ignores it.
      Hole lost{seq_of(first_position), end - first_position, from, max_time.value_or(from)};
      // Keyed by stream IDs: from right after the event before the batch.
      const std::optional<redis::StreamId> first_id =
          id_before ? std::optional(id_before->next()) : t.events.empty() ? std::nullopt : t.events.front()->stream_id();
      if (first_id) {
        lost.first_seq = first_id->n;
        lost.from_time_us = first_id->time_us;
      }
      add_hole(lost, first_position, end);
    }
  }
  // Drop the events before waking anyone: the batch holds shared payloads.
  t.events.clear();
  records.clear();
  advance(end);
}

// Joins a hole to the newest pending one when their positions touch, keeping the earlier
// first_seq: 100 to 150 followed by 150 to 180 becomes one hole of 80. A count of 0 means nothing
// was lost here, so holes of unknown size must go through record_hole(), which keeps them as
// given.
void HistoryWriter::add_hole(Hole h, std::uint64_t first_position, std::uint64_t end_position) {
  if (h.count == 0) return;
  if (!pending_holes_.empty()) {
    PendingHole& last = pending_holes_.back();
    if (last.end_position == first_position) {
      last.hole.count += h.count;
      last.hole.from_time_us = std::min(last.hole.from_time_us, h.from_time_us);
      last.hole.to_time_us = std::max(last.hole.to_time_us, h.to_time_us);
      last.end_position = end_position;
      return;
    }
  }
  pending_holes_.push_back(PendingHole{h, first_position, end_position});
}

// Only queues the hole; the writer's thread stores it in its next round, so it is not on disk when
// this returns.
void HistoryWriter::record_hole(const Hole& hole) {
  {
    std::lock_guard lock(recorded_mu_);
    recorded_incoming_.push_back(hole);
  }
  asio::post(io_, [] {});  // wakes the thread if it waits
}

void HistoryWriter::housekeeping(bool retain) {
  if (Status s = retain ? store_.enforce_retention(now_us()) : Status(); !s.ok()) {
    metrics_.errors.inc();
    // Its own rate limit: the writer's thread keeps the other one.
    const auto now = std::chrono::steady_clock::now();
    if (!last_retention_error_log_ || now - *last_retention_error_log_ >= options_.error_log_interval) {
      BW_ERROR(log::kHistory, "history retention failed", log::display("error", s.message()),
               log::uinteger("suppressed", suppressed_retention_errors_));
      suppressed_retention_errors_ = 0;
      last_retention_error_log_ = now;
    } else {
      ++suppressed_retention_errors_;
    }
  }
  // The writer raises the newest time as it writes; these are what
  // retention changes (and the figures of a store opened with data in it).
  const auto oldest = store_.oldest_time_us();
  metrics_.oldest_time_us.set(oldest.value_or(0));
  if (!oldest) metrics_.newest_time_us.set(0);
  else if (metrics_.newest_time_us.get() == 0) metrics_.newest_time_us.set(store_.newest_time_us().value_or(0));
  metrics_.size_bytes.set(static_cast<std::int64_t>(store_.approximate_bytes()));
}

// Uses no lock, so it belongs to the writer's thread. With an interval of 10 s, errors at 0, 3, 7
// and 12 s log at 0 and at 12, the latter with 2 suppressed.
void HistoryWriter::report_error(std::string_view message, const std::string& error) {
  const auto now = std::chrono::steady_clock::now();
  if (last_error_log_ && now - *last_error_log_ < options_.error_log_interval) {
    ++suppressed_errors_;
    return;
  }
  BW_ERROR(log::kHistory, message, log::display("error", error), log::uinteger("suppressed", suppressed_errors_));
  suppressed_errors_ = 0;
  last_error_log_ = now;
}

void HistoryWriter::advance(std::uint64_t position) {
  // Stored before wait_mu_ is taken: a caller of when_written_through() either sees the new
  // position or has its callback in the list before it is searched below.
  written_through_.store(position, std::memory_order_release);
  std::vector<WrittenCallback> ready;
  {
    std::lock_guard lock(wait_mu_);
    // Callbacks still waiting go to the front. At position 50, those for 40 and 50 are taken out
    // and the one for 60 stays; their order is not kept.
    auto it = std::partition(callbacks_.begin(), callbacks_.end(),
                             [&](const auto& c) { return c.first > position; });
    for (auto i = it; i != callbacks_.end(); ++i) ready.push_back(std::move(i->second));
    callbacks_.erase(it, callbacks_.end());
  }
  wait_cv_.notify_all();
  // Run without the lock, so a callback may register another; a slow one holds up the writer.
  for (auto& fn : ready) fn(true);
}

void HistoryWriter::finish_waiters() {
  std::vector<std::pair<std::uint64_t, WrittenCallback>> left;
  {
    std::lock_guard lock(wait_mu_);
    // Set in the same locked section that empties the list, so a later registration is answered at
    // once rather than stored and never called.
    finished_ = true;
    left.swap(callbacks_);
  }
  wait_cv_.notify_all();
  for (auto& [position, fn] : left) fn(written_through() >= position);
}

// False after a timeout, or when the writer ended before reaching the position.
bool HistoryWriter::wait_written_through(std::uint64_t position, std::chrono::milliseconds timeout) {
  std::unique_lock lock(wait_mu_);
  wait_cv_.wait_for(lock, timeout, [&] { return written_through() >= position || finished_; });
  return written_through() >= position;
}

// Calls fn once: at once on the caller's thread if the position is reached or the writer has
// ended, otherwise later on the writer's thread.
void HistoryWriter::when_written_through(std::uint64_t position, WrittenCallback fn) {
  {
    std::lock_guard lock(wait_mu_);
    if (written_through() < position && !finished_) {
      callbacks_.emplace_back(position, std::move(fn));
      return;
    }
  }
  fn(written_through() >= position);
}

}  // namespace brinewick::history

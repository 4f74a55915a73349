// What a replay of stored events offers a connection, and all the connected
// phase knows of it: the history implements it (server/history/replay.h),
// the supervisor hands it over, and the WebSocket rooms never link the store.
//
// Thread safety: open(), ReplaySession::next() and a session's destruction
// may happen on any thread; an implementation answers on the executor the
// request names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/redis/stream_id.h"
#include "core/status.h"
#include "server/delivery/live_options.h"
#include "server/event/wire_form.h"
#include "server/metrics/metrics.h"

namespace brinewick::delivery {

// A batch of replayed events, as the WebSocket messages that carry them.
struct ReplayBatch {
  std::vector<WireForm> messages;
  // Every stored event before the bound has been read: the live stream can
  // take over at the bound.
  bool finished = false;
  Status error;  // reading the store failed; the replay is over
};

// One connection's replay. Dropping it cancels the work under way.
class ReplaySession {
 public:
  using Done = std::function<void(ReplayBatch)>;

  virtual ~ReplaySession() = default;

  // Reads the next batch: stored events before channel position `until`
  // (with stream keys: stored events up to and including ID `bound`, the
  // newest event sent before `until`) that `settings` accept, encoded for
  // `compress`. `done` runs on `ex`, unless the session is dropped first.
  // REQUIRES: the previous batch has been handed over; `until` and `bound`
  // never decrease; `done` does not own the source, nor anything that does
  // (it may be let go of on the source's own thread, which cannot end it).
  virtual void next(std::uint64_t until, std::optional<redis::StreamId> bound,
                    std::shared_ptr<const LiveSettings> settings, bool compress, boost::asio::any_io_executor ex,
                    Done done) = 0;
  void next(std::uint64_t until, std::shared_ptr<const LiveSettings> settings, bool compress,
            boost::asio::any_io_executor ex, Done done) {
    next(until, std::nullopt, std::move(settings), compress, std::move(ex), std::move(done));
  }
};

class ReplaySource {
 public:
  virtual ~ReplaySource() = default;
  ReplaySource(const ReplaySource&) = delete;
  ReplaySource& operator=(const ReplaySource&) = delete;

  // A replay from the first stored event with time_us >= cursor_us.
  virtual std::shared_ptr<ReplaySession> open(std::int64_t cursor_us) = 0;

  // The history is keyed by Redis stream IDs; first_bound is the bound of a
  // connection that starts before any event was sent.
  bool stream_keys() const { return stream_keys_; }
  const redis::StreamId& first_bound() const { return first_bound_; }

  // Counts for the metrics page.
  metrics::Gauge& replaying() const { return replaying_; }
  metrics::Counter& events_sent() const { return events_sent_; }

 protected:
  ReplaySource(bool stream_keys, redis::StreamId first_bound, metrics::Gauge& replaying,
               metrics::Counter& events_sent)
      : stream_keys_(stream_keys), first_bound_(first_bound), replaying_(replaying), events_sent_(events_sent) {}

 private:
  const bool stream_keys_;
  const redis::StreamId first_bound_;
  metrics::Gauge& replaying_;
  metrics::Counter& events_sent_;
};

}  // namespace brinewick::delivery

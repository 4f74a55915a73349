// Gives the entries of the shared event stream their IDs, "<time_us>-<n>",
// so that they strictly increase even when the clock does not.
//
// A publisher stamps each message it turns into events (a relay message for
// the translator, one event for the replay tool): the stamp is the time_us
// its events carry, and each event then takes the next ID of that time. A
// clock at or behind the newest ID is held at the newest ID's time (the
// events take n+1, n+2, ...); a stamp that had to move the time forward to
// do so is a clamp, counted once per message that got an ID from it.
//
// Used from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/redis/stream_id.h"

namespace brinewick::redis {

class IdAllocator {
 public:
  using Clock = std::function<std::int64_t()>;  // microseconds since 1970

  // The system clock.
  IdAllocator();
  explicit IdAllocator(Clock clock) : clock_(std::move(clock)) {}

  // Carries on after this ID: the stream's newest entry when a publisher
  // takes over the stream, nothing for an empty one.
  void resume_after(std::optional<StreamId> newest);

  // Stamps the next message with the clock's time (stamp()) or a time of
  // the caller's (stamp_at()), and returns the time_us its events carry:
  // never below the newest ID's time.
  std::int64_t stamp() { return stamp_at(clock_()); }
  std::int64_t stamp_at(std::int64_t time_us);

  // The ID of the next event of the message last stamped.
  StreamId next();

  std::optional<StreamId> newest() const { return newest_; }
  // Messages whose IDs had their time moved forward to the newest ID's.
  std::uint64_t clamps() const { return clamps_; }

 private:
  Clock clock_;
  std::optional<StreamId> newest_;
  std::int64_t stamped_ = 0;
  bool clamped_ = false;  // the current stamp moved the time; not counted yet
  std::uint64_t clamps_ = 0;
};

}  // namespace brinewick::redis

/*
 * Turns clock times into increasing stream IDs. stamp_at() fixes the time that the following
 * next() calls number, so a stamp must come after resume_after() and before next().
 */
#include "core/redis/id_allocator.h"

#include <chrono>

namespace brinewick::redis {

IdAllocator::IdAllocator()
    : IdAllocator([] {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
      }) {}

void IdAllocator::resume_after(std::optional<StreamId> newest) {
  newest_ = newest;
  clamped_ = false;
}

// With newest 100-3, time 90 gives 100 and a clamp, time 100 gives 100 without one.
std::int64_t IdAllocator::stamp_at(std::int64_t time_us) {
  clamped_ = newest_ && time_us < newest_->time_us;
  stamped_ = newest_ && time_us <= newest_->time_us ? newest_->time_us : time_us;
  return stamped_;
}

StreamId IdAllocator::next() {
  if (clamped_) {
    ++clamps_;
    clamped_ = false;
  }
  // n never reaches its limit: that would take 2^64 events in one microsecond.
  newest_ = newest_ && newest_->time_us == stamped_ ? StreamId{stamped_, newest_->n + 1} : StreamId{stamped_, 0};
  return *newest_;
}

}  // namespace brinewick::redis

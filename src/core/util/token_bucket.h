// A token bucket: pacing a sender to a rate, letting events out in batches,
// or holding a peer to a rate with room for a burst.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace brinewick::util {

// Tokens arrive at `rate` per second, up to 50 ms worth, and each event
// spends one. Events go out in batches of about a millisecond's worth, so high
// rates cost few wake-ups and the average stays exact. A rate of 0 or less
// does not pace at all.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TokenBucket(double rate, Clock::time_point now = Clock::now())
      : rate_(rate), burst_(std::max(1.0, rate * 0.05)), last_(now) {}

  // A limit rather than a pace: starts full with `burst` tokens and refills
  // at `rate` per second up to `burst` again.
  TokenBucket(double rate, double burst, Clock::time_point now)
      : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}

  // Spends `n` tokens if that many have arrived by `now`; otherwise spends
  // nothing and returns false. A rate of 0 or less allows everything.
  bool try_spend(double n, Clock::time_point now) {
    if (rate_ <= 0) return true;
    if (now > last_) {
      tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
      last_ = now;
    }
    if (tokens_ < n) return false;
    tokens_ -= n;
    return true;
  }

  // Starts over with a single token, as a new connection does.
  void restart(Clock::time_point now = Clock::now()) {
    tokens_ = 1;
    last_ = now;
  }

  // Without waiting: how many events may go out at `now` (at most max), or 0
  // when a batch's worth of tokens has not arrived yet.
  std::uint64_t try_take(std::uint64_t max, Clock::time_point now) {
    if (rate_ <= 0) return max;
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
    last_ = now;
    if (tokens_ < batch()) return 0;
    const auto n = std::min<std::uint64_t>(max, static_cast<std::uint64_t>(tokens_));
    tokens_ -= static_cast<double>(n);
    return n;
  }

  // Seconds until try_take can let a batch out.
  double seconds_to_next_batch() const { return rate_ <= 0 ? 0.0 : std::max(0.0, (batch() - tokens_) / rate_); }

  // How many events may go out now (at least 1, at most max), sleeping until
  // then in naps of at most max_nap seconds; 0 once should_stop() says so.
  template <class ShouldStop>
  std::uint64_t take(std::uint64_t max, ShouldStop&& should_stop, double max_nap) {
    if (max == 0) return 0;
    // Bounded so that a clock that never advances cannot hold the caller.
    for (int naps = 0; naps < 1'000'000; ++naps) {
      if (const std::uint64_t n = try_take(max, Clock::now())) return n;
      if (should_stop()) return 0;
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(max_nap, seconds_to_next_batch())));
    }
    return 0;
  }

 private:
  double batch() const { return std::clamp(rate_ / 1000, 1.0, burst_); }

  double rate_;
  double burst_;
  double tokens_ = 1;
  Clock::time_point last_;
};

}  // namespace brinewick::util

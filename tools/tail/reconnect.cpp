/*
 * Hands out waits that double up to a cap, each shortened by at most a quarter.
 */
#include "reconnect.h"

#include <algorithm>

namespace brinewick::tail {

std::chrono::milliseconds Backoff::next(double spread) {
  const auto step = step_;
  step_ = std::min(step_ * 2, kMost);
  // A step of 1000 with spread 1 gives 750 ms; step_ itself stays uncut.
  const double cut = 0.25 * std::clamp(spread, 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(step.count()) * (1.0 - cut)));
}

}  // namespace brinewick::tail

// When brinewick-tail --reconnect tries again after a dropped subscription.
#pragma once

#include <chrono>

namespace brinewick::tail {

// The waits before the attempts that follow a drop: the first is 0.5 s, each
// later one twice the one before, up to 10 s. reset() starts over; the tail
// calls it after a connection that delivered events.
class Backoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{500};
  static constexpr std::chrono::milliseconds kMost{10'000};

  // The wait before the next attempt. spread, from 0 to 1 (a random draw),
  // takes up to a quarter off the step, so that the many subscribers one
  // server's end drops do not all come back in the same instant.
  std::chrono::milliseconds next(double spread);
  void reset() { step_ = kFirst; }

 private:
  std::chrono::milliseconds step_ = kFirst;
};

// Whether an answer to the upgrade other than 101 may be worth another
// attempt: a 5xx says the server (or a proxy before it) cannot serve now;
// anything else (a 4xx above all) says the request itself is refused, and
// asking again would bring the same answer.
inline bool refusal_may_pass(int status) { return status >= 500 && status <= 599; }

}  // namespace brinewick::tail

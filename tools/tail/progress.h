// What brinewick-tail says while a subscription started from a cursor
// catches up with the live stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brinewick::tail {

// The value of the top-level "time_us" key of an event's JSON text; nullopt
// when the text is not an object or has no such integer. The server writes
// the key second, so the scan usually stops within the first few dozen bytes;
// keys before it are skipped without being decoded.
std::optional<std::int64_t> find_time_us(std::string_view event_json);

// A lag for people: "45s", "3m12s", "2h05m", "3d04h".
std::string format_lag(std::int64_t us);

// A count with a comma between groups of three digits: "183,402".
std::string format_count(std::uint64_t n);

// The catching-up line and the one "live" line. Times are passed in, so the
// caller decides how often tick() runs (about four times a second) and the
// decisions can be checked without waiting.
class CatchUp {
 public:
  using Clock = std::chrono::steady_clock;

  // Below this lag the stream counts as live.
  static constexpr std::int64_t kLiveLagUs = 2'000'000;
  // A replay sends stored events as fast as the subscriber takes them, so a
  // pause this long means there is nothing older left to send: the stream
  // is live, only quiet (or, before any event, empty).
  static constexpr std::chrono::seconds kQuietFor{3};
  // How often a plain (not redrawn) line is written.
  static constexpr std::chrono::seconds kPlainEvery{5};

  // redraw: standard error is a terminal, so the line is redrawn in place.
  CatchUp(bool redraw, Clock::time_point start);

  // The text to write on standard error now (often nothing). events: all
  // events received so far; last_time_us: the time_us of the latest one that
  // had one; now_us: the wall clock in microseconds since 1970.
  std::string tick(Clock::time_point now, std::int64_t now_us, std::uint64_t events,
                   std::optional<std::int64_t> last_time_us);

  // Text that takes the redrawn line off the screen (empty when none is
  // shown), for whatever is written next on standard error.
  std::string clear();

  bool live() const { return live_; }
  bool redraw() const { return redraw_; }

 private:
  bool redraw_;
  bool live_ = false;
  bool shown_ = false;  // a redrawn line is on the screen
  std::optional<Clock::time_point> last_plain_;
  Clock::time_point start_;
  std::uint64_t events_at_last_tick_ = 0;
  Clock::time_point last_event_at_;  // of the latest tick that saw new events, or the start
  std::optional<std::int64_t> lag_us_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;  // the last second or so of ticks
};

}  // namespace brinewick::tail

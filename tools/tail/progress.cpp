#include "progress.h"

#include <fmt/format.h>

#include <charconv>

namespace brinewick::tail {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// From just after an opening quote to just after its closing quote; false
// when the text ends first.
bool skip_string(std::string_view s, std::size_t& i) {
  while (i < s.size()) {
    const char c = s[i++];
    if (c == '\\') ++i;  // the escaped character cannot end the string
    else if (c == '"') return true;
  }
  return false;
}

// From the start of a value to the comma or closing brace after it, at the
// object's own level; false when the text ends first or is not well formed
// enough to tell.
bool skip_value(std::string_view s, std::size_t& i) {
  int depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      ++i;
      if (!skip_string(s, i)) return false;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return c == '}';
      --depth;
    } else if (c == ',' && depth == 0) {
      return true;
    }
    ++i;
  }
  return false;
}

}  // namespace

std::optional<std::int64_t> find_time_us(std::string_view s) {
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < s.size() && is_space(s[i])) ++i;
  };
  skip_space();
  if (i == s.size() || s[i] != '{') return std::nullopt;
  ++i;
  // Each round consumes one key and its value, so the loop ends with the text.
  while (true) {
    skip_space();
    if (i == s.size() || s[i] != '"') return std::nullopt;
    const std::size_t key_start = ++i;
    if (!skip_string(s, i)) return std::nullopt;
    const std::string_view key = s.substr(key_start, i - 1 - key_start);
    skip_space();
    if (i == s.size() || s[i] != ':') return std::nullopt;
    ++i;
    skip_space();
    if (key == "time_us") {
      std::int64_t v = 0;
      const auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
      if (ec != std::errc{}) return std::nullopt;
      i = static_cast<std::size_t>(end - s.data());
      skip_space();
      // 1.5 or 1e6 stop the number early: not a time_us.
      if (i == s.size() || (s[i] != ',' && s[i] != '}')) return std::nullopt;
      return v;
    }
    if (!skip_value(s, i) || s[i] == '}') return std::nullopt;
    ++i;  // the comma
  }
}

std::string format_lag(std::int64_t us) {
  const std::int64_t s = us < 0 ? 0 : us / 1'000'000;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  if (s < 86'400) return fmt::format("{}h{:02}m", s / 3600, s / 60 % 60);
  return fmt::format("{}d{:02}h", s / 86'400, s / 3600 % 24);
}

std::string format_count(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

CatchUp::CatchUp(bool redraw, Clock::time_point start) : redraw_(redraw), start_(start), last_event_at_(start) {
  samples_.emplace_back(start, 0);
}

std::string CatchUp::tick(Clock::time_point now, std::int64_t now_us, std::uint64_t events,
                          std::optional<std::int64_t> last_time_us) {
  if (live_) return {};
  // The lag of the newest event, measured when it is new: a quiet moment on
  // a live stream does not make it look behind.
  if (events != events_at_last_tick_) {
    if (last_time_us) lag_us_ = now_us - *last_time_us;
    last_event_at_ = now;
  }
  events_at_last_tick_ = events;

  samples_.emplace_back(now, events);
  while (samples_.size() > 2 && samples_[1].first <= now - std::chrono::seconds(1)) samples_.pop_front();
  const auto& [then, events_then] = samples_.front();
  const double secs = std::chrono::duration<double>(now - then).count();
  const auto rate = secs > 0 ? static_cast<std::uint64_t>(static_cast<double>(events - events_then) / secs + 0.5) : 0;

  if ((lag_us_ && *lag_us_ < kLiveLagUs) || now - last_event_at_ >= kQuietFor) {
    live_ = true;
    return clear() + "brinewick-tail: live\n";
  }
  if (!lag_us_) return {};
  const std::string line =
      fmt::format("brinewick-tail: catching up: {} behind, {} events/s", format_lag(*lag_us_), format_count(rate));
  if (redraw_) {
    shown_ = true;
    return "\r\x1b[K" + line;
  }
  if (now - last_plain_.value_or(start_) < kPlainEvery) return {};
  last_plain_ = now;
  return line + "\n";
}

std::string CatchUp::clear() {
  if (!shown_) return {};
  shown_ = false;
  return "\r\x1b[K";
}

}  // namespace brinewick::tail

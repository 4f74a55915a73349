// The ID of one entry of the shared event stream: "<time_us>-<n>", the
// event's time_us and a counter for events of equal time_us. Redis orders
// stream IDs by (first part, second part), so the stream's order is the
// order of (time_us, n), which is also the history's key order.
#pragma once

#include <charconv>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brinewick::redis {

struct StreamId {
  std::int64_t time_us = 0;
  std::uint64_t n = 0;

  auto operator<=>(const StreamId&) const = default;

  std::string text() const { return std::to_string(time_us) + "-" + std::to_string(n); }

  // The ID right after this one in stream order (the smallest ID greater
  // than it), for exclusive ranges.
  StreamId next() const {
    if (n == UINT64_MAX) return StreamId{time_us + 1, 0};
    return StreamId{time_us, n + 1};
  }
};

// Parses "<time>-<n>"; a bare "<time>" is not taken (every entry written by
// the translator has both parts). Negative times are not stream IDs.
inline std::optional<StreamId> parse_stream_id(std::string_view s) {
  const auto dash = s.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == s.size()) return std::nullopt;
  StreamId id;
  std::uint64_t t = 0;
  auto [p1, e1] = std::from_chars(s.data(), s.data() + dash, t);
  if (e1 != std::errc() || p1 != s.data() + dash || t > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  auto [p2, e2] = std::from_chars(s.data() + dash + 1, s.data() + s.size(), id.n);
  if (e2 != std::errc() || p2 != s.data() + s.size()) return std::nullopt;
  id.time_us = static_cast<std::int64_t>(t);
  return id;
}

// The entry's fields, as written by the translator.
inline constexpr std::string_view kEventField = "event";  // the event's JSON, exactly a link frame's body
inline constexpr std::string_view kSeqField = "seq";      // the relay sequence number the event came from

}  // namespace brinewick::redis

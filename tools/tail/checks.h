// What brinewick-tail asked the server for, held against what it gets, so
// that a server which ignores part of the request (a cursor, an options
// message, requireHello, a collection prefix) is said to do so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brinewick::tail {

// A subscriber's filter as the server is asked to apply it: collections
// (exact NSIDs, or prefixes ending in ".*"), DIDs, and the largest event
// JSON in bytes (0: no limit). Empty lists restrict nothing.
struct Wanted {
  std::vector<std::string> collections;
  std::vector<std::string> dids;
  std::uint64_t max_size = 0;

  bool restricts() const { return !collections.empty() || !dids.empty() || max_size > 0; }
  // The first entry that is a prefix, or nullopt.
  std::optional<std::string> prefix() const;
};

// A list as the server reads it: each value split at commas, pieces trimmed
// of spaces and tabs, empty pieces dropped.
std::vector<std::string> split_list(const std::vector<std::string>& values);

// The parts of an event that the filter looks at.
struct EventFacts {
  std::string kind;                       // "commit", "identity", "account"
  std::string did;
  std::optional<std::string> collection;  // of a commit's body
  std::size_t size = 0;                   // of the JSON text
};

// Which part of a filter leaves an event out, and a few words on the event.
struct Exclusion {
  enum class By { collection, did, size } by;
  std::string what;  // e.g. "an identity event", "a commit of app.bsky.graph.follow"
};

// Why the filter would not pass the event, or nullopt when it would.
std::optional<Exclusion> excluded_by(const Wanted& wanted, const EventFacts& event);

// A time_us as UTC, to the second: "2023-11-14T22:13:20Z".
std::string format_utc(std::int64_t time_us);

// The cursor notice, or empty when there is nothing to say: the cursor lay
// more than kCursorMarginUs in the past when the run started, and the first
// event came more than that margin after it.
inline constexpr std::int64_t kCursorMarginUs = 10'000'000;
std::string cursor_notice(std::int64_t cursor_us, std::int64_t start_us, std::int64_t first_event_us);

}  // namespace brinewick::tail

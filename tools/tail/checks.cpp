/*
 * Tests events against a subscriber's filter and words the messages about what does not fit.
 * split_list flattens comma-separated values into one list; excluded_by checks collection, then
 * DID, then size, and returns only the first mismatch. cursor_notice uses format_utc for its text.
 * Nothing here keeps state between calls.
 */
#include "checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "progress.h"

namespace brinewick::tail {

std::optional<std::string> Wanted::prefix() const {
  for (const auto& c : collections)
    if (c.ends_with(".*")) return c;
  return std::nullopt;
}

std::vector<std::string> split_list(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    std::string_view rest = value;
    while (true) {
      const auto comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
      // Repeats are dropped too, keeping first-seen order: "a, b" and "b,,c" give a, b, c.
      if (!piece.empty() && std::find(out.begin(), out.end(), piece) == out.end()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

namespace {

bool collection_wanted(const std::vector<std::string>& wanted, std::string_view collection) {
  return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
    // Only the star is cut, so the dot must match: "app.bsky.*" passes app.bsky.graph.follow but
    // not app.bskyx.post.
    if (w.ends_with(".*")) return collection.starts_with(std::string_view(w).substr(0, w.size() - 1));
    return w == collection;
  });
}

}  // namespace

std::optional<Exclusion> excluded_by(const Wanted& wanted, const EventFacts& e) {
  if (!wanted.collections.empty()) {
    // Once collections are listed, events of other kinds fail here, whatever their DID or size.
    if (e.kind != "commit") return Exclusion{Exclusion::By::collection, fmt::format("an {} event", e.kind)};
    if (!e.collection) return Exclusion{Exclusion::By::collection, "a commit without a body"};
    if (!collection_wanted(wanted.collections, *e.collection))
      return Exclusion{Exclusion::By::collection, "a commit of " + *e.collection};
  }
  if (!wanted.dids.empty() && std::find(wanted.dids.begin(), wanted.dids.end(), e.did) == wanted.dids.end())
    return Exclusion{Exclusion::By::did, "an event of " + e.did};
  if (wanted.max_size > 0 && e.size > wanted.max_size)
    return Exclusion{Exclusion::By::size, fmt::format("an event of {} bytes", e.size)};
  return std::nullopt;
}

std::string format_utc(std::int64_t time_us) {
  // Division truncates toward zero, so a negative time with a fraction needs one second less: -1
  // gives second -1, which is 1969-12-31T23:59:59Z.
  const std::time_t secs = static_cast<std::time_t>(time_us / 1'000'000 - (time_us % 1'000'000 < 0 ? 1 : 0));
  std::tm tm{};
  if (::gmtime_r(&secs, &tm) == nullptr) return std::to_string(time_us);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string cursor_notice(std::int64_t cursor_us, std::int64_t start_us, std::int64_t first_event_us) {
  // Both gaps must exceed the margin: with a cursor 60 s before the start, a first event exactly
  // 10 s after the cursor gives no notice.
  if (start_us - cursor_us <= kCursorMarginUs || first_event_us - cursor_us <= kCursorMarginUs) return {};
  return fmt::format(
      "the server sent no events from before {} ({} after the cursor): it may keep no history that far back, or "
      "none at all",
      format_utc(first_event_us), format_lag(first_event_us - cursor_us));
}

}  // namespace brinewick::tail

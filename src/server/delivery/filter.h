// A subscriber's choice of events: wanted collections and wanted DIDs.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "server/event/event.h"

namespace brinewick::delivery {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

struct SubscriberFilter {
  // Both collection sets empty: no restriction.
  StringSet collections;          // exact NSIDs
  StringSet collection_prefixes;  // each ends in "." ("app.bsky.feed." from "app.bsky.feed.*")
  StringSet dids;                 // empty: no restriction
};

// Splits each value at commas, trims Unicode white space from both ends of
// every piece, drops empty pieces and collapses duplicates.
StringSet build_filter_set(const std::vector<std::string>& values);

// The most entries one set may hold, for the query and for options messages
// alike: a connection keeps its filter for as long as it lives, so an
// unbounded list would let one request hold any amount of memory. The
// collection limit counts exact NSIDs and prefixes together.
inline constexpr std::size_t kMaxWantedDids = 10'000;
inline constexpr std::size_t kMaxWantedCollections = 1'000;

// build_filter_set, stopping as soon as the set would hold more than `limit`
// entries; the error ("wantedDids: more than 10000 entries") names `key`.
Result<StringSet> build_filter_set(const std::vector<std::string>& values, std::size_t limit, std::string_view key);

// No set restricts anything: every event passes.
inline bool accepts_every_event(const SubscriberFilter& f) {
  return f.collections.empty() && f.collection_prefixes.empty() && f.dids.empty();
}

// Moves the entries of `collections` that end in ".*" into prefixes (the
// star dropped) and leaves the rest exact. A "*" anywhere else is refused;
// the error is a short text fit for a refusal or a Close frame.
Result<SubscriberFilter> with_collection_prefixes(SubscriberFilter filter);

// Whether the event goes to a subscriber with this filter. Decided by the
// event's kind, not by which bodies it carries.
bool matches(const SubscriberFilter& filter, const Event& event);

}  // namespace brinewick::delivery

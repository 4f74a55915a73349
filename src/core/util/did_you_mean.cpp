/*
 * Finds a likely intended key for one the configuration does not know. unknown_key gathers the
 * report, and did_you_mean first compares spellings within the same table, then looks for the
 * exact key in other tables. Names are joined by dotted throughout, so keys and suggestions read
 * alike.
 */
#include "core/util/did_you_mean.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace brinewick::util {

std::string dotted(std::string_view table, std::string_view key) {
  return table.empty() ? std::string(key) : fmt::format("{}.{}", table, key);
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b; row and
  // column 0 are pure deletions and insertions.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Counts a swap of neighbours as one edit: "prot" to "port" costs 1 here, where two
      // substitutions would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string did_you_mean(std::span<const KnownTable> known, std::string_view table, std::string_view key) {
  std::string best;
  std::size_t best_distance = SIZE_MAX;
  for (const auto& t : known) {
    if (t.path != table) continue;
    for (std::string_view k : t.keys) {
      const std::size_t d = edit_distance(key, k);
      // The limit grows with the known key: under 3 characters no typo is allowed, from 3 to 5
      // one, from 6 two. The strict comparison keeps the earlier key on a tie.
      if (d < best_distance && d <= 2 && d * 3 <= k.size()) {
        best_distance = d;
        best = dotted(table, k);
      }
    }
  }
  if (!best.empty()) return best;
  for (const auto& t : known) {
    for (std::string_view k : t.keys) {
      if (k == key && t.path != table) return dotted(t.path, k);
    }
  }
  return best;
}

UnknownKey unknown_key(std::span<const KnownTable> known, std::string_view table, std::string_view key,
                       std::size_t line, std::size_t column) {
  std::string position = line == 0 ? std::string() : fmt::format("line {} column {}", line, column);
  return UnknownKey{dotted(table, key), std::move(position), did_you_mean(known, table, key)};
}

}  // namespace brinewick::util

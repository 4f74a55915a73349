// Suggestions for unknown configuration keys: a known key a typo away in the
// same table, else the same key under another table.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brinewick::util {

// The keys one table of a configuration file knows; `path` is dotted
// ("server.metrics"), empty for the top level.
struct KnownTable {
  std::string_view path;
  std::vector<std::string_view> keys;
};

// A key the configuration does not know; it changes nothing, but is reported.
struct UnknownKey {
  std::string key;         // dotted: "server.max_subscriber", or a table: "server.metric"
  std::string position;    // "line 3 column 1", or empty for a key without one
  std::string suggestion;  // a known key it may have been meant to be, dotted, or empty
};

// "table.key", or "key" at the top level.
std::string dotted(std::string_view table, std::string_view key);

// Optimal string alignment distance: insertions, deletions, substitutions and
// swaps of neighbours each count one.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The dotted known key that `key`, found in `table`, was probably meant to
// be, or empty.
std::string did_you_mean(std::span<const KnownTable> known, std::string_view table, std::string_view key);

// An UnknownKey for `key` of `table` written at line:column (line 0: no
// position), with its suggestion.
UnknownKey unknown_key(std::span<const KnownTable> known, std::string_view table, std::string_view key,
                       std::size_t line, std::size_t column);

}  // namespace brinewick::util

// The zstd dictionary built into the program, if this build has one.
#pragma once

#include <optional>
#include <span>

namespace brinewick::dict {

// The dictionary's bytes, or nothing in a build made without it. Fixed for the
// life of the process.
std::optional<std::span<const unsigned char>> builtin();

inline bool available() { return builtin().has_value(); }

}  // namespace brinewick::dict

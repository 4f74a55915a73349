// The small file that keeps the last delivered sequence number across
// restarts: one decimal number and a newline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brinewick::translator {

// Makes the state file's directory, with its parents, and checks that a file
// can be written there, so that a directory the translator cannot use is
// found at start rather than after the first events. Throws
// std::runtime_error.
void prepare_state_directory(const std::string& path);

// nullopt when the file does not exist. Throws std::runtime_error when it
// cannot be read or does not hold a sequence number.
std::optional<std::int64_t> load_cursor(const std::string& path);

// Replaces the file atomically: writes "<path>.tmp", syncs it, renames it over
// the old file and syncs the directory. Throws std::runtime_error.
void save_cursor(const std::string& path, std::int64_t seq);

}  // namespace brinewick::translator

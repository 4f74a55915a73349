// Replacing a small file so that a reader, or a crash, finds the old content
// or the new one, never a part of either.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brinewick::util {

// The step that failed and its errno: what is "create <tmp>", "write <tmp>"
// or "rename <tmp> to <path>".
struct ReplaceFileError {
  std::string what;
  int err = 0;
};

// Writes `text` to "<path>.tmp" (beside the file, so the rename stays on one
// file system; a symbolic link there is not followed), syncs it, renames it
// over `path` and syncs the directory so that the rename lasts. On failure
// the temporary file is removed and the old file is left as it was.
std::optional<ReplaceFileError> replace_file(const std::string& path, std::string_view text);

}  // namespace brinewick::util

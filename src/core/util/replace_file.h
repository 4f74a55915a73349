// Replacing a small file so that a reader, or a crash, finds the old content
// or the new one, never a part of either.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"

namespace brinewick::util {

// Writes `text` to "<path>.tmp" (beside the file, so the rename stays on one
// file system; a symbolic link there is not followed), syncs it, renames it
// over `path` and syncs the directory so that the rename lasts. On failure
// the temporary file is removed and the old file is left as it was, and the
// failure (unavailable) says "<step>: <the system's reason>", the step being
// "create <tmp>", "write <tmp>" or "rename <tmp> to <path>".
Status replace_file(const std::string& path, std::string_view text);

}  // namespace brinewick::util

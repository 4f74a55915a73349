// Where a subscription starts: the --cursor value and the file that carries
// the last time_us from one run to the next.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"

namespace brinewick::tail {

// A --cursor value as the time_us to send: either a time_us itself (digits,
// microseconds since 1970) or a time before now_us written as a minus sign,
// a whole number and one unit of s, m, h or d ("-30s", "-5m", "-2h", "-1d").
// The error says what is wrong with the text.
Result<std::int64_t> parse_cursor(std::string_view text, std::int64_t now_us);

// The time_us held in a cursor file, nullopt when there is none yet (the file
// is absent or holds only white space). Anything else in it is an error, so
// that a file given by mistake is neither used nor overwritten.
Result<std::optional<std::int64_t>> read_cursor_file(const std::string& path);

// Replaces the file's content with the time_us and a newline. The text goes
// to a temporary file beside it first and is renamed over it, so the file
// holds either the old value or the new one, never a piece of either.
Result<std::monostate> write_cursor_file(const std::string& path, std::int64_t time_us);

// A request target ("/subscribe?wantedCollections=a&cursor=1") that asks for
// the stored events from time_us on: every cursor parameter of its query is
// taken out (and any empty one), the others stay as they were and in their
// order, and cursor=<time_us> comes last.
std::string with_cursor(std::string_view target, std::int64_t time_us);

}  // namespace brinewick::tail

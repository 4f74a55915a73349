// The two line formats of log events and their timestamps.
#pragma once

#include <array>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "server/logging/log.h"

namespace brinewick::log {

enum class Format { Text, Json };

// Only the exact text "json" selects JSON lines.
Format choose_format(std::string_view configured);

struct EventView {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// RFC 3339 in UTC with six fractional digits: 2025-01-31T12:00:00.123456Z.
// Gives "<unknown time>" when `ts` is null or cannot be formatted.
using TimestampBuffer = std::array<char, 64>;
std::string_view format_timestamp(TimestampBuffer& buf, const std::timespec* ts);

// The wall-clock time; false when it cannot be read.
bool wall_clock(std::timespec& ts);

// Appends one text line (with its newline) to `out`. With `colour`, ANSI
// escape sequences colour the level, dim the timestamp, the target with its
// colon and the "=" signs, and put field names in italics.
void format_text(std::string& out, std::string_view timestamp, const EventView& e, bool colour);

// Appends one JSON object (with its newline) to `out`: timestamp, level,
// fields (message first), target.
void format_json(std::string& out, std::string_view timestamp, const EventView& e);

// Text field values in the text format: double quotes around the text, with
// quotes, backslashes and control characters escaped.
void append_quoted(std::string& out, std::string_view s);

// A JSON string literal; ill-formed UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view s);

}  // namespace brinewick::log

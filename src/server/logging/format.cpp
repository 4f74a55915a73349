/*
 * Turns one log event into one finished line, text or JSON, by appending to a string the caller
 * owns. Sink::emit has the time formatted first, bundles the event into an EventView and passes
 * both to the formatter its settings chose. No state is kept between calls, so threads only need
 * separate output strings and timestamp buffers. A timestamp view may point into its buffer, which
 * must therefore outlive the formatting of the line.
 */
#include "server/logging/format.h"

#include "core/util/json_escape.h"
#include "core/util/quote.h"

#include <cstdio>
#include <iterator>

#include <fmt/format.h>

namespace brinewick::log {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  // Reached only for a value outside the enumerators; the reset sequence then leaves the level
  // uncoloured.
  return kReset;
}

// Appends the value of a field as the text format shows it.
void append_text_value(std::string& out, const Field& f) {
  switch (f.kind) {
    case Field::Kind::Text: append_quoted(out, f.str); return;
    case Field::Kind::Display: out.append(f.str); return;
    case Field::Kind::Bool: out.append(f.b ? "true" : "false"); return;
    case Field::Kind::Int: fmt::format_to(std::back_inserter(out), "{}", f.i); return;
    case Field::Kind::Uint: fmt::format_to(std::back_inserter(out), "{}", f.u); return;
  }
}

// Text and Display differ only in the text format; here both become escaped string literals,
// because a bare word would break the JSON. Booleans and numbers go out unquoted and so keep their
// JSON type.
void append_json_value(std::string& out, const Field& f) {
  switch (f.kind) {
    case Field::Kind::Text:
    case Field::Kind::Display: append_json_string(out, f.str); return;
    case Field::Kind::Bool: out.append(f.b ? "true" : "false"); return;
    case Field::Kind::Int: fmt::format_to(std::back_inserter(out), "{}", f.i); return;
    case Field::Kind::Uint: fmt::format_to(std::back_inserter(out), "{}", f.u); return;
  }
}

}  // namespace

Format choose_format(std::string_view configured) { return configured == "json" ? Format::Json : Format::Text; }

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

bool wall_clock(std::timespec& ts) { return ::clock_gettime(CLOCK_REALTIME, &ts) == 0; }

std::string_view format_timestamp(TimestampBuffer& buf, const std::timespec* ts) {
  constexpr std::string_view kUnknown = "<unknown time>";
  if (ts == nullptr || ts->tv_nsec < 0 || ts->tv_nsec >= 1'000'000'000) return kUnknown;
  std::tm tm{};
  if (::gmtime_r(&ts->tv_sec, &tm) == nullptr) return kUnknown;
  // Widened before the addition, since tm_year is an int counted from 1900 and could overflow near
  // its limit.
  long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < 0 || year > 9999) return kUnknown;
  // Nanoseconds are cut to microseconds, not rounded: 123456789 gives .123456, and 5999 gives
  // .000005.
  int n = std::snprintf(buf.data(), buf.size(), "%04lld-%02d-%02dT%02d:%02d:%02d.%06ldZ", year, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(ts->tv_nsec / 1000));
  // snprintf returns the length it wanted, without the terminator, so a result equal to the buffer
  // size already means truncation.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return kUnknown;
  return std::string_view(buf.data(), static_cast<std::size_t>(n));
}

void format_text(std::string& out, std::string_view timestamp, const EventView& e, bool colour) {
  std::string_view level = level_name(e.level);
  if (colour) {
    out.append(kDim).append(timestamp).append(kReset).push_back(' ');
    // Right-aligns the level in five columns: "INFO" gets one space, "ERROR" none. A level name
    // longer than five characters would wrap the unsigned subtraction to a huge count, so new
    // names must fit.
    out.append(level_colour(e.level)).append(5 - level.size(), ' ').append(level).append(kReset).push_back(' ');
    out.append(kDim).append(e.target).append(":").append(kReset).push_back(' ');
  } else {
    out.append(timestamp).push_back(' ');
    out.append(5 - level.size(), ' ').append(level).push_back(' ');
    out.append(e.target).append(": ");
  }
  out.append(e.message);
  for (const Field& f : e.fields) {
    out.push_back(' ');
    if (colour) {
      out.append(kItalic).append(f.name).append(kReset).append(kDim).append("=").append(kReset);
    } else {
      out.append(f.name).push_back('=');
    }
    append_text_value(out, f);
  }
  out.push_back('\n');
}

void format_json(std::string& out, std::string_view timestamp, const EventView& e) {
  out.append("{\"timestamp\":");
  append_json_string(out, timestamp);
  out.append(",\"level\":\"").append(level_name(e.level)).append("\",\"fields\":{\"message\":");
  append_json_string(out, e.message);
  // The message is already in the object, so each further field can start with a comma without a
  // first-element check.
  for (const Field& f : e.fields) {
    out.push_back(',');
    append_json_string(out, f.name);
    out.push_back(':');
    append_json_value(out, f);
  }
  out.append("},\"target\":");
  append_json_string(out, e.target);
  out.append("}\n");
}

void append_quoted(std::string& out, std::string_view s) { util::append_debug_quoted(out, s); }

void append_json_string(std::string& out, std::string_view s) { util::append_json_string_lossy(out, s); }

}  // namespace brinewick::log

// Filter directives: which events are logged.
//
// A directive list is comma-separated; empty pieces are ignored. Each
// directive is one of
//   level                        fallback for every target
//   target                       every level of events whose target starts with `target`
//   target=level
//   target[span{field=value,...}]=level
//   [span{field=value,...}]=level
// Levels are trace, debug, info, warn, error and off in any letter case, or
// the digits 0 (off) to 5 (trace). Target characters are word characters, ':'
// and '-'. Among the directives without a span part, the one with the longest
// target that is a prefix of the event's target decides, and a level-only
// directive applies when no target matches; events no directive matches are
// not logged. Directives with a span part apply only to events recorded
// inside a matching span; the program records no spans, so such directives
// never enable an event.
#pragma once

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "server/logging/log.h"

namespace brinewick::log {

// Most verbose level that passes; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

inline bool passes(Level level, LevelFilter filter) {
  return filter != LevelFilter::Off && static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(filter);
}

// Accepts the level names in any case and the digits 0-5.
std::optional<LevelFilter> parse_level_filter(std::string_view s);

// A condition on one field of a span. Without a value the field only has to
// be present. Values that read as a boolean or a number are compared as such;
// any other value is a regular expression the whole recorded text must match.
struct FieldMatch {
  struct Regex {
    std::string pattern;
    std::regex re;
  };
  std::string name;
  std::variant<std::monostate, bool, std::int64_t, double, Regex> value;
};

struct Directive {
  std::string target;  // empty: every target
  std::optional<std::string> span;
  std::vector<FieldMatch> fields;
  LevelFilter level = LevelFilter::Trace;

  // True when the directive only applies inside a span.
  bool needs_span() const { return span.has_value() || !fields.empty(); }
};

// Parses one directive (no surrounding whitespace or commas). The error is a
// short sentence describing what is wrong.
Result<Directive> parse_directive(std::string_view text);

// Splits a directive list at the commas between directives (commas inside a
// closed `[...]` belong to the directive), trimming whitespace and dropping
// empty pieces.
std::vector<std::string_view> split_directives(std::string_view list);

class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  // The decision for an event recorded outside any span.
  bool enabled(Level level, std::string_view target) const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  struct Static {
    std::string target;
    LevelFilter level;
  };
  std::vector<Directive> directives_;  // as given
  // Directives without a span part, most specific (longest target) first; a
  // later directive for the same target replaces an earlier one.
  std::vector<Static> statics_;
};

// An invalid directive fails as invalid input: the message says what is
// wrong with it, and the detail "directive" holds its text.

// Strict: any invalid directive rejects the whole list.
Result<Filter> parse_filter_strict(std::string_view list);

// Lenient: invalid directives are skipped; each one is appended to `skipped`.
Filter parse_filter_lenient(std::string_view list, std::vector<Status>& skipped);

// "ignoring `<directive>`: <message>"
std::string ignoring_line(const Status& invalid_directive);

}  // namespace brinewick::log

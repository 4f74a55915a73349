/*
 * Reads a comma-separated list of filter directives and answers whether an event of a given level
 * and target may be logged. The list is cut by split_directives, each piece goes through
 * parse_directive, and the results build a Filter. The strict entry point gives up at the first
 * bad piece, while the lenient one collects the errors and keeps the rest. The Filter constructor
 * reduces the directives without a span part to a table ordered by target length, and enabled()
 * depends on that order. Bad input is reported as a Status, not as an exception.
 */
#include "server/logging/log_filter.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <utility>

namespace brinewick::log {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Bytes from 0x80 up count as word characters, so UTF-8 names pass without being decoded. The cast
// matters because isalnum is undefined for negative char values.
bool is_word(char c) {
  auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 || c == '_' || u >= 0x80;
}

bool is_target_char(char c) { return is_word(c) || c == ':' || c == '-'; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string quote(std::string_view s) { return "`" + std::string(s) + "`"; }

using FieldValue = decltype(FieldMatch::value);

// The regular expression compiler of the standard library reads a
// back-reference number without a bound and overflows on a long one
// (undefined behaviour); such patterns are refused before it sees them.
std::string regex_limits_error(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    std::size_t digits = 0;
    // Counts the digits right after the backslash: \123 has three and passes, \1234 has four and
    // is refused.
    while (i + 1 + digits < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[i + 1 + digits])))
      ++digits;
    if (digits > 3) return "back-reference number too large";
    // Without this skip, the second backslash of an escaped pair would be taken as the start of a
    // new escape, and the digits after it as a back-reference.
    ++i;  // the escaped character
  }
  return {};
}

// Tries the narrowest type first: boolean, signed integer, floating point, then regular
// expression. So 42 becomes an integer, 4.5 a double and 4x a pattern.
Result<FieldValue> parse_field_value(std::string_view name, std::string_view v) {
  if (v == "true") return FieldValue{true};
  if (v == "false") return FieldValue{false};
  {
    std::int64_t i = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), i);
    // The whole text must be consumed, otherwise 4.5 would be accepted as the integer 4. An
    // integer too large for 64 bits fails here as well and falls through to the double.
    if (ec == std::errc() && end == v.data() + v.size()) return FieldValue{i};
  }
  {
    double d = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (ec == std::errc() && end == v.data() + v.size()) return FieldValue{d};
  }
  if (std::string limits = regex_limits_error(v); !limits.empty()) {
    return Status::invalid_input("invalid regular expression " + quote(v) + " for field " + quote(name) + ": " +
                                 limits);
  }
  // The std::regex constructor throws on a malformed pattern. Turning that into a Status lets the
  // lenient parser skip one directive instead of losing the whole list.
  try {
    FieldMatch::Regex r{std::string(v), std::regex(v.begin(), v.end(), std::regex::ECMAScript)};
    return FieldValue{std::move(r)};
  } catch (const std::regex_error& e) {
    return Status::invalid_input("invalid regular expression " + quote(v) + " for field " + quote(name) + ": " +
                                 e.what());
  }
}

// Parses "name{field=value,...}" (the text between the brackets).
Result<bool> parse_span_part(std::string_view inner, Directive& d) {
  // The directive is filled in as parsing goes, so after an error it may hold a name and some
  // fields; parse_directive then returns the error and drops it.
  std::size_t brace = inner.find('{');
  std::string_view name = trim(inner.substr(0, brace));
  if (name.find_first_of("[]}") != std::string_view::npos) {
    return Status::invalid_input("invalid span name " + quote(name));
  }
  if (!name.empty()) d.span = std::string(name);
  if (brace == std::string_view::npos) {
    if (name.empty()) return Status::invalid_input("empty span filter `[]`");
    return true;
  }
  // An opening brace was found, so inner is not empty and back() is valid. This check also ensures
  // two separate braces, which keeps the length below from wrapping: for conn{id=7} it is 10 - 4 -
  // 2 = 4, giving id=7.
  if (inner.back() != '}') return Status::invalid_input("unclosed `{` in span filter");
  std::string_view fields = inner.substr(brace + 1, inner.size() - brace - 2);
  if (fields.find_first_of("{}") != std::string_view::npos) {
    return Status::invalid_input("unexpected brace in span fields " + quote(fields));
  }
  if (trim(fields).empty()) return true;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = fields.find(',', start);
    std::string_view piece = trim(fields.substr(start, comma == std::string_view::npos ? comma : comma - start));
    // A trailing or doubled comma ends up here, so {a,} is an error, whereas empty braces were
    // accepted above.
    if (piece.empty()) return Status::invalid_input("empty field in span filter");
    std::size_t eq = piece.find('=');
    std::string_view fname = trim(piece.substr(0, eq));
    if (fname.empty() || !std::all_of(fname.begin(), fname.end(), [](char c) { return is_word(c) || c == '.'; })) {
      return Status::invalid_input("invalid field name " + quote(fname) + " in span filter");
    }
    FieldMatch m;
    m.name = std::string(fname);
    // A field without = keeps its value unset and carries just the name.
    if (eq != std::string_view::npos) {
      auto v = parse_field_value(fname, trim(piece.substr(eq + 1)));
      if (!v) return unexpected(std::move(v.error()));
      m.value = std::move(v.value());
    }
    d.fields.push_back(std::move(m));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return true;
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view s) {
  static constexpr std::pair<std::string_view, LevelFilter> kNames[] = {
      {"trace", LevelFilter::Trace}, {"debug", LevelFilter::Debug}, {"info", LevelFilter::Info},
      {"warn", LevelFilter::Warn},   {"error", LevelFilter::Error}, {"off", LevelFilter::Off},
  };
  for (const auto& [name, lf] : kNames) {
    if (iequals(s, name)) return lf;
  }
  // Digits count up in verbosity, the reverse of the Level enumerators: 0 is off, 1 is error and 5
  // is trace.
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') {
    static constexpr LevelFilter kDigits[] = {LevelFilter::Off,  LevelFilter::Error, LevelFilter::Warn,
                                              LevelFilter::Info, LevelFilter::Debug, LevelFilter::Trace};
    return kDigits[s[0] - '0'];
  }
  return std::nullopt;
}

Result<Directive> parse_directive(std::string_view text) {
  Directive d;
  if (text.empty()) return Status::invalid_input("empty directive");
  // Levels are tried before targets, so a bare "info" sets the level for an empty target, which
  // matches everything. Any other bare word is read as a target name.
  if (auto lf = parse_level_filter(text)) {
    d.level = *lf;
    return d;
  }

  // For a::b=warn the scan stops at offset 4, leaving a::b as the target and warn as the level.
  // Spaces are not target characters, so "a = warn" is refused further down.
  std::size_t pos = 0;
  while (pos < text.size() && is_target_char(text[pos])) ++pos;
  d.target = std::string(text.substr(0, pos));

  if (pos < text.size() && text[pos] == '[') {
    // The first closing bracket ends the span part, so a field value cannot contain one.
    std::size_t close = text.find(']', pos);
    if (close == std::string_view::npos) return Status::invalid_input("unclosed `[` in span filter");
    auto r = parse_span_part(text.substr(pos + 1, close - pos - 1), d);
    if (!r) return unexpected(std::move(r.error()));
    pos = close + 1;
  }

  if (pos < text.size()) {
    if (text[pos] != '=') {
      return Status::invalid_input("invalid character " + quote(text.substr(pos, 1)) + " at offset " +
                                   std::to_string(pos) + "; expected a target, `[span]` or `=level`");
    }
    std::string_view level = text.substr(pos + 1);
    auto lf = parse_level_filter(level);
    if (!lf) {
      return Status::invalid_input("invalid level " + quote(level) +
                                   "; expected one of trace, debug, info, warn, error, off or a digit from 0 to 5");
    }
    d.level = *lf;
  }
  // Catches "=info": a level without a target must be written as the bare word, which has already
  // returned above.
  if (d.target.empty() && !d.needs_span()) return Status::invalid_input("missing target before `=`");
  return d;
}

// Splits at every comma first, then rejoins pieces that were cut inside brackets. For
// a[s{x=1,y=2}]=debug,warn the three raw pieces become a[s{x=1,y=2}]=debug and warn. The results
// are views into the list, so its storage must outlive them.
std::vector<std::string_view> split_directives(std::string_view list) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = list.find(',', start);
    pieces.push_back(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }

  auto open_brackets = [](std::string_view s) {
    long depth = 0;
    for (char c : s) depth += c == '[' ? 1 : c == ']' ? -1 : 0;
    return depth;
  };

  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    long depth = open_brackets(piece);
    if (depth > 0) {
      // A comma inside `[...]` separates span fields, not directives: join
      // with the following pieces when the bracket closes further on.
      long d = depth;
      for (std::size_t j = i + 1; j < pieces.size(); ++j) {
        d += open_brackets(pieces[j]);
        if (d <= 0) {
          // Both pieces are slices of the same list, so the range from the start of one to the end
          // of the other also restores the commas between them.
          const char* begin = piece.data();
          const char* end = pieces[j].data() + pieces[j].size();
          piece = std::string_view(begin, static_cast<std::size_t>(end - begin));
          i = j;
          break;
        }
      }
    }
    piece = trim(piece);
    // Blank pieces are dropped, so stray commas are harmless and an empty list gives no
    // directives.
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  for (const Directive& d : directives_) {
    // Directives with a span part stay in directives_ but never enter the table, so enabled() does
    // not take them into account.
    if (d.needs_span()) continue;
    auto same = std::find_if(statics_.begin(), statics_.end(), [&](const Static& s) { return s.target == d.target; });
    if (same != statics_.end()) {
      // A repeated target keeps one entry and the later level wins: a=info,a=error leaves a at
      // error.
      same->level = d.level;
    } else {
      statics_.push_back({d.target, d.level});
    }
  }
  // Longest target first, so the first match in enabled() is the most specific one. The empty
  // target of a bare level sorts last and acts as the default.
  std::stable_sort(statics_.begin(), statics_.end(),
                   [](const Static& a, const Static& b) { return a.target.size() > b.target.size(); });
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const Static& s : statics_) {
    // Matching is by plain text prefix, not by :: segments. The first match decides alone, even
    // when it refuses: with a=debug,a::b=error, target a::b is judged by error only.
    if (target.substr(0, s.target.size()) == s.target) return passes(level, s.level);
  }
  // No entry matched, which is also the outcome for a filter without directives: nothing is
  // logged.
  return false;
}

Result<Filter> parse_filter_strict(std::string_view list) {
  std::vector<Directive> directives;
  for (std::string_view piece : split_directives(list)) {
    auto d = parse_directive(piece);
    // The failing piece is attached to the error under "directive", the key that ignoring_line
    // reads back.
    if (!d) return std::move(d).error().with_detail("directive", std::string(piece));
    directives.push_back(std::move(d.value()));
  }
  return Filter(std::move(directives));
}

// Errors are appended to skipped in list order. If every piece is bad, the resulting filter lets
// nothing through.
Filter parse_filter_lenient(std::string_view list, std::vector<Status>& skipped) {
  std::vector<Directive> directives;
  for (std::string_view piece : split_directives(list)) {
    auto d = parse_directive(piece);
    if (!d) {
      skipped.push_back(std::move(d).error().with_detail("directive", std::string(piece)));
      continue;
    }
    directives.push_back(std::move(d.value()));
  }
  return Filter(std::move(directives));
}

std::string ignoring_line(const Status& invalid_directive) {
  return "ignoring `" + std::string(invalid_directive.detail("directive")) + "`: " + invalid_directive.message();
}

}  // namespace brinewick::log

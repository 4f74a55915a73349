/*
 * Checks that a line holds exactly one JSON object and finds where its top-level time_us value
 * lies, without building a tree. A recursive descent moves one shared position through the text:
 * value() picks a reader by the first character, and objects and arrays come back to it through
 * elements(). Each reader leaves the position just past what it accepted. A false result unwinds
 * the whole descent, and run() turns the recorded error into the reason.
 */
#include "json_line.h"

#include <fmt/format.h>

#include "core/util/utf8.h"

namespace brinewick::replay {

namespace {

// A strict, non-allocating JSON syntax checker (RFC 8259). It stops at the
// first problem and remembers its position.
class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  LineCheck run() {
    LineCheck out;
    skip_ws();
    const std::size_t start = i_;
    const bool is_object = i_ < s_.size() && s_[i_] == '{';
    // Other values are parsed in full too, so a syntax error in them is reported before the
    // complaint that the line is not an object.
    if (!(is_object ? object(1, &out) : value(0))) {
      out.reason = problem();
      return out;
    }
    skip_ws();
    if (i_ != s_.size()) {
      out.reason = fmt::format("trailing characters after the JSON value at column {}", i_ + 1);
      return out;
    }
    if (!is_object) {
      out.reason = fmt::format("not a JSON object (the line holds {})", kind_at(start));
      return out;
    }
    out.ok = true;
    return out;
  }

 private:
  static constexpr int kMaxDepth = 512;

  // Called only after the value at this position has parsed, so the character exists and the
  // default case can only be a number.
  std::string_view kind_at(std::size_t at) const {
    switch (s_[at]) {
      case '[': return "an array";
      case '"': return "a string";
      case 't':
      case 'f': return "a boolean";
      case 'n': return "null";
      default: return "a number";
    }
  }
  bool fail(std::string_view expected) {
    // The first error is kept. Columns are 1-based and count bytes, so a two-byte character takes
    // up two.
    if (error_.empty()) error_ = fmt::format("invalid JSON: expected {} at column {}", expected, i_ + 1);
    return false;
  }
  bool fail_text(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  std::string problem() const { return error_.empty() ? "invalid JSON" : error_; }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // depth is the number of containers already open around this value.
  bool value(int depth) {
    skip_ws();
    if (i_ >= s_.size()) return fail("a value");
    switch (s_[i_]) {
      case '{': return object(depth + 1, nullptr);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  // What follows the word is left to the caller: in [truex] this accepts true, and elements() then
  // fails at the x.
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return fail("a value");
    i_ += w.size();
    return true;
  }

  // An object's members or an array's elements, `element` reading one:
  // the nesting, the commas and the closing bracket are checked here.
  template <class Element>
  bool elements(int depth, char close, std::string_view expected, Element&& element) {
    // Bounds the recursion, and so the stack: level 512 is accepted, 513 is not.
    if (depth > kMaxDepth) return fail_text(fmt::format("nesting deeper than {} levels at column {}", kMaxDepth, i_ + 1));
    ++i_;
    skip_ws();
    // An empty container is recognised only here, before the first element, so in [1,] the bracket
    // after the comma fails as a missing value.
    if (i_ < s_.size() && s_[i_] == close) return ++i_, true;
    for (;;) {
      if (!element()) return false;
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == close) return ++i_, true;
      return fail(expected);
    }
  }

  // top: filled in for the outermost object only.
  bool object(int depth, LineCheck* top) {
    return elements(depth, '}', "',' or '}'", [&] {
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != '"') return fail("a string key");
      const std::size_t key_at = i_;
      if (!string()) return false;
      const std::string_view key = s_.substr(key_at, i_ - key_at);
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != ':') return fail("':'");
      ++i_;
      skip_ws();
      const std::size_t value_at = i_;
      if (!value(depth)) return false;
      // The key is compared raw, quotes included, so one spelled with escapes doesn't match. With
      // duplicates the last wins. In {"time_us":12} the value is at offset 11 with length 2; both
      // may be filled in even if a later error rejects the line.
      if (top != nullptr && key == "\"time_us\"") {
        top->time_us_at = value_at;
        top->time_us_len = i_ - value_at;
      }
      return true;
    });
  }

  bool array(int depth) {
    return elements(depth, ']', "',' or ']'", [&] { return value(depth); });
  }

  static bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  bool string() {
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return fail_text(fmt::format("invalid JSON: control character in a string at column {}", i_ + 1));
      if (c == '\\') {
        // A backslash as the last character ends the loop and is reported as an unterminated
        // string.
        if (i_ + 1 >= s_.size()) break;
        const char e = s_[i_ + 1];
        if (e == 'u') {
          for (std::size_t k = 2; k < 6; ++k)
            if (i_ + k >= s_.size() || !hex(s_[i_ + k])) return fail_text(fmt::format("invalid JSON: bad \\u escape at column {}", i_ + 1));
          i_ += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          i_ += 2;
        } else {
          return fail_text(fmt::format("invalid JSON: bad escape at column {}", i_ + 1));
        }
        continue;
      }
      if (c < 0x80) {
        ++i_;
        continue;
      }
      const std::size_t n = util::utf8_sequence_length(s_, i_);
      if (n == 0) return fail_text(fmt::format("invalid UTF-8 at column {}", i_ + 1));
      i_ += n;
    }
    return fail_text(fmt::format("invalid JSON: unterminated string at column {}", i_ + 1));
  }

  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool number() {
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    // A leading zero stands alone: 012 is read as 0, and the caller then fails on the 1.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return fail("a value");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return fail("a digit");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return fail("a digit");
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string error_;
};

}  // namespace

LineCheck check_line(std::string_view line) { return Checker(line).run(); }

}  // namespace brinewick::replay

/*
 * Decides whether a text is exactly one well-formed JSON value, building nothing from it. It is a
 * recursive descent over a single position that moves forward: the first byte of a value picks its
 * reader, and objects and arrays come back for their contents one level deeper. The first failure
 * records a message and is passed up at once, so the position still shows where reading stopped
 * when the two are joined into why.
 */
#include "json_check.h"

#include <fmt/format.h>

namespace brinewick::bench {

namespace {

// Holds a view, so the text must outlive it, and serves for one run because the position is not
// reset.
class Checker {
 public:
  explicit Checker(std::string_view t) : t_(t) {}

  bool run(std::string& why) {
    skip_ws();
    if (!value(0)) {
      why = fmt::format("{} at byte {}", error_, pos_);
      return false;
    }
    skip_ws();
    // For "{} x" the value ends at byte 2 and this reports byte 3.
    if (pos_ != t_.size()) {
      why = fmt::format("unexpected data after the value at byte {}", pos_);
      return false;
    }
    return true;
  }

 private:
  // Bounds the recursion, and so the stack, on hostile nesting: a value inside 129 brackets is
  // refused.
  static constexpr int kMaxDepth = 128;

  bool fail(const char* what) {
    error_ = what;
    return false;
  }
  bool at_end() const { return pos_ >= t_.size(); }
  // Callers check at_end() first; there is no bounds check here.
  char peek() const { return t_[pos_]; }
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }
  bool literal(std::string_view word) {
    // substr shortens at the end of the text, so a cut-off "tru" simply fails to match.
    if (t_.substr(pos_, word.size()) != word) return fail("bad literal");
    pos_ += word.size();
    return true;
  }

  bool value(int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (at_end()) return fail("unexpected end");
    switch (peek()) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      // Any other byte lands here, so number() also reports characters that start no value.
      default: return number();
    }
  }

  // An object's members or an array's elements: `element` reads one, and
  // this the commas between them and the closing bracket.
  template <class Element>
  bool elements(char close, const char* unterminated, const char* expected, Element&& element) {
    ++pos_;
    skip_ws();
    // An empty container is accepted here alone; after a comma an element must follow, so "[1,]"
    // fails.
    if (!at_end() && peek() == close) {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (!element()) return false;
      skip_ws();
      if (at_end()) return fail(unterminated);
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == close) {
        ++pos_;
        return true;
      }
      return fail(expected);
    }
  }

  bool object(int depth) {
    return elements('}', "unterminated object", "expected ',' or '}'", [&] {
      if (at_end() || peek() != '"') return fail("expected a member name");
      if (!string()) return false;
      skip_ws();
      if (at_end() || peek() != ':') return fail("expected ':'");
      ++pos_;
      skip_ws();
      return value(depth + 1);
    });
  }

  bool array(int depth) {
    return elements(']', "unterminated array", "expected ',' or ']'", [&] { return value(depth + 1); });
  }

  static bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  bool string() {
    ++pos_;
    while (!at_end()) {
      // Unsigned, because bytes from 0x80 up could be negative as char and be taken for control
      // characters.
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character in a string");
      if (c == '\\') {
        ++pos_;
        if (at_end()) break;
        const char e = peek();
        if (e == 'u') {
          // The position is on the 'u', so the four digits are at offsets 1 to 4, and the step of
          // 5 passes them all.
          for (int i = 1; i <= 4; ++i)
            if (pos_ + static_cast<std::size_t>(i) >= t_.size() || !is_hex(t_[pos_ + static_cast<std::size_t>(i)]))
              return fail("bad \\u escape");
          pos_ += 5;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
          return fail("bad escape");
      }
      // Also steps past the escaped character, so an escaped quote does not end the string.
      ++pos_;
    }
    return fail("unterminated string");
  }

  // Says whether there was at least one digit and leaves the message to the caller.
  bool digits() {
    const std::size_t start = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  bool number() {
    if (peek() == '-') ++pos_;
    if (at_end()) return fail("bad number");
    // A leading zero stands alone: in "01" the number ends after the 0, and the 1 is then refused
    // as unexpected data.
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return fail("unexpected character");
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (!digits()) return fail("bad fraction");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return fail("bad exponent");
    }
    return true;
  }

  std::string_view t_;
  std::size_t pos_ = 0;
  // Stored as a bare pointer; fail() is given string literals, which stay valid.
  const char* error_ = "";
};

}  // namespace

bool is_valid_json(std::string_view text, std::string& why) { return Checker(text).run(why); }

}  // namespace brinewick::bench

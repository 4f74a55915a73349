#include "server/event/json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/util/json_escape.h"
#include "core/util/quote.h"
#include "core/util/utf8.h"
#include "server/event/json_text.h"
#include "server/event/json_value.h"

namespace brinewick::event_detail {

struct JsonNumber {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// What the grammar scan of a number found; the value is converted separately
// because skipped numbers never need it.
struct JsonNumberShape {
  bool negative = false;
  bool fractional = false;  // has a fraction or an exponent
  bool overflow = false;    // integer part does not fit 64 bits
  std::uint64_t magnitude = 0;
};

// Scratch space of the canonical writer, kept per thread so that
// writing a value allocates only the text it makes.
struct RecordScratch {
  // One member of an object being written: its key (in the input, or in
  // `keys` when it held escapes) and where the member landed in the output.
  struct Member {
    const char* key;  // nullptr: the key is keys[key_at, key_at + key_size)
    std::size_t key_at;
    std::size_t key_size;
    std::size_t begin;  // offset of the key's quotation mark in the output
    std::size_t end;    // one past the member's value
  };
  std::vector<Member> members;  // a stack: each open object's members on top of its parent's
  std::string keys;
  std::string unescaped;
  std::string held;  // an unordered object's members while they are put in order
};

namespace {

using Number = JsonNumber;
using NumberShape = JsonNumberShape;
using util::find_json_special;
using util::valid_utf8;

RecordScratch& record_scratch() {
  thread_local RecordScratch scratch;
  return scratch;
}

constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The byte each one-letter escape stands for, indexed by the letter; 0 for
// the bytes that are no such escape.
constexpr std::array<char, 256> kEscaped = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// A string quoted for an error text, with the characters that would break
// the one-line message escaped.
void append_quoted(std::string& out, std::string_view s) {
  util::append_debug_quoted(out, s, util::QuotedNul::kBraced);
}

// Control characters of a variant name are escaped so the message stays on
// one line; everything else is quoted as given.
void append_variant_name(std::string& out, std::string_view s) {
  for (const char ch : s) {
    if (static_cast<unsigned char>(ch) < 0x20) {
      std::string tmp;
      append_quoted(tmp, std::string_view(&ch, 1));
      out.append(tmp, 1, tmp.size() - 2);
    } else {
      out.push_back(ch);
    }
  }
}

JsonValue number_value(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return n.u;
    case Number::Kind::Signed:
      return n.i;
    case Number::Kind::Float:
      break;
  }
  return n.f;
}

void describe_number(std::string& out, const Number& n) {
  char buf[24];
  switch (n.kind) {
    case Number::Kind::Unsigned: {
      const auto r = std::to_chars(buf, buf + sizeof buf, n.u);
      out.append("integer `").append(buf, r.ptr).push_back('`');
      break;
    }
    case Number::Kind::Signed: {
      const auto r = std::to_chars(buf, buf + sizeof buf, n.i);
      out.append("integer `").append(buf, r.ptr).push_back('`');
      break;
    }
    case Number::Kind::Float:
      out.append("floating point `");
      append_plain_float(out, n.f);
      out.push_back('`');
      break;
  }
}

// Stable sort by key bytes, then keep the last of each run of equal keys.
void normalize_members(JsonValue::Object& members) {
  const std::size_t n = members.size();
  if (n < 2) return;
  bool ascending = true;
  for (std::size_t i = 1; i < n; ++i) {
    if (!(std::string_view(members[i - 1].first) < std::string_view(members[i].first))) {
      ascending = false;
      break;
    }
  }
  if (ascending) return;
  auto key_less = [](const auto& a, const auto& b) { return std::string_view(a.first) < std::string_view(b.first); };
  if (n <= 32) {
    for (std::size_t i = 1; i < n; ++i) {
      if (!key_less(members[i], members[i - 1])) continue;
      auto moving = std::move(members[i]);
      std::size_t j = i;
      do {
        members[j] = std::move(members[j - 1]);
        --j;
      } while (j > 0 && key_less(moving, members[j - 1]));
      members[j] = std::move(moving);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), key_less);
  }
  std::size_t w = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (w > 0 && members[w - 1].first == members[r].first) {
      members[w - 1].second = std::move(members[r].second);
    } else {
      if (w != r) members[w] = std::move(members[r]);
      ++w;
    }
  }
  members.resize(w);
}

std::string_view member_key(const RecordScratch& scratch, const RecordScratch::Member& m) {
  if (m.key != nullptr) return {m.key, m.key_size};
  return std::string_view(scratch.keys).substr(m.key_at, m.key_size);
}

}  // namespace

// ---- errors ----

bool JsonReader::fail(std::string_view msg) {
  err_.assign(msg);
  err_at_ = offset();
  return false;
}

bool JsonReader::fail(std::string&& msg) {
  err_ = std::move(msg);
  err_at_ = offset();
  return false;
}

bool JsonReader::fail_peek(std::string_view msg) {
  err_.assign(msg);
  err_at_ = std::min(offset() + 1, static_cast<std::size_t>(end_ - begin_));
  return false;
}

bool JsonReader::fail_before_close(std::string&& msg, int close) {
  if (peek() == close) ++p_;
  return fail(std::move(msg));
}

std::string JsonReader::error_text() const {
  const std::string_view read(reinterpret_cast<const char*>(begin_), err_at_);
  const std::size_t nl = read.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.begin() + line_start, '\n'));
  std::string out = err_;
  out.append(" at line ").append(std::to_string(line));
  out.append(" column ").append(std::to_string(err_at_ - line_start));
  return out;
}

// The byte under the cursor starts a value of the wrong type: reads that
// value (so the error points past it) and reports what it was.
bool JsonReader::fail_type(std::string_view expected) {
  std::string what;
  switch (const int c = peek(); c) {
    case 'n':
    case 't':
    case 'f':
      if (!read_literal(c)) return false;
      what = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    case '"': {
      ++p_;
      std::string_view text;
      if (!read_string(scratch_, text)) return false;
      what = "string ";
      append_quoted(what, text);
      break;
    }
    case '[':
      what = "sequence";
      break;
    case '{':
      what = "map";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!read_number(n)) return false;
        describe_number(what, n);
        break;
      }
      return fail_peek(c < 0 ? kEofValue : std::string_view("expected value"));
  }
  std::string msg = "invalid type: ";
  msg.append(what).append(", expected ").append(expected);
  return fail(std::move(msg));
}

// ---- strings ----

// Four hex digits of a \u escape.
bool JsonReader::read_hex4(std::uint32_t& out) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail(kEofString);
  }
  const int a = hex_value(p_[0]), b = hex_value(p_[1]), c = hex_value(p_[2]), d = hex_value(p_[3]);
  p_ += 4;
  if ((a | b | c | d) < 0) return fail(kInvalidEscape);
  out = static_cast<std::uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
  return true;
}

// After a backslash: decodes one escape onto out.
bool JsonReader::read_escape(std::string& out) {
  if (p_ == end_) return fail(kEofString);
  if (const unsigned char e = *p_++; e != 'u') {
    const char plain = kEscaped[e];
    if (plain == 0) return fail(kInvalidEscape);
    out.push_back(plain);
    return true;
  }
  std::uint32_t hi = 0;
  if (!read_hex4(hi)) return false;
  if (hi >= 0xDC00 && hi <= 0xDFFF) return fail("lone surrogate in hex escape");
  if (hi < 0xD800 || hi > 0xDBFF) {
    push_utf8(out, hi);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (const char want : {'\\', 'u'}) {
    if (p_ == end_) return fail(kEofString);
    if (*p_++ != want) return fail("unexpected end of hex escape");
  }
  std::uint32_t lo = 0;
  if (!read_hex4(lo)) return false;
  if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone surrogate in hex escape");
  push_utf8(out, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
  return true;
}

// A string whose first special byte, stop, is not its closing quote: the
// bytes from start to stop are plain (high: some have the high bit set), the
// rest is decoded into buf.
bool JsonReader::read_escaped_string(const unsigned char* start, const unsigned char* stop, bool high,
                                     std::string& buf, std::string_view& text) {
  bool bad = high && !valid_utf8(start, stop);
  buf.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(stop - start));
  p_ = stop;
  for (;;) {
    if (p_ == end_) return fail(kEofString);
    const unsigned char c = *p_++;
    if (c == '"') break;
    if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (!read_escape(buf)) return false;
    // Escapes only produce valid UTF-8, and a multi-byte sequence cannot
    // span one, so each raw run is checked on its own.
    high = false;
    const unsigned char* run = p_;
    p_ = find_json_special(p_, end_, high);
    if (high && !valid_utf8(run, p_)) bad = true;
    buf.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
  }
  if (bad) return fail("invalid unicode code point");
  text = buf;
  return true;
}

// After the opening quote of a string that is only being skipped: the
// escapes must be well-formed, the bytes are not checked further.
bool JsonReader::skip_string() {
  for (;;) {
    bool high = false;
    p_ = find_json_special(p_, end_, high);
    if (p_ == end_) return fail(kEofString);
    const unsigned char c = *p_++;
    if (c == '"') return true;
    if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (p_ == end_) return fail(kEofString);
    if (const unsigned char e = *p_++; e == 'u') {
      std::uint32_t ignored = 0;
      if (!read_hex4(ignored)) return false;
    } else if (kEscaped[e] == 0) {
      return fail(kInvalidEscape);
    }
  }
}

// ---- numbers ----

// The grammar of one number, starting at '-' or a digit.
bool JsonReader::scan_number(JsonNumberShape& s) {
  if (*p_ == '-') {
    s.negative = true;
    ++p_;
  }
  if (p_ == end_) return fail(kEofValue);
  const unsigned char first = *p_++;
  if (first == '0') {
    if (p_ < end_ && is_digit(*p_)) return fail_peek(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    std::uint64_t m = first - '0';
    while (p_ < end_ && is_digit(*p_)) {
      const unsigned d = *p_ - '0';
      if (m > (std::numeric_limits<std::uint64_t>::max() - d) / 10) s.overflow = true;
      m = m * 10 + d;
      ++p_;
    }
    s.magnitude = m;
  } else {
    return fail(kInvalidNumber);
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return fail_peek(kEofValue);
    if (!is_digit(*p_)) return fail_peek(kInvalidNumber);
    while (p_ < end_ && is_digit(*p_)) ++p_;
    s.fractional = true;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail(kEofValue);
    if (!is_digit(*p_++)) return fail(kInvalidNumber);
    while (p_ < end_ && is_digit(*p_)) ++p_;
    s.fractional = true;
  }
  return true;
}

// One number, starting at '-' or a digit: an unsigned integer when it is a
// non-negative integer that fits, a signed one when negative and fitting,
// a float otherwise.
bool JsonReader::read_number(JsonNumber& n) {
  const unsigned char* start = p_;
  NumberShape s;
  if (!scan_number(s)) return false;
  if (!s.fractional && !s.overflow) {
    if (!s.negative || s.magnitude == 0) {
      n.kind = Number::Kind::Unsigned;
      n.u = s.magnitude;
      return true;
    }
    if (s.magnitude <= (std::uint64_t{1} << 63)) {
      n.kind = Number::Kind::Signed;
      n.i = static_cast<std::int64_t>(0 - s.magnitude);
      return true;
    }
  }
  n.kind = Number::Kind::Float;
  const auto* first = reinterpret_cast<const char*>(start);
  const auto* last = reinterpret_cast<const char*>(p_);
  const auto r = std::from_chars(first, last, n.f);
  if (r.ec == std::errc::result_out_of_range) {
    // Either too large (refused) or so small it reads as zero or a
    // subnormal (kept); strtod tells which.
    const std::string copy(first, last);
    n.f = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(n.f)) return fail("number out of range");
  } else if (r.ec != std::errc() || r.ptr != last) {
    return fail(kInvalidNumber);
  }
  return true;
}

// ---- typed values ----

bool JsonReader::read_i64(std::int64_t& out) {
  const int c = peek();
  if (c != '-' && !is_digit(c)) return fail_type("i64");
  Number n;
  if (!read_number(n)) return false;
  if (n.kind == Number::Kind::Signed) {
    out = n.i;
    return true;
  }
  std::string msg;
  if (n.kind == Number::Kind::Unsigned) {
    if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(n.u);
      return true;
    }
    msg = "invalid value: ";
  } else {
    msg = "invalid type: ";
  }
  describe_number(msg, n);
  msg.append(", expected i64");
  return fail(std::move(msg));
}

// After the opening quote of a variant name.
bool JsonReader::read_variant_name(std::span<const std::string_view> names, std::size_t& index) {
  std::string_view name;
  if (!read_string(scratch_, name)) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (same_bytes(name, names[i])) {
      index = i;
      return true;
    }
  }
  std::string msg = "unknown variant `";
  append_variant_name(msg, name);
  msg.append("`, expected one of ");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) msg.append(", ");
    msg.append("`").append(names[i]).append("`");
  }
  return fail(std::move(msg));
}

// A variant as its name, or as {"name":null}.
bool JsonReader::read_variant(std::string_view type, std::span<const std::string_view> names, std::size_t& index) {
  int c = peek();
  if (c == '"') {
    ++p_;
    return read_variant_name(names, index);
  }
  if (c != '{') return fail_type(type);
  if (!open()) return false;
  c = peek();
  if (c != '"') return fail_type("variant identifier");
  ++p_;
  if (!read_variant_name(names, index) || !expect_colon()) return false;
  c = peek();
  if (c != 'n') return fail_type("null");
  ++p_;
  if (!read_ident("ull")) return false;
  c = peek();
  if (c != '}') return fail(c < 0 ? kEofObject : std::string_view("expected `}` after the variant"));
  ++p_;
  closed();
  return true;
}

// ---- lists and objects ----

bool JsonReader::end_of_full_list() {
  const int c = peek();
  if (c == ']') {
    ++p_;
    return true;
  }
  if (c < 0) return fail_peek(kEofList);
  if (c == ',') {
    ++p_;
    return fail_peek(peek() == ']' ? "trailing comma" : "trailing characters");
  }
  return fail_peek("trailing characters");
}


// ---- skipping ----

// Skips one well-formed value of any depth, without recursion.
bool JsonReader::skip_value() {
  skip_stack_.clear();
  char enclosing = 0;  // container whose element was just read
  for (;;) {
    int c = peek();
    char frame = 0;  // container just opened
    switch (c) {
      case 'n':
      case 't':
      case 'f':
        if (!read_literal(c)) return false;
        break;
      case '"':
        ++p_;
        if (!skip_string()) return false;
        break;
      case '[':
      case '{':
        if (enclosing != 0) skip_stack_.push_back(enclosing);
        enclosing = 0;
        frame = static_cast<char>(c);
        ++p_;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          NumberShape ignored;
          if (!scan_number(ignored)) return false;
          break;
        }
        return fail_peek(c < 0 ? kEofValue : std::string_view("expected value"));
    }
    bool after_element = frame == 0;
    if (after_element) {
      if (enclosing != 0) {
        frame = enclosing;
      } else if (!skip_stack_.empty()) {
        frame = skip_stack_.back();
        skip_stack_.pop_back();
      } else {
        return true;
      }
    }
    // Close as many containers as end here, then expect the next element.
    for (;;) {
      c = peek();
      if (c == ',' && after_element) {
        ++p_;
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++p_;
        if (skip_stack_.empty()) return true;
        frame = skip_stack_.back();
        skip_stack_.pop_back();
        after_element = true;
        continue;
      }
      if (c < 0) return fail_peek(frame == '[' ? kEofList : kEofObject);
      if (after_element) return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    if (frame == '{') {
      c = peek();
      if (c != '"') return fail_peek(c < 0 ? kEofObject : std::string_view("key must be a string"));
      ++p_;
      if (!skip_string() || !expect_colon()) return false;
    }
    enclosing = frame;
  }
}

// ---- trees ----

bool JsonReader::read_tree(JsonValue& out) { return read_value(out); }

bool JsonReader::read_value(JsonValue& out) {
  auto& v = out.storage();
  const int c = peek();
  switch (c) {
    case 'n':
      return read_literal(c);
    case 't':
    case 'f':
      v = c == 't';
      return read_literal(c);
    case '"':
      ++p_;
      return read_string_into(v.emplace<std::string>());
    case '[':
      return nested([&] { return read_array(v.emplace<JsonValue::Array>()); });
    case '{':
      return nested([&] { return read_object(v.emplace<JsonValue::Object>()); });
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!read_number(n)) return false;
        out = number_value(n);
        return true;
      }
      return fail_peek(c < 0 ? kEofValue : std::string_view("expected value"));
  }
}

// After '['.
bool JsonReader::read_array(JsonValue::Array& items) {
  Step step = first_element(kList);
  if (step == Step::Next) items.reserve(4);
  while (step == Step::Next) {
    if (!read_value(items.emplace_back())) return false;
    step = after_element(kList);
  }
  return step == Step::Close;
}

// After '{'.
bool JsonReader::read_object(JsonValue::Object& members) {
  Step step = first_element(kObject);
  if (step == Step::Next) members.reserve(4);
  while (step == Step::Next) {
    if (peek() != '"') return fail_peek("key must be a string");
    ++p_;
    auto& member = members.emplace_back();
    if (!read_string_into(member.first) || !expect_colon() || !read_value(member.second)) return false;
    step = after_element(kObject);
  }
  if (step == Step::Fail) return false;
  normalize_members(members);
  return true;
}

// ---- values as their canonical form ----

bool JsonReader::read_canonical(std::string& out) {
  record_ = &record_scratch();
  out.reserve(out.size() + static_cast<std::size_t>(end_ - p_));
  return write_value(out);
}

// Reads one value with the grammar, checks and error positions of
// read_value, and appends its canonical form (as append_json_value would
// write the tree) to out. Objects whose keys arrive out of order are put in
// order once they are complete, by moving their members' finished text.
bool JsonReader::write_value(std::string& out) {
  const int c = peek();
  switch (c) {
    case 'n':
    case 't':
    case 'f':
      if (!read_literal(c)) return false;
      out.append(c == 'n' ? "null" : c == 't' ? "true" : "false");
      return true;
    case '"': {
      ++p_;
      std::string_view text;
      if (!read_string(record_->unescaped, text)) return false;
      write_string(out, text);
      return true;
    }
    case '[':
      return nested([&] { return write_array(out); });
    case '{':
      return nested([&] { return write_object(out); });
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!read_number(n)) return false;
        append_json_value(out, number_value(n));
        return true;
      }
      return fail_peek(c < 0 ? kEofValue : std::string_view("expected value"));
  }
}

void JsonReader::write_string(std::string& out, std::string_view text) {
  if (from_input(text)) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
  } else {
    util::append_json_string(out, text);
  }
}

// After '['.
bool JsonReader::write_array(std::string& out) {
  out.push_back('[');
  Step step = first_element(kList);
  while (step == Step::Next) {
    if (!write_value(out)) return false;
    step = after_element(kList);
    if (step == Step::Next) out.push_back(',');
  }
  if (step == Step::Fail) return false;
  out.push_back(']');
  return true;
}

// After '{'.
bool JsonReader::write_object(std::string& out) {
  out.push_back('{');
  auto& members = record_->members;
  const std::size_t first = members.size();
  const std::size_t keys_mark = record_->keys.size();
  const std::size_t body = out.size();
  bool ordered = true;
  Step step = first_element(kObject);
  while (step == Step::Next) {
    if (peek() != '"') return fail_peek("key must be a string");
    ++p_;
    std::string_view key;
    if (!read_string(record_->unescaped, key)) return false;
    RecordScratch::Member m{nullptr, 0, key.size(), out.size(), 0};
    if (from_input(key)) {
      m.key = key.data();
    } else {
      m.key_at = record_->keys.size();
      record_->keys.append(key);
    }
    write_string(out, key);
    if (!expect_colon()) return false;
    out.push_back(':');
    if (!write_value(out)) return false;
    m.end = out.size();
    if (ordered && members.size() > first && !(member_key(*record_, members.back()) < member_key(*record_, m))) ordered = false;
    members.push_back(m);
    step = after_element(kObject);
    if (step == Step::Next) out.push_back(',');
  }
  if (step == Step::Fail) return false;
  if (!ordered) put_in_order(out, body, first);
  out.push_back('}');
  members.resize(first);
  record_->keys.resize(keys_mark);
  return true;
}

// Rewrites the members written since `body` (the top of the member stack
// from `first`) in ascending key order; of equal keys the last one stays,
// as a decoded tree keeps it.
void JsonReader::put_in_order(std::string& out, std::size_t body, std::size_t first) {
  auto& members = record_->members;
  const auto begin = members.begin() + static_cast<std::ptrdiff_t>(first);
  std::stable_sort(begin, members.end(), [this](const auto& a, const auto& b) { return member_key(*record_, a) < member_key(*record_, b); });
  std::string& held = record_->held;
  held.assign(out, body, std::string::npos);
  out.resize(body);
  bool any = false;
  for (auto it = begin; it != members.end(); ++it) {
    if (it + 1 != members.end() && member_key(*record_, *it) == member_key(*record_, *(it + 1))) continue;
    if (any) out.push_back(',');
    any = true;
    out.append(held, it->begin - body, it->end - it->begin);
  }
}

JsonValue parse_json_tree(std::string_view text) {
  JsonReader reader(text);
  JsonValue v;
  if (!reader.read_tree(v) || !reader.expect_end()) return JsonValue{};
  return v;
}

}  // namespace brinewick::event_detail

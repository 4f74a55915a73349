// The translator's event form: one JSON document per frame body, read in a
// single pass straight into an Event.
//
// Error positions: every error carries a byte offset into the body. Errors
// about the byte just looked at include that byte ("peek" errors); errors found
// after consuming a token point at the token's last byte. Line and column are
// worked out from the offset only when an error is reported; the column counts
// bytes, and is 0 at the very start of a line.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/util/json_escape.h"
#include "core/util/quote.h"
#include "core/util/utf8.h"
#include "server/event/event.h"
#include "server/event/json_text.h"

namespace brinewick {
namespace {

using util::find_json_special;
using util::valid_utf8;

// Scratch space of the record writer, kept per thread so that decoding an
// event allocates only what the event itself holds.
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

RecordScratch& record_scratch() {
  thread_local RecordScratch scratch;
  return scratch;
}

// Open objects and arrays allowed, counting the event object itself, is one
// less than this.
constexpr int kDepthBudget = 128;

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";

struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// What the grammar scan of a number found; the value is converted separately
// because skipped numbers never need it.
struct NumberShape {
  bool negative = false;
  bool fractional = false;  // has a fraction or an exponent
  bool overflow = false;    // integer part does not fit 64 bits
  std::uint64_t magnitude = 0;
};

// One record type of the event: its name for messages, its fields in
// declaration order and which of them must be present.
struct RecordShape {
  std::string_view type;          // "struct Commit"
  std::string_view length_hint;   // "struct Commit with 6 elements"
  std::span<const std::string_view> fields;
  std::uint32_t required;         // bit i set: field i is required
};

using event_shape::AccountField;
using event_shape::CommitField;
using event_shape::Field;
using event_shape::IdentityField;

// The given fields as a set, in the form of RecordShape::required.
template <class... F>
constexpr std::uint32_t bits(F... fields) {
  return ((1u << static_cast<unsigned>(fields)) | ...);
}

constexpr RecordShape kEventShape{"struct Event", "struct Event with 6 elements", event_shape::kFieldNames,
                                  bits(Field::did, Field::time_us, Field::kind)};
constexpr RecordShape kCommitShape{
    "struct Commit", "struct Commit with 6 elements", event_shape::kCommitFieldNames,
    bits(CommitField::rev, CommitField::operation, CommitField::collection, CommitField::rkey)};
constexpr RecordShape kAccountShape{
    "struct Account", "struct Account with 5 elements", event_shape::kAccountFieldNames,
    bits(AccountField::seq, AccountField::did, AccountField::time, AccountField::active)};
constexpr RecordShape kIdentityShape{"struct Identity", "struct Identity with 4 elements",
                                     event_shape::kIdentityFieldNames,
                                     bits(IdentityField::seq, IdentityField::did, IdentityField::time)};

struct VariantSet {
  std::string_view type;  // "enum EventKind"
  std::array<std::string_view, 3> names;
  std::string_view expected;  // "`commit`, `identity`, `account`"
};

// Names indexed by the enum's values.
constexpr VariantSet kKindVariants{"enum EventKind", event_shape::kKindNames, "`commit`, `identity`, `account`"};
constexpr VariantSet kOperationVariants{"enum CommitOperation", event_shape::kOperationNames,
                                        "`create`, `update`, `delete`"};

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Field names are a few bytes long: a plain loop beats a call to memcmp.
bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

int field_index(const RecordShape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (same_bytes(key, shape.fields[i])) return static_cast<int>(i);
  }
  return -1;
}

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
      event_detail::append_plain_float(out, n.f);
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

class Decoder {
 public:
  explicit Decoder(std::string_view body)
      : begin_(reinterpret_cast<const unsigned char*>(body.data())), p_(begin_), end_(begin_ + body.size()) {}

  // A whole text that holds one JSON value, as a tree.
  std::optional<JsonValue> read_tree() {
    JsonValue v;
    if (!read_value(v) || !expect_end()) return std::nullopt;
    return v;
  }

  Result<Event> run() {
    // Filled in place and returned by name, so the event is never moved.
    Result<Event> result{Event{}};
    if (!read_event(result.value()) || !expect_end()) result = Status::invalid_input(error_text());
    return result;
  }

 private:
  const unsigned char* const begin_;
  const unsigned char* p_;
  const unsigned char* const end_;
  int depth_left_ = kDepthBudget;
  std::string err_;
  std::size_t err_at_ = 0;
  std::string scratch_;     // decoded keys and variant names that hold escapes
  std::string skip_stack_;  // open brackets of a value being skipped
  RecordScratch* record_ = nullptr;

  // ---- errors ----

  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // Error whose position is the last consumed byte.
  bool fail(std::string_view msg) {
    err_.assign(msg);
    err_at_ = offset();
    return false;
  }
  bool fail(const char* msg) { return fail(std::string_view(msg)); }
  bool fail(std::string&& msg) {
    err_ = std::move(msg);
    err_at_ = offset();
    return false;
  }
  // Error about the byte under the cursor, which counts as consumed.
  bool fail_peek(const char* msg) { return fail_peek(std::string_view(msg)); }
  bool fail_peek(std::string_view msg) {
    err_.assign(msg);
    err_at_ = std::min(offset() + 1, static_cast<std::size_t>(end_ - begin_));
    return false;
  }
  // Error found by a record once a key or element was read: the record's
  // closing bracket, when it comes next, is consumed before the position is
  // taken.
  bool fail_in_record(std::string&& msg, unsigned char close) {
    if (peek() == close) ++p_;
    return fail(std::move(msg));
  }

  std::string error_text() const {
    const std::string_view read(reinterpret_cast<const char*>(begin_), err_at_);
    const std::size_t nl = read.rfind('\n');
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.begin() + line_start, '\n'));
    std::string out = err_;
    out.append(" at line ").append(std::to_string(line));
    out.append(" column ").append(std::to_string(err_at_ - line_start));
    return out;
  }

  // ---- lexing ----

  // The next byte that is not JSON whitespace, not consumed; -1 at the end.
  int peek() {
    while (p_ < end_) {
      const unsigned char c = *p_;
      if (c > ' ') return c;
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return c;
      ++p_;
    }
    return -1;
  }

  bool enter() {
    if (--depth_left_ == 0) return fail_peek("recursion limit exceeded");
    return true;
  }
  void leave() { ++depth_left_; }

  // The rest of null, true or false, after the first letter.
  bool read_ident(std::string_view rest) {
    for (const char ch : rest) {
      if (p_ == end_) return fail(kEofValue);
      if (*p_++ != static_cast<unsigned char>(ch)) return fail("expected ident");
    }
    return true;
  }

  bool expect_colon() {
    const int c = peek();
    if (c == ':') {
      ++p_;
      return true;
    }
    return c < 0 ? fail_peek(kEofObject) : fail_peek("expected `:`");
  }

  bool expect_end() {
    if (peek() >= 0) return fail_peek("trailing characters");
    return true;
  }

  // Four hex digits of a \u escape.
  bool read_hex4(std::uint32_t& out) {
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
  bool read_escape(std::string& out) {
    if (p_ == end_) return fail(kEofString);
    switch (*p_++) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return fail(kInvalidEscape);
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

  // After the opening quote. `text` ends up viewing either the body itself
  // (no escapes) or buf (escapes decoded into it).
  bool read_string(std::string& buf, std::string_view& text) {
    const unsigned char* start = p_;
    bool high = false;
    const unsigned char* stop = find_json_special(p_, end_, high);
    if (stop < end_ && *stop == '"') {
      p_ = stop + 1;
      if (high && !valid_utf8(start, stop)) return fail("invalid unicode code point");
      text = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(stop - start));
      return true;
    }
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

  // After the opening quote; the text lands in out.
  bool read_string_into(std::string& out) {
    std::string_view text;
    if (!read_string(out, text)) return false;
    if (text.data() != out.data()) out.assign(text);
    return true;
  }

  // After the opening quote of a string that is only being skipped: the
  // escapes must be well-formed, the bytes are not checked further.
  bool skip_string() {
    for (;;) {
      bool high = false;
      p_ = find_json_special(p_, end_, high);
      if (p_ == end_) return fail(kEofString);
      const unsigned char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (p_ == end_) return fail(kEofString);
      switch (*p_++) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          std::uint32_t ignored = 0;
          if (!read_hex4(ignored)) return false;
          break;
        }
        default:
          return fail(kInvalidEscape);
      }
    }
  }

  // The grammar of one number, starting at '-' or a digit.
  bool scan_number(NumberShape& s) {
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
  bool read_number(Number& n) {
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

  // The byte under the cursor starts a value of the wrong type: reads that
  // value (so the error points past it) and reports what it was.
  bool fail_type(std::string_view expected) {
    std::string what;
    switch (const int c = peek(); c) {
      case 'n':
        ++p_;
        if (!read_ident("ull")) return false;
        what = "null";
        break;
      case 't':
        ++p_;
        if (!read_ident("rue")) return false;
        what = "boolean `true`";
        break;
      case 'f':
        ++p_;
        if (!read_ident("alse")) return false;
        what = "boolean `false`";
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

  // ---- skipping ----

  // Skips one well-formed value of any depth, without recursion.
  bool skip_value() {
    skip_stack_.clear();
    char enclosing = 0;  // container whose element was just read
    for (;;) {
      int c = peek();
      char frame = 0;  // container just opened
      switch (c) {
        case 'n':
          ++p_;
          if (!read_ident("ull")) return false;
          break;
        case 't':
          ++p_;
          if (!read_ident("rue")) return false;
          break;
        case 'f':
          ++p_;
          if (!read_ident("alse")) return false;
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

  // ---- lists and objects ----

  // What a list's or an object's brackets are and what its errors say.
  struct Brackets {
    int close;
    std::string_view eof;
    std::string_view expected;
  };
  static constexpr Brackets kList{']', kEofList, "expected `,` or `]`"};
  static constexpr Brackets kObject{'}', kEofObject, "expected `,` or `}`"};

  enum class Step { Next, Close, Fail };

  // Right after the opening bracket: the closing one (consumed) or the start
  // of the first element.
  Step first_element(const Brackets& b) {
    const int c = peek();
    if (c == b.close) {
      ++p_;
      return Step::Close;
    }
    if (c < 0) return fail_peek(b.eof), Step::Fail;
    return Step::Next;
  }

  // After an element: the closing bracket (consumed), or a comma (consumed)
  // and the start of the next element.
  Step after_element(const Brackets& b) {
    int c = peek();
    if (c == b.close) {
      ++p_;
      return Step::Close;
    }
    if (c != ',') return fail_peek(c < 0 ? b.eof : b.expected), Step::Fail;
    ++p_;
    c = peek();
    if (c == b.close) return fail_peek("trailing comma"), Step::Fail;
    if (c < 0) return fail_peek(kEofValue), Step::Fail;
    return Step::Next;
  }

  // ---- record values ----

  bool read_value(JsonValue& out) {
    auto& v = out.storage();
    const int c = peek();
    switch (c) {
      case 'n':
        ++p_;
        return read_ident("ull");
      case 't':
        ++p_;
        v = true;
        return read_ident("rue");
      case 'f':
        ++p_;
        v = false;
        return read_ident("alse");
      case '"':
        ++p_;
        return read_string_into(v.emplace<std::string>());
      case '[':
        if (!enter()) return false;
        ++p_;
        if (!read_array(v.emplace<JsonValue::Array>())) return false;
        leave();
        return true;
      case '{':
        if (!enter()) return false;
        ++p_;
        if (!read_object(v.emplace<JsonValue::Object>())) return false;
        leave();
        return true;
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
  bool read_array(JsonValue::Array& items) {
    Step step = first_element(kList);
    if (step == Step::Next) items.reserve(4);
    while (step == Step::Next) {
      if (!read_value(items.emplace_back())) return false;
      step = after_element(kList);
    }
    return step == Step::Close;
  }

  // After '{'.
  bool read_object(JsonValue::Object& members) {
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

  // ---- record values as text ----

  // Reads one value with the grammar, checks and error positions of
  // read_value, and appends its subscriber form (as append_json_value would
  // write the tree) to out. Objects whose keys arrive out of order are put in
  // order once they are complete, by moving their members' finished text.
  bool write_value(std::string& out) {
    const int c = peek();
    switch (c) {
      case 'n':
        ++p_;
        if (!read_ident("ull")) return false;
        out.append("null");
        return true;
      case 't':
        ++p_;
        if (!read_ident("rue")) return false;
        out.append("true");
        return true;
      case 'f':
        ++p_;
        if (!read_ident("alse")) return false;
        out.append("false");
        return true;
      case '"': {
        ++p_;
        std::string_view text;
        if (!read_string(record_->unescaped, text)) return false;
        write_string(out, text);
        return true;
      }
      case '[':
        if (!enter()) return false;
        ++p_;
        if (!write_array(out)) return false;
        leave();
        return true;
      case '{':
        if (!enter()) return false;
        ++p_;
        if (!write_object(out)) return false;
        leave();
        return true;
      default:
        if (c == '-' || is_digit(c)) {
          Number n;
          if (!read_number(n)) return false;
          event_detail::append_json_value(out, number_value(n));
          return true;
        }
        return fail_peek(c < 0 ? kEofValue : std::string_view("expected value"));
    }
  }

  // A string read by read_string: text that came straight from the input
  // holds nothing to escape, so it goes out as it is.
  bool from_input(std::string_view text) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return p >= begin_ && p <= end_;
  }
  void write_string(std::string& out, std::string_view text) {
    if (from_input(text)) {
      out.push_back('"');
      out.append(text);
      out.push_back('"');
    } else {
      util::append_json_string(out, text);
    }
  }

  // After '['.
  bool write_array(std::string& out) {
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

  std::string_view member_key(const RecordScratch::Member& m) const {
    if (m.key != nullptr) return {m.key, m.key_size};
    return std::string_view(record_->keys).substr(m.key_at, m.key_size);
  }

  // After '{'.
  bool write_object(std::string& out) {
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
      if (ordered && members.size() > first && !(member_key(members.back()) < member_key(m))) ordered = false;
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
  void put_in_order(std::string& out, std::size_t body, std::size_t first) {
    auto& members = record_->members;
    const auto begin = members.begin() + static_cast<std::ptrdiff_t>(first);
    std::stable_sort(begin, members.end(), [this](const auto& a, const auto& b) { return member_key(a) < member_key(b); });
    std::string& held = record_->held;
    held.assign(out, body, std::string::npos);
    out.resize(body);
    bool any = false;
    for (auto it = begin; it != members.end(); ++it) {
      if (it + 1 != members.end() && member_key(*it) == member_key(*(it + 1))) continue;
      if (any) out.push_back(',');
      any = true;
      out.append(held, it->begin - body, it->end - it->begin);
    }
  }

  // ---- typed fields ----

  bool read_text(std::string& out) {
    const int c = peek();
    if (c == '"') {
      ++p_;
      return read_string_into(out);
    }
    return fail_type("a string");
  }

  bool read_optional_text(std::optional<std::string>& out) {
    if (peek() == 'n') {
      ++p_;
      return read_ident("ull");
    }
    return read_text(out.emplace());
  }

  bool read_i64(std::int64_t& out) {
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

  bool read_bool(bool& out) {
    const int c = peek();
    if (c == 't' || c == 'f') {
      ++p_;
      out = c == 't';
      return read_ident(c == 't' ? "rue" : "alse");
    }
    return fail_type("a boolean");
  }

  // After the opening quote of a variant name.
  bool read_variant_name(const VariantSet& set, int& index) {
    std::string_view name;
    if (!read_string(scratch_, name)) return false;
    for (std::size_t i = 0; i < set.names.size(); ++i) {
      if (same_bytes(name, set.names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    std::string msg = "unknown variant `";
    append_variant_name(msg, name);
    msg.append("`, expected one of ").append(set.expected);
    return fail(std::move(msg));
  }

  // A variant as its name, or as {"name":null}.
  bool read_variant(const VariantSet& set, int& index) {
    int c = peek();
    if (c == '"') {
      ++p_;
      return read_variant_name(set, index);
    }
    if (c != '{') return fail_type(set.type);
    if (!enter()) return false;
    ++p_;
    c = peek();
    if (c != '"') return fail_type("variant identifier");
    ++p_;
    if (!read_variant_name(set, index) || !expect_colon()) return false;
    c = peek();
    if (c != 'n') return fail_type("null");
    ++p_;
    if (!read_ident("ull")) return false;
    c = peek();
    if (c != '}') return fail(c < 0 ? kEofObject : std::string_view("expected `}` after the variant"));
    ++p_;
    leave();
    return true;
  }

  // A record as an object or as an array of its fields in declaration order.
  // fill(f) reads the value of field f, a value of the record's field enum.
  template <class FieldEnum, class Fill>
  bool read_record(const RecordShape& shape, Fill&& fill) {
    int c = peek();
    if (c == '{') {
      if (!enter()) return false;
      ++p_;
      std::uint32_t seen = 0;
      for (bool first = true;; first = false) {
        c = peek();
        if (c == '}') break;
        if (!first) {
          if (c != ',') return fail_peek(c < 0 ? kEofObject : std::string_view("expected `,` or `}`"));
          ++p_;
          c = peek();
          if (c == '}') return fail_peek("trailing comma");
          if (c < 0) return fail_peek(kEofValue);
        } else if (c < 0) {
          return fail_peek(kEofObject);
        }
        if (c != '"') return fail_peek("key must be a string");
        ++p_;
        std::string_view key;
        if (!read_string(scratch_, key)) return false;
        const int field = field_index(shape, key);
        if (field >= 0 && (seen & (1u << field)) != 0) {
          std::string msg = "duplicate field `";
          msg.append(key).push_back('`');
          return fail_in_record(std::move(msg), '}');
        }
        if (!expect_colon()) return false;
        if (field < 0) {
          if (!skip_value()) return false;
        } else {
          seen |= 1u << field;
          if (!fill(static_cast<FieldEnum>(field))) return false;
        }
      }
      ++p_;
      leave();
      if (const std::uint32_t missing = shape.required & ~seen; missing != 0) {
        std::string msg = "missing field `";
        msg.append(shape.fields[static_cast<std::size_t>(std::countr_zero(missing))]).push_back('`');
        return fail(std::move(msg));
      }
      return true;
    }
    if (c == '[') {
      if (!enter()) return false;
      ++p_;
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        c = peek();
        if (c == ']') {
          std::string msg = "invalid length " + std::to_string(i) + ", expected ";
          msg.append(shape.length_hint);
          return fail_in_record(std::move(msg), ']');
        }
        if (i > 0) {
          if (c != ',') return fail_peek(c < 0 ? kEofList : std::string_view("expected `,` or `]`"));
          ++p_;
          c = peek();
          if (c == ']') return fail_peek("trailing comma");
          if (c < 0) return fail_peek(kEofValue);
        } else if (c < 0) {
          return fail_peek(kEofList);
        }
        if (!fill(static_cast<FieldEnum>(i))) return false;
      }
      c = peek();
      if (c == ']') {
        ++p_;
        leave();
        return true;
      }
      if (c < 0) return fail_peek(kEofList);
      if (c == ',') {
        ++p_;
        return fail_peek(peek() == ']' ? "trailing comma" : "trailing characters");
      }
      return fail_peek("trailing characters");
    }
    if (c < 0) return fail_peek(kEofValue);
    return fail_type(shape.type);
  }

  // A nested record that may also be null (absent).
  template <class T, class Read>
  bool read_optional_record(std::optional<T>& out, Read&& read) {
    if (peek() == 'n') {
      ++p_;
      return read_ident("ull");
    }
    return read(out.emplace());
  }

  bool read_commit(Commit& out) {
    return read_record<CommitField>(kCommitShape, [&](CommitField field) {
      switch (field) {
        case CommitField::rev:
          return read_text(out.rev);
        case CommitField::operation: {
          int op = 0;
          if (!read_variant(kOperationVariants, op)) return false;
          out.operation = static_cast<CommitOperation>(op);
          return true;
        }
        case CommitField::collection:
          return read_text(out.collection);
        case CommitField::rkey:
          return read_text(out.rkey);
        case CommitField::cid:
          return read_optional_text(out.cid);
        case CommitField::record:
          if (peek() == 'n') {
            ++p_;
            return read_ident("ull");
          }
          return read_record_json(out.record);
      }
      __builtin_unreachable();  // every field is handled above
    });
  }

  bool read_record_json(std::optional<RecordJson>& out) {
    record_ = &record_scratch();
    std::string text;
    text.reserve(static_cast<std::size_t>(end_ - p_));
    if (!write_value(text)) return false;
    out = RecordJson::from_canonical(std::move(text));
    return true;
  }

  bool read_account(Account& out) {
    return read_record<AccountField>(kAccountShape, [&](AccountField field) {
      switch (field) {
        case AccountField::seq:
          return read_i64(out.seq);
        case AccountField::did:
          return read_text(out.did);
        case AccountField::time:
          return read_text(out.time);
        case AccountField::active:
          return read_bool(out.active);
        case AccountField::status:
          return read_optional_text(out.status);
      }
      __builtin_unreachable();
    });
  }

  bool read_identity(Identity& out) {
    return read_record<IdentityField>(kIdentityShape, [&](IdentityField field) {
      switch (field) {
        case IdentityField::seq:
          return read_i64(out.seq);
        case IdentityField::did:
          return read_text(out.did);
        case IdentityField::time:
          return read_text(out.time);
        case IdentityField::handle:
          return read_optional_text(out.handle);
      }
      __builtin_unreachable();
    });
  }

  bool read_event(Event& ev) {
    return read_record<Field>(kEventShape, [&](Field field) {
      switch (field) {
        case Field::did:
          return read_text(ev.did);
        case Field::time_us:
          return read_i64(ev.time_us);
        case Field::kind: {
          int kind = 0;
          if (!read_variant(kKindVariants, kind)) return false;
          ev.kind = static_cast<EventKind>(kind);
          return true;
        }
        case Field::commit:
          return read_optional_record(ev.commit, [&](Commit& c) { return read_commit(c); });
        case Field::account:
          return read_optional_record(ev.account, [&](Account& a) { return read_account(a); });
        case Field::identity:
          return read_optional_record(ev.identity, [&](Identity& i) { return read_identity(i); });
      }
      __builtin_unreachable();
    });
  }
};

}  // namespace

Result<Event> decode_event(std::string_view body) { return Decoder(body).run(); }

JsonValue event_detail::parse_json_tree(std::string_view text) {
  return Decoder(text).read_tree().value_or(JsonValue{});
}

}  // namespace brinewick

// A reader of one JSON text, for decoders that read it straight into their
// own types in a single pass: tokens, strings, numbers, typed scalars, values
// skipped or rewritten in their canonical form (the form RecordJson holds),
// and the error that stopped the read. It knows nothing of what the text
// describes.
//
// Error positions: every error carries a byte offset into the text. Errors
// about the byte just looked at include that byte ("peek" errors); errors found
// after consuming a token point at the token's last byte. Line and column are
// worked out from the offset only when an error is reported; the column counts
// bytes, and is 0 at the very start of a line.
//
// The calls a decoder makes for every field are defined here so that they
// inline into it; the rest lives in json_reader.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/util/json_escape.h"
#include "core/util/utf8.h"
#include "server/event/json_value.h"

namespace brinewick::event_detail {

// Names looked up while reading are a few bytes long: a plain loop beats a
// call to memcmp.
inline bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

struct JsonNumber;
struct JsonNumberShape;
struct RecordScratch;

inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";

class JsonReader {
 public:
  explicit JsonReader(std::string_view text)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())), p_(begin_), end_(begin_ + text.size()) {}

  // ---- whole texts ----

  // One value of any kind, as a tree.
  bool read_tree(JsonValue& out);
  // Nothing but whitespace is left.
  bool expect_end() {
    if (peek() >= 0) return fail_peek("trailing characters");
    return true;
  }
  // The error that stopped the read, with " at line L column C".
  std::string error_text() const;

  // ---- tokens ----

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
  // Consumes the byte peek() gave.
  void advance() { ++p_; }

  // Consumes the opening bracket peek() gave, counting it against the depth
  // budget.
  bool open() {
    if (--depth_left_ == 0) return fail_peek("recursion limit exceeded");
    ++p_;
    return true;
  }
  // A list or an object opened by open() was closed.
  void closed() { ++depth_left_; }
  // Reads one array or object with `read` one level deeper.
  template <class Read>
  bool nested(Read&& read) {
    if (!open() || !read()) return false;
    closed();
    return true;
  }

  // The rest of null, true or false, after the first letter.
  bool read_ident(std::string_view rest) {
    for (const char ch : rest) {
      if (p_ == end_) return fail(kEofValue);
      if (*p_++ != static_cast<unsigned char>(ch)) return fail("expected ident");
    }
    return true;
  }

  // At the first letter of null, true or false (not consumed): the whole
  // literal.
  bool read_literal(int c) {
    ++p_;
    return read_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
  }

  // For a value that may be null: when the next value is a null, reads it
  // and gives true, with ok telling whether it was read without error.
  bool read_if_null(bool& ok) {
    if (peek() != 'n') return false;
    ++p_;
    ok = read_ident("ull");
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

  // After the opening quote. `text` ends up viewing either the text itself
  // (no escapes) or buf (escapes decoded into it).
  bool read_string(std::string& buf, std::string_view& text) {
    const unsigned char* start = p_;
    bool high = false;
    const unsigned char* stop = util::find_json_special(p_, end_, high);
    if (stop < end_ && *stop == '"') {
      p_ = stop + 1;
      if (high && !util::valid_utf8(start, stop)) return fail("invalid unicode code point");
      text = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(stop - start));
      return true;
    }
    return read_escaped_string(start, stop, high, buf, text);
  }

  // After the opening quote; the text lands in out.
  bool read_string_into(std::string& out) {
    std::string_view text;
    if (!read_string(out, text)) return false;
    if (text.data() != out.data()) out.assign(text);
    return true;
  }

  // An object's key, from its opening quote; the view lives until the next
  // key or name is read.
  bool read_key(std::string_view& key) {
    if (peek() != '"') return fail_peek("key must be a string");
    ++p_;
    return read_string(scratch_, key);
  }

  // ---- lists and objects ----

  enum class Step { Next, Close, Fail };

  // Right after the opening bracket: the closing one (consumed) or the start
  // of the first element.
  Step first_item() { return first_element(kList); }
  Step first_member() { return first_element(kObject); }
  // After an element: the closing bracket (consumed), or a comma (consumed)
  // and the start of the next element.
  Step next_item() { return after_element(kList); }
  Step next_member() { return after_element(kObject); }
  // After the last element a list of fixed length may hold: its closing
  // bracket, consumed.
  bool end_of_full_list();

  // ---- typed values ----

  bool read_text(std::string& out) {
    if (peek() == '"') {
      ++p_;
      return read_string_into(out);
    }
    return fail_type("a string");
  }
  bool read_i64(std::int64_t& out);
  bool read_bool(bool& out) {
    const int c = peek();
    if (c == 't' || c == 'f') {
      out = c == 't';
      return read_literal(c);
    }
    return fail_type("a boolean");
  }
  // One of the given names, as a string or as {"name":null}; `type` names
  // the set in messages. index is the name's place in names.
  bool read_variant(std::string_view type, std::span<const std::string_view> names, std::size_t& index);

  // Skips one well-formed value of any depth, without recursion.
  bool skip_value();
  // Reads one value with the grammar, checks and error positions of
  // read_tree, and appends its canonical form (as append_json_value would
  // write the tree) to out.
  bool read_canonical(std::string& out);

  // ---- errors ----

  // Error whose position is the last consumed byte.
  bool fail(std::string_view msg);
  bool fail(const char* msg) { return fail(std::string_view(msg)); }
  bool fail(std::string&& msg);
  // Error about the byte under the cursor, which counts as consumed.
  bool fail_peek(std::string_view msg);
  bool fail_peek(const char* msg) { return fail_peek(std::string_view(msg)); }
  // Error found inside a list or an object once a key or element was read:
  // its closing bracket, when it comes next, is consumed before the position
  // is taken.
  bool fail_before_close(std::string&& msg, int close);
  // The byte under the cursor starts a value of the wrong type: reads that
  // value (so the error points past it) and reports what it was.
  bool fail_type(std::string_view expected);

 private:
  // What a list's or an object's brackets are and what its errors say.
  struct Brackets {
    int close;
    std::string_view eof;
    std::string_view expected;
  };
  static constexpr Brackets kList{']', kEofList, "expected `,` or `]`"};
  static constexpr Brackets kObject{'}', kEofObject, "expected `,` or `}`"};

  const unsigned char* const begin_;
  const unsigned char* p_;
  const unsigned char* const end_;
  // Open objects and arrays allowed, counting the outermost, is one less
  // than this.
  int depth_left_ = 128;
  std::string err_;
  std::size_t err_at_ = 0;
  std::string scratch_;     // decoded keys and variant names that hold escapes
  std::string skip_stack_;  // open brackets of a value being skipped
  RecordScratch* record_ = nullptr;

  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  Step first_element(const Brackets& b) {
    const int c = peek();
    if (c == b.close) {
      ++p_;
      return Step::Close;
    }
    if (c < 0) return fail_peek(b.eof), Step::Fail;
    return Step::Next;
  }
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

  bool read_escaped_string(const unsigned char* start, const unsigned char* stop, bool high, std::string& buf,
                           std::string_view& text);
  bool read_hex4(std::uint32_t& out);
  bool read_escape(std::string& out);
  bool skip_string();
  bool scan_number(JsonNumberShape& s);
  bool read_number(JsonNumber& n);
  bool read_variant_name(std::span<const std::string_view> names, std::size_t& index);

  bool read_value(JsonValue& out);
  bool read_array(JsonValue::Array& items);
  bool read_object(JsonValue::Object& members);

  bool write_value(std::string& out);
  bool from_input(std::string_view text) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return p >= begin_ && p <= end_;
  }
  void write_string(std::string& out, std::string_view text);
  bool write_array(std::string& out);
  bool write_object(std::string& out);
  void put_in_order(std::string& out, std::size_t body, std::size_t first);
};

}  // namespace brinewick::event_detail

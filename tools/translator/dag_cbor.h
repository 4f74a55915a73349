// A pull reader of DAG-CBOR items over libcbor's streaming decoder.
//
// libcbor's streaming interface decodes one item head per call and hands the
// value to a callback; this class turns that into "give me the next item",
// which the relay-message decoder walks with plain recursive descent. The tree
// interface (cbor_load) is not used: it allocates every item and frees trees
// recursively, so a hostile record nested a million levels deep would exhaust
// the stack. Here nesting is bounded by the callers, strings are views into
// the caller's buffer, and nothing is allocated.
//
// What DAG-CBOR forbids is refused: indefinite lengths, `undefined`, and
// (by the callers) tags other than 42 and map keys that are not text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brinewick::translator {

// Anything wrong with the bytes of a relay message. The message is one line.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace cbor {

enum class Type : std::uint8_t { Uint, Negint, Bytes, Text, Array, Map, Tag, Float, Bool, Null };

struct Item {
  Type type = Type::Null;
  // Uint: the value. Negint: n, for the value -1 - n. Array and Map: the
  // number of elements (pairs for a map). Tag: the tag number.
  std::uint64_t value = 0;
  double f = 0;                // Float
  bool b = false;              // Bool
  std::string_view str;        // Bytes and Text: a view into the input
};

std::string_view type_name(Type t);

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  // Decodes the next item head. Throws DecodeError on malformed, truncated
  // or forbidden input.
  Item next();

  // Skips one whole value (with everything nested in it).
  void skip();

  // Convenience for fixed shapes: the next item, which must be of type t.
  Item expect(Type t, std::string_view what);

  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace cbor
}  // namespace brinewick::translator

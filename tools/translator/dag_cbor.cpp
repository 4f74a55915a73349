/*
 * Implements the pull reader: next() hands libcbor one item head, a callback stores its type and
 * value in an Item through the Context pointer, and next() then checks the outcome and moves the
 * position on. skip() and expect() are built on next(), so its checks on truncation, forbidden
 * items and counts hold for them too. Errors are thrown as DecodeError with a byte offset.
 */
#include "dag_cbor.h"

#include <cbor.h>

#include <fmt/format.h>

namespace brinewick::translator::cbor {

namespace {

// What one decode call shares with its callbacks; it lives on the stack of next().
struct Context {
  Item* item;
  const char* forbidden;  // set when the item is one DAG-CBOR does not allow
};

Context& ctx(void* p) { return *static_cast<Context*>(p); }

// Integers, counts and tags: a type and a number.
template <Type T, class N>
void on_number(void* p, N v) {
  ctx(p).item->type = T;
  ctx(p).item->value = v;
}

// Stores a view into the reader's input, not a copy, so the Item's string is valid only as long as
// that buffer.
template <Type T>
void on_string(void* p, cbor_data data, std::size_t n) {
  ctx(p).item->type = T;
  ctx(p).item->str = std::string_view(reinterpret_cast<const char*>(data), n);
}

// Half and single precision come as float, double as itself.
template <class F>
void on_float(void* p, F f) {
  ctx(p).item->type = Type::Float;
  ctx(p).item->f = f;
}

void on_null(void* p) { ctx(p).item->type = Type::Null; }
void on_bool(void* p, bool b) {
  ctx(p).item->type = Type::Bool;
  ctx(p).item->b = b;
}
// The callbacks for forbidden items only leave a reason behind; next() throws it once libcbor has
// returned, so no exception has to pass through C code.
void on_indefinite(void* p) { ctx(p).forbidden = "indefinite-length item"; }
void on_undefined(void* p) { ctx(p).forbidden = "undefined"; }
void on_break(void* p) { ctx(p).forbidden = "break outside an indefinite-length item"; }

// Starts from libcbor's empty callbacks, so the table has no null entries. The integer width of
// each on_number is deduced from the field it is assigned to.
const cbor_callbacks kCallbacks = [] {
  cbor_callbacks c = cbor_empty_callbacks;
  c.uint8 = on_number<Type::Uint>;
  c.uint16 = on_number<Type::Uint>;
  c.uint32 = on_number<Type::Uint>;
  c.uint64 = on_number<Type::Uint>;
  c.negint8 = on_number<Type::Negint>;
  c.negint16 = on_number<Type::Negint>;
  c.negint32 = on_number<Type::Negint>;
  c.negint64 = on_number<Type::Negint>;
  c.byte_string = on_string<Type::Bytes>;
  c.byte_string_start = on_indefinite;
  c.string = on_string<Type::Text>;
  c.string_start = on_indefinite;
  c.array_start = on_number<Type::Array>;
  c.indef_array_start = on_indefinite;
  c.map_start = on_number<Type::Map>;
  c.indef_map_start = on_indefinite;
  c.tag = on_number<Type::Tag>;
  c.float2 = on_float;
  c.float4 = on_float;
  c.float8 = on_float;
  c.undefined = on_undefined;
  c.null = on_null;
  c.boolean = on_bool;
  c.indef_break = on_break;
  return c;
}();

}  // namespace

std::string_view type_name(Type t) {
  switch (t) {
    case Type::Uint: return "unsigned integer";
    case Type::Negint: return "negative integer";
    case Type::Bytes: return "byte string";
    case Type::Text: return "text string";
    case Type::Array: return "array";
    case Type::Map: return "map";
    case Type::Tag: return "tag";
    case Type::Float: return "float";
    case Type::Bool: return "boolean";
    case Type::Null: return "null";
  }
  return "item";
}

Item Reader::next() {
  if (pos_ >= data_.size()) throw DecodeError(fmt::format("CBOR ends early at byte {}", pos_));
  Item item;
  Context c{&item, nullptr};
  const cbor_decoder_result r = cbor_stream_decode(data_.data() + pos_, data_.size() - pos_, &kCallbacks, &c);
  if (r.status == CBOR_DECODER_NEDATA) throw DecodeError(fmt::format("CBOR ends early at byte {}", pos_));
  if (r.status != CBOR_DECODER_FINISHED) throw DecodeError(fmt::format("malformed CBOR at byte {}", pos_));
  // Tested after the status, because a forbidden item is well-formed CBOR and decodes with
  // success.
  if (c.forbidden != nullptr) throw DecodeError(fmt::format("{} at byte {} is not allowed in DAG-CBOR", c.forbidden, pos_));
  // Moved before the count check, which compares with the bytes after the head: an array of 4 with
  // 3 bytes left is refused. The error subtracts r.read to name the head's own offset.
  pos_ += r.read;
  // Every element takes at least one byte: a count beyond what is left is a
  // lie, and refusing it early keeps skip() free of overflows.
  if ((item.type == Type::Array || item.type == Type::Map) && item.value > data_.size() - pos_)
    throw DecodeError(fmt::format("{} of {} elements at byte {} is longer than its frame", type_name(item.type),
                                  item.value, pos_ - r.read));
  return item;
}

// Counts the values still owed instead of recursing, so deep nesting costs no stack. For [1, {"a":
// 2}] the count after each item runs 2, 1, 2, 1, 0.
void Reader::skip() {
  std::uint64_t pending = 1;
  while (pending > 0) {
    --pending;
    const Item item = next();
    if (item.type == Type::Array) pending += item.value;
    if (item.type == Type::Map) pending += 2 * item.value;
    if (item.type == Type::Tag) pending += 1;
  }
}

Item Reader::expect(Type t, std::string_view what) {
  // Saved first because next() moves the position past the item that the error has to point at.
  const std::size_t at = pos_;
  Item item = next();
  if (item.type != t)
    throw DecodeError(fmt::format("{} at byte {} is a {}, expected a {}", what, at, type_name(item.type), type_name(t)));
  return item;
}

}  // namespace brinewick::translator::cbor

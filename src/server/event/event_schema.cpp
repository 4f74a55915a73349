// Reading the event's records with one generic reader driven by their
// shapes (event_schema.h). Everything here is a template over the shape, so
// each record's field dispatch compiles to plain calls as a hand-written
// reader's would.
#include "server/event/event_schema.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "server/event/json_reader.h"
#include "server/event/json_value.h"

namespace brinewick::event_detail {
namespace {

using Step = JsonReader::Step;

template <class T>
constexpr bool kIsOptional = false;
template <class T>
constexpr bool kIsOptional<std::optional<T>> = true;

template <class R>
concept Record = requires { RecordShape<R>::fields; };

template <class E>
concept Variant = requires { VariantNames<E>::names; };

template <class R>
using Fields = std::remove_cvref_t<decltype(RecordShape<R>::fields)>;

template <class R>
constexpr std::size_t kFieldCount = std::tuple_size_v<Fields<R>>;

template <class R, std::size_t I>
using FieldType = typename std::tuple_element_t<I, Fields<R>>::Type;

// Every field is listed once, in the order of the record's name table, and
// names the record it belongs to.
template <class R>
consteval bool fields_follow_names() {
  if (kFieldCount<R> != RecordShape<R>::names.size() || kFieldCount<R> > 32) return false;
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return ((std::get<I>(RecordShape<R>::fields).index == I &&
             std::is_same_v<typename std::tuple_element_t<I, Fields<R>>::Record, R>) &&
            ...);
  }(std::make_index_sequence<kFieldCount<R>>{});
}

// Bit i set: field i is required.
template <class R>
consteval std::uint32_t required_fields() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return ((kIsOptional<FieldType<R, I>> ? 0u : 1u << I) | ... | 0u);
  }(std::make_index_sequence<kFieldCount<R>>{});
}

template <std::size_t N>
int field_index(const std::array<std::string_view, N>& names, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (same_bytes(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

template <Record R>
bool read_record(JsonReader& r, R& out);

// The value of one field, by the type of its member.

bool read_field(JsonReader& r, std::string& out) { return r.read_text(out); }

bool read_field(JsonReader& r, std::int64_t& out) { return r.read_i64(out); }

bool read_field(JsonReader& r, bool& out) { return r.read_bool(out); }

template <Variant E>
bool read_field(JsonReader& r, E& out) {
  std::size_t index = 0;
  if (!r.read_variant(VariantNames<E>::type, VariantNames<E>::names, index)) return false;
  out = static_cast<E>(index);
  return true;
}

// A record's JSON is kept as its subscriber form, written straight from the
// input.
bool read_field(JsonReader& r, RecordJson& out) {
  std::string text;
  if (!r.read_canonical(text)) return false;
  out = RecordJson::from_canonical(std::move(text));
  return true;
}

template <Record R>
bool read_field(JsonReader& r, R& out) {
  return read_record(r, out);
}

template <class T>
bool read_field(JsonReader& r, std::optional<T>& out) {
  if (bool ok = false; r.read_if_null(ok)) return ok;
  return read_field(r, out.emplace());
}

// Field `index` of out.
template <class R, std::size_t... I>
bool read_field_at(JsonReader& r, R& out, std::size_t index, std::index_sequence<I...>) {
  bool ok = false;
  static_cast<void>(((index == I && (ok = read_field(r, out.*(std::get<I>(RecordShape<R>::fields).member)), true)) || ...));
  return ok;
}

// A record as an object or as an array of its fields in declaration order.
template <Record R>
bool read_record(JsonReader& r, R& out) {
  using Shape = RecordShape<R>;
  static_assert(fields_follow_names<R>());
  constexpr auto kEach = std::make_index_sequence<kFieldCount<R>>{};
  const int c = r.peek();
  if (c == '{') {
    if (!r.open()) return false;
    std::uint32_t seen = 0;
    for (Step step = r.first_member(); step != Step::Close; step = r.next_member()) {
      if (step == Step::Fail) return false;
      std::string_view key;
      if (!r.read_key(key)) return false;
      const int field = field_index(Shape::names, key);
      if (field >= 0 && (seen & (1u << field)) != 0) {
        std::string msg = "duplicate field `";
        msg.append(key).push_back('`');
        return r.fail_before_close(std::move(msg), '}');
      }
      if (!r.expect_colon()) return false;
      if (field < 0) {
        if (!r.skip_value()) return false;
      } else {
        seen |= 1u << field;
        if (!read_field_at(r, out, static_cast<std::size_t>(field), kEach)) return false;
      }
    }
    r.closed();
    if (const std::uint32_t missing = required_fields<R>() & ~seen; missing != 0) {
      std::string msg = "missing field `";
      msg.append(Shape::names[static_cast<std::size_t>(std::countr_zero(missing))]).push_back('`');
      return r.fail(std::move(msg));
    }
    return true;
  }
  if (c == '[') {
    if (!r.open()) return false;
    for (std::size_t i = 0; i < kFieldCount<R>; ++i) {
      const Step step = i == 0 ? r.first_item() : r.next_item();
      if (step == Step::Fail) return false;
      if (step == Step::Close) {
        std::string msg = "invalid length " + std::to_string(i) + ", expected ";
        msg.append(Shape::type).append(" with ").append(std::to_string(kFieldCount<R>)).append(" elements");
        return r.fail(std::move(msg));
      }
      if (!read_field_at(r, out, i, kEach)) return false;
    }
    if (!r.end_of_full_list()) return false;
    r.closed();
    return true;
  }
  if (c < 0) return r.fail_peek(kEofValue);
  return r.fail_type(Shape::type);
}

}  // namespace

bool read_event(JsonReader& reader, Event& ev) { return read_record(reader, ev); }

}  // namespace brinewick::event_detail

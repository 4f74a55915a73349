// A commit's `record`: as the compact text subscribers receive, and as a JSON
// tree for code that looks inside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brinewick {

class JsonValue {
 public:
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Array = std::vector<JsonValue>;
  // Members sorted by key bytes, keys unique (a repeated key keeps the last value).
  using Object = std::vector<std::pair<std::string, JsonValue>>;
  // Non-negative integers that fit are uint64, negative ones int64, everything
  // else double.
  using Storage = std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

  JsonValue() = default;
  template <class T>
  JsonValue(T v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  bool operator==(const JsonValue& o) const;

 private:
  Storage v_;
};

// A JSON value held as its subscriber form: compact, object keys in ascending
// byte order with the last of a repeated key kept, minimal string escapes,
// integers as digits and other numbers in their shortest round-trip form. The
// event decoder writes this text straight from its input, so no tree is built
// per event; tree() reads it back for the rare caller that needs one.
class RecordJson {
 public:
  RecordJson() : text_("null") {}
  RecordJson(const JsonValue& v);  // NOLINT(google-explicit-constructor): the value's subscriber form

  // REQUIRES: text is already in the form above.
  static RecordJson from_canonical(std::string text);

  const std::string& text() const { return text_; }
  JsonValue tree() const;

  // Equality of the values, as JsonValue compares them.
  bool operator==(const RecordJson& o) const { return text_ == o.text_ || tree() == o.tree(); }

 private:
  std::string text_;
};

}  // namespace brinewick

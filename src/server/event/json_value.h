// The JSON tree held in a commit's `record`.
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace brinewick

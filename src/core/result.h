// A value or the Status of the failure that prevented it, for results that
// cross module borders.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/status.h"

namespace brinewick {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

// Holds either a T or a failed Status. Kept deliberately small: std::expected
// is not in the C++20 library we build with. A value costs what the T costs:
// the Status beside it is a code and a null pointer.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // A failure; the status must not be ok.
  Result(Status failure) : v_(std::in_place_index<1>, std::move(failure)) {  // NOLINT(google-explicit-constructor)
    assert(!std::get<1>(v_).ok());
  }
  template <class G>
    requires std::is_convertible_v<G, Status>
  Result(Unexpected<G> e) : Result(Status(std::move(e.error))) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  Status& error() & { return std::get<1>(v_); }
  const Status& error() const& { return std::get<1>(v_); }
  Status&& error() && { return std::get<1>(std::move(v_)); }
  // Ok, or the failure.
  Status status() const& { return ok() ? Status() : error(); }
  Status status() && { return ok() ? Status() : std::move(*this).error(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace brinewick

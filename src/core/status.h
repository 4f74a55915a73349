// The one error vocabulary of the code base: every function that reports a
// failure across a module border returns a Status, or a Result<T> that holds
// one (core/result.h).
//
// A Status is a code, for the code that acts on a failure, and a text, for
// the people who read it: the message is one line and is what log lines and
// answers show, word for word; the causes under it (outermost first) and the
// named details are there for the start-up report and for log fields. An ok
// Status is a code and a null pointer: making, copying and testing one costs
// no allocation.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brinewick {

class Status {
 public:
  enum class Code : std::uint8_t {
    ok,             // nothing failed
    invalid_input,  // what was given (a file, a request, a message, a value) is not acceptable as it is
    unavailable,    // the OS, the disk, the network or a peer failed or refused; trying again may work
    corruption,     // stored data cannot be read back as it was written
    exhausted,      // a limit or a resource ran out (free space, memory, a budget)
    internal,       // a failure of the program's own, none of the above
  };

  // A named detail: log lines about the failure carry it as a field of its
  // own, after the message (for example the address a bind tried).
  struct Detail {
    std::string name;
    std::string value;
  };

  Status() noexcept = default;
  // A failure; `code` must not be ok.
  Status(Code code, std::string message, std::vector<std::string> causes = {});

  static Status invalid_input(std::string message, std::vector<std::string> causes = {}) {
    return Status(Code::invalid_input, std::move(message), std::move(causes));
  }
  static Status unavailable(std::string message, std::vector<std::string> causes = {}) {
    return Status(Code::unavailable, std::move(message), std::move(causes));
  }
  static Status corruption(std::string message, std::vector<std::string> causes = {}) {
    return Status(Code::corruption, std::move(message), std::move(causes));
  }
  static Status exhausted(std::string message, std::vector<std::string> causes = {}) {
    return Status(Code::exhausted, std::move(message), std::move(causes));
  }
  static Status internal(std::string message, std::vector<std::string> causes = {}) {
    return Status(Code::internal, std::move(message), std::move(causes));
  }

  Status(const Status& other) : code_(other.code_), rep_(other.rep_ ? std::make_unique<Rep>(*other.rep_) : nullptr) {}
  Status& operator=(const Status& other) {
    if (this != &other) *this = Status(other);
    return *this;
  }
  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;
  ~Status() = default;

  bool ok() const { return code_ == Code::ok; }
  explicit operator bool() const { return ok(); }
  Code code() const { return code_; }

  // The display text, one line; empty when ok.
  const std::string& message() const { return rep_ ? rep_->message : empty_text(); }
  // Underlying causes, outermost first.
  const std::vector<std::string>& causes() const { return rep_ ? rep_->causes : empty_causes(); }
  const std::vector<Detail>& details() const { return rep_ ? rep_->details : empty_details(); }
  // The value of the detail of that name; empty when there is none.
  std::string_view detail(std::string_view name) const;

  // Adds a named detail to a failure (an ok Status stays as it is).
  Status&& with_detail(std::string name, std::string value) &&;
  // Wraps this failure under a new outermost message; the old message
  // becomes the first cause. The code stays.
  Status context(std::string outer) &&;

 private:
  struct Rep {
    std::string message;
    std::vector<std::string> causes;
    std::vector<Detail> details;
  };
  static const std::string& empty_text();
  static const std::vector<std::string>& empty_causes();
  static const std::vector<Detail>& empty_details();

  Code code_ = Code::ok;
  std::unique_ptr<Rep> rep_;  // null exactly when ok
};

// The start-up failure report written to standard error: "Error: " and the
// message, then the causes under "Caused by:".
std::string format_error_report(const Status& s);

// Writes the message (test failures and the tools' own output show it).
std::ostream& operator<<(std::ostream& out, const Status& s);

}  // namespace brinewick

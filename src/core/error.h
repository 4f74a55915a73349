// Error values: a one-line display text and an ordered chain of causes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace brinewick {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // The outermost message only; this is what log lines show.
  const std::string& message() const { return message_; }
  // Underlying causes, outermost first.
  const std::vector<std::string>& causes() const { return causes_; }

  // Named details that log lines about this error carry as fields of their
  // own, after the error's text (for example the address a bind tried).
  struct Detail {
    std::string name;
    std::string value;
  };
  const std::vector<Detail>& details() const { return details_; }
  Error&& with_detail(std::string name, std::string value) && {
    details_.push_back({std::move(name), std::move(value)});
    return std::move(*this);
  }

  // Wraps this error under a new outermost message; the old message becomes
  // the first cause.
  Error context(std::string outer) && {
    causes_.insert(causes_.begin(), std::move(message_));
    message_ = std::move(outer);
    return std::move(*this);
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::vector<Detail> details_;
};

// The start-up failure report written to standard error: "Error: " and the
// message, then the causes under "Caused by:".
std::string format_error_report(const Error& e);

}  // namespace brinewick

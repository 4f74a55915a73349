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
};

// The start-up failure report written to standard error: "Error: " and the
// message, then the causes under "Caused by:".
std::string format_error_report(const Error& e);

}  // namespace brinewick

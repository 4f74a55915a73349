// The texts the programs print for operating-system errors.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace brinewick::util {

namespace os_error_detail {
// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer
// and returns a status); these two overloads pick the text from either.
[[maybe_unused]] inline const char* strerror_result(const char* text, const char* /*buf*/) { return text; }
[[maybe_unused]] inline const char* strerror_result(int /*status*/, const char* buf) { return buf; }
}  // namespace os_error_detail

// The system's description of err ("No such file or directory"); unlike
// std::strerror, safe to call from several threads at once.
inline std::string os_error_description(int err) {
  char buf[256] = {};
  return os_error_detail::strerror_result(::strerror_r(err, buf, sizeof buf), buf);
}

// The description followed by " (os error N)".
inline std::string os_error_text(int err) {
  std::string out = os_error_description(err);
  out += " (os error ";
  out += std::to_string(err);
  out += ')';
  return out;
}

// A failed system call: what was being done and the errno it failed with.
// what() is "<context>: <description>"; with_code() adds " (os error N)" for
// the programs whose messages carry the number.
class OsError : public std::runtime_error {
 public:
  OsError(std::string context, int err)
      : std::runtime_error(context + ": " + os_error_description(err)), context_(std::move(context)), err_(err) {}

  const std::string& context() const { return context_; }
  int err() const { return err_; }
  std::string with_code() const { return context_ + ": " + os_error_text(err_); }

 private:
  std::string context_;
  int err_;
};

}  // namespace brinewick::util

/*
 * Builds, extends and prints the failures that Status carries. The text of a failure lives in a
 * heap-allocated Rep, and an ok Status has none, so the accessors fall back on shared empty
 * objects and the modifying methods leave an ok Status alone. Causes are kept outermost first, the
 * order in which format_error_report prints them.
 */
#include "core/status.h"

#include <cassert>
#include <cstddef>
#include <ostream>
#include <string_view>

namespace brinewick {

namespace {

// Appends `text` after a prefix already written; lines after the first are
// indented by `indent` spaces so that they line up with the first.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    // With no newline left, npos as the count takes the rest of the text. Each piece is ended with
    // a newline, including the last.
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (start != 0) out.append(indent, ' ');
    out.append(line);
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

Status::Status(Code code, std::string message, std::vector<std::string> causes)
    : code_(code), rep_(std::make_unique<Rep>(Rep{std::move(message), std::move(causes), {}})) {
  assert(code != Code::ok);
}

// Gives message() something to refer to when there is no Rep. The object is static because the
// accessor returns a reference that must outlive the call.
const std::string& Status::empty_text() {
  static const std::string empty;
  return empty;
}

const std::vector<std::string>& Status::empty_causes() {
  static const std::vector<std::string> empty;
  return empty;
}

const std::vector<Status::Detail>& Status::empty_details() {
  static const std::vector<Detail> empty;
  return empty;
}

// The first detail of that name wins. The view points into this Status, so it must not be used
// after the Status is changed or destroyed.
std::string_view Status::detail(std::string_view name) const {
  for (const Detail& d : details()) {
    if (d.name == name) return d.value;
  }
  return {};
}

// Appends without looking for an existing detail of the same name. The result refers to this same
// object, so it has to be consumed or moved from before a temporary Status ends.
Status&& Status::with_detail(std::string name, std::string value) && {
  if (rep_) rep_->details.push_back({std::move(name), std::move(value)});
  return std::move(*this);
}

Status Status::context(std::string outer) && {
  if (rep_) {
    // The old message must move into the causes before it is overwritten. Wrapping "b" (cause "c")
    // in "a" gives message "a" and causes "b", "c".
    rep_->causes.insert(rep_->causes.begin(), std::move(rep_->message));
    rep_->message = std::move(outer);
  }
  return std::move(*this);
}

std::string format_error_report(const Status& e) {
  std::string out = "Error: ";
  append_indented(out, e.message(), 0);
  const auto& causes = e.causes();
  if (causes.empty()) return out;

  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += "    ";
    append_indented(out, causes.front(), 4);
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    std::string number = std::to_string(i);
    // The number is right-aligned in five columns, then ": ".
    if (number.size() < 5) out.append(5 - number.size(), ' ');
    out += number;
    out += ": ";
    // Continuation lines start under the text: five columns plus ": " make 7, and a six-digit
    // number needs 8.
    append_indented(out, causes[i], number.size() < 5 ? 7 : number.size() + 2);
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const Status& s) { return out << s.message(); }

}  // namespace brinewick

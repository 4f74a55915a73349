#include "core/error.h"

#include <cstddef>
#include <string_view>

namespace brinewick {

namespace {

// Appends `text` after a prefix already written; lines after the first are
// indented by `indent` spaces so that they line up with the first.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (start != 0) out.append(indent, ' ');
    out.append(line);
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::string format_error_report(const Error& e) {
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
    append_indented(out, causes[i], number.size() < 5 ? 7 : number.size() + 2);
  }
  return out;
}

}  // namespace brinewick

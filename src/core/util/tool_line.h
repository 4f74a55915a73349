// A command-line tool's message on standard error: `<tool>: <text>`, one
// line written in one call, so that lines from two threads do not mix.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace brinewick::util {

template <class... Args>
void print_tool_line(std::string_view tool, fmt::format_string<Args...> f, Args&&... args) {
  std::string line(tool);
  line += ": ";
  line += fmt::format(f, std::forward<Args>(args)...);
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

}  // namespace brinewick::util

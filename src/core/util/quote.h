// A text in double quotes with quotes, backslashes and control characters
// escaped, as error reports and log lines show text values: `"a\"b\u{1}"`.
// Bytes from 0x80 up are kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace brinewick::util {

// How a NUL byte is shown: `\0` (log lines, configuration errors), or
// `\u{0}` like the other controls (the event decoder's error texts).
enum class QuotedNul : unsigned char { kBackslashZero, kBraced };

inline void append_debug_quoted(std::string& out, std::string_view s, QuotedNul nul = QuotedNul::kBackslashZero) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (u == 0 && nul == QuotedNul::kBackslashZero) {
          out.append("\\0");
        } else if (u < 0x20 || u == 0x7f) {
          out.append("\\u{");
          if (u >= 0x10) out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

inline std::string debug_quoted(std::string_view s) {
  std::string out;
  append_debug_quoted(out, s);
  return out;
}

}  // namespace brinewick::util

// Checks one line of an events file before it is sent: it must be exactly one
// JSON object. Also finds where the value of the top-level "time_us" key sits,
// so that --stamp can replace it without parsing the line again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brinewick::replay {

struct LineCheck {
  bool ok = false;
  std::string reason;  // when !ok: what is wrong, with the column (from 1)
  // Byte offset and length of the top-level "time_us" value; npos when the
  // object has no such key.
  std::size_t time_us_at = std::string_view::npos;
  std::size_t time_us_len = 0;
};

LineCheck check_line(std::string_view line);

}  // namespace brinewick::replay

// A syntax check of one JSON text (RFC 8259), with no tree built: used to
// verify a sample of the messages the server sends.
#pragma once

#include <string>
#include <string_view>

namespace brinewick::bench {

// True when text is exactly one JSON value, surrounded by nothing but white
// space. Otherwise why says where it went wrong.
bool is_valid_json(std::string_view text, std::string& why);

}  // namespace brinewick::bench

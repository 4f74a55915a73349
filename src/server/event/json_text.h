// Helpers shared by the event decoder and encoder: JSON trees and the two
// ways floating-point numbers are written out. Strings are scanned and
// escaped by core/util/json_escape.h.
#pragma once

#include <string>
#include <string_view>

namespace brinewick {
class JsonValue;
}

namespace brinewick::event_detail {

// Appends the compact form of a JSON tree (objects as they are held: a
// decoded tree already has its keys in order).
void append_json_value(std::string& out, const JsonValue& v);

// Reads back a text written by append_json_value or by the event decoder's
// record writer. Gives null for anything else.
JsonValue parse_json_tree(std::string_view text);

// Shortest round-trip form with a fraction or an exponent: 1000.0, 12.34,
// 0.001234, 1e30, 1.234e33, 1.5e-7. Non-finite values are written as null.
void append_json_float(std::string& out, double d);

// Plain positional notation with at least one fractional digit, used when a
// float is quoted in an error text: 1.0, -9223372036854775808.0, 0.0000001.
void append_plain_float(std::string& out, double d);

}  // namespace brinewick::event_detail

// DAG-CBOR values to the AT Protocol data model's JSON form: maps become
// objects (keys in the order the record holds them), CID links (tag 42)
// become {"$link": "<CID text>"}, byte strings {"$bytes": "<base64>"},
// integers are written digit for digit over the whole 64-bit range.
#pragma once

#include <string>
#include <string_view>

#include "dag_cbor.h"

namespace brinewick::translator {

// Deepest nesting of arrays and maps accepted inside a record (the record
// itself is level 1). The server accepts 127 levels counting the event and
// commit objects and the one level a $link or $bytes object adds.
inline constexpr int kMaxRecordDepth = 120;

// Appends s as a JSON string literal: quotation mark and backslash escaped,
// \b \t \n \f \r for those controls, \u00XX for the other controls, every
// other character as its UTF-8 bytes. Throws DecodeError when s is not
// well-formed UTF-8.
void append_json_string(std::string& out, std::string_view s);

// Appends the JSON form of the next whole value of r. Throws DecodeError for
// what the data model has no JSON form for: tags other than 42, map keys that
// are not text, NaN and infinities, ill-formed UTF-8, nesting deeper than
// depth_left.
void append_json_value(cbor::Reader& r, std::string& out, int depth_left = kMaxRecordDepth);

// A record block: exactly one value, which must be a map.
void append_record_json(std::string& out, std::string_view block);

// The binary CID inside the content of tag 42 (a zero byte, then the CID).
// Throws DecodeError when the content is not exactly that.
std::string_view link_cid(std::string_view tag_content);

}  // namespace brinewick::translator

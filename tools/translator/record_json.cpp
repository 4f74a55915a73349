/*
 * Converts DAG-CBOR values to JSON text by walking the reader and appending to the caller's
 * string. append_json_value recurses through arrays and maps with a falling depth budget, and
 * append_record_json wraps it for a whole block. A conversion that throws can leave partial output
 * behind; only append_record_json restores the string to its former length.
 */
#include "record_json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <span>

#include "cid.h"
#include "core/util/json_escape.h"

namespace brinewick::translator {

namespace {

void append_negint(std::string& out, std::uint64_t n) {
  // The value is -1 - n.
  if (n <= std::uint64_t(INT64_MAX)) {
    // In this range -1 - n cannot overflow: the largest n, INT64_MAX, gives INT64_MIN.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, -1 - static_cast<std::int64_t>(n));
    out.append(buf, r.ptr);
    return;
  }
  // Below the signed 64-bit range: write 1 + n, which may be 2^64.
  out += '-';
  // Here n + 1 would wrap to 0, so 2^64 is written out as text.
  if (n == UINT64_MAX) {
    out += "18446744073709551616";
    return;
  }
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n + 1);
  out.append(buf, r.ptr);
}

void append_float(std::string& out, double f) {
  if (!std::isfinite(f)) throw DecodeError("NaN and infinite floats have no JSON form");
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  // to_chars writes 1.0 as "1", which would read back as an integer, so ".0" is added. Text such
  // as "1e+20" already shows that it is a float.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// An array's elements or a map's members: n of them, `element` writing one,
// between brackets and separated by commas.
template <class Element>
void append_elements(std::string& out, char open, char close, std::uint64_t n, Element&& element) {
  out += open;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    element();
  }
  out += close;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  if (!util::append_json_string_if_utf8(out, s)) throw DecodeError("text is not well-formed UTF-8");
}

std::string_view link_cid(std::string_view tag_content) {
  if (tag_content.empty() || tag_content[0] != '\0') throw DecodeError("CID link does not start with the identity multibase byte");
  const std::string_view cid = tag_content.substr(1);
  // The CID must fill the rest of the content, so that the returned view is the CID and nothing
  // more.
  if (cid_length(cid, 0) != cid.size()) throw DecodeError("CID link has bytes after its CID");
  return cid;
}

// Each array or map needs at least 1 left and passes one less to its contents. With a budget of
// 120 the outermost map sees 120, the 120th nested level sees 1, and a 121st throws. Plain scalars
// are accepted at 0.
void append_json_value(cbor::Reader& r, std::string& out, int depth_left) {
  const cbor::Item item = r.next();
  switch (item.type) {
    case cbor::Type::Uint: {
      char buf[24];
      const auto res = std::to_chars(buf, buf + sizeof buf, item.value);
      out.append(buf, res.ptr);
      return;
    }
    case cbor::Type::Negint: append_negint(out, item.value); return;
    case cbor::Type::Float: append_float(out, item.f); return;
    case cbor::Type::Bool: out += item.b ? "true" : "false"; return;
    case cbor::Type::Null: out += "null"; return;
    case cbor::Type::Text: append_json_string(out, item.str); return;
    case cbor::Type::Bytes:
      // Byte strings and links hold no nested value, but they are written as JSON objects, so they
      // need a level as well.
      if (depth_left < 1) throw DecodeError("record nests too deeply");
      out += "{\"$bytes\":\"";
      append_base64(out, item.str);
      out += "\"}";
      return;
    case cbor::Type::Tag: {
      if (item.value != 42) throw DecodeError(fmt::format("CBOR tag {} is not allowed in DAG-CBOR", item.value));
      if (depth_left < 1) throw DecodeError("record nests too deeply");
      const cbor::Item content = r.expect(cbor::Type::Bytes, "CID link");
      out += "{\"$link\":\"";
      append_cid_text(out, link_cid(content.str));
      out += "\"}";
      return;
    }
    case cbor::Type::Array:
      if (depth_left < 1) throw DecodeError("record nests too deeply");
      append_elements(out, '[', ']', item.value, [&] { append_json_value(r, out, depth_left - 1); });
      return;
    case cbor::Type::Map:
      if (depth_left < 1) throw DecodeError("record nests too deeply");
      append_elements(out, '{', '}', item.value, [&] {
        const cbor::Item key = r.next();
        if (key.type != cbor::Type::Text) throw DecodeError(fmt::format("map key is a {}, not text", cbor::type_name(key.type)));
        append_json_string(out, key.str);
        out += ':';
        append_json_value(r, out, depth_left - 1);
      });
      return;
  }
}

void append_record_json(std::string& out, std::string_view block) {
  cbor::Reader r({reinterpret_cast<const std::uint8_t*>(block.data()), block.size()});
  const std::size_t start = out.size();
  try {
    const std::span<const std::uint8_t> rest = r.rest();
    // Looks at the first byte without consuming it. The top three bits are the CBOR major type,
    // and 5 is a map: 0xa1 >> 5 is 5.
    if (rest.empty() || (rest[0] >> 5) != 5) throw DecodeError("record is not a map");
    append_json_value(r, out);
    if (!r.at_end()) throw DecodeError("record block has bytes after its value");
  } catch (...) {
    // Drops the partial JSON whatever was thrown, so the caller finds its string as it was before
    // the call.
    out.resize(start);
    throw;
  }
}

}  // namespace brinewick::translator

// decode_event on arbitrary frame bodies, with the round-trip property:
// whatever decodes must encode, decode back to the same event, and encode to
// the same bytes again; a record's text must be its tree's form. A decode
// error must be one line ending in the position suffix.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/event/event.h"
#include "server/event/json_text.h"
#include "server/event/json_value.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "decode_event property broken: %s\n--- first (%zu bytes)\n%.*s\n--- second (%zu bytes)\n%.*s\n",
               what, a.size(), static_cast<int>(a.size()), a.data(), b.size(), static_cast<int>(b.size()), b.data());
  std::abort();
}

bool ends_with_position(std::string_view text) {
  // "... at line L column C"
  const auto at = text.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  const auto col = text.find(" column ", at);
  if (col == std::string_view::npos) return false;
  auto digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  return digits(text.substr(at + 9, col - at - 9)) && digits(text.substr(col + 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto first = brinewick::decode_event(body);
  if (!first) {
    const std::string& text = first.error().message();
    if (text.find('\n') != std::string::npos || !ends_with_position(text)) fail("malformed error text", text);
    return 0;
  }

  const std::string encoded = brinewick::encode_event(*first);
  auto second = brinewick::decode_event(encoded);
  if (!second) fail("the encoding does not decode", encoded, second.error().message());
  if (!(*second == *first)) fail("decoding the encoding gives another event", body, encoded);
  const std::string again = brinewick::encode_event(*second);
  if (again != encoded) fail("encoding is not stable", encoded, again);

  // The label is decided by kind alone and is never empty for bodiless kinds.
  const std::string_view label = brinewick::collection_label(*first);
  if (first->kind == brinewick::EventKind::Commit && first->commit) {
    if (label != first->commit->collection) fail("commit label is not the collection", label);
  } else if (label.empty() || label.front() != '<') {
    fail("label of a bodiless or non-commit event", label);
  }

  // A record's text, written straight from the input, is the form its tree
  // encodes to.
  if (first->commit && first->commit->record) {
    const std::string& text = first->commit->record->text();
    std::string from_tree;
    brinewick::event_detail::append_json_value(from_tree, first->commit->record->tree());
    if (from_tree != text) fail("record text is not its tree's form", text, from_tree);
  }
  return 0;
}

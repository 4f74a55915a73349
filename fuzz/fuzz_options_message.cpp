// A subscriber's options message, parsed and applied to a connection's
// settings: arbitrary client text.
//
// Properties: the message is taken or refused with a reason that fits a
// Close frame (at most 123 bytes of UTF-8); a taken message leaves no "*" in
// an exact collection, every prefix ends in a dot and holds no "*", and every
// entry (DIDs too) is non-empty, without commas; a collection under a prefix passes the
// filter; the settings a list does not name stay as they were.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/util/utf8.h"
#include "server/delivery/filter.h"
#include "server/delivery/live_options.h"

namespace {

using namespace brinewick;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "options message property broken: %s: [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

enum class Entries { Collections, Prefixes, Dids };

void check_entries(const delivery::StringSet& set, Entries kind) {
  for (const std::string& e : set) {
    if (e.empty()) fail("empty entry", e);
    if (e.find(',') != std::string::npos) fail("entry holds a comma", e);
    // DIDs are taken verbatim, stars and all.
    if (kind != Entries::Dids && e.find('*') != std::string::npos) fail("collection keeps a star", e);
    if (kind == Entries::Prefixes && e.back() != '.') fail("prefix does not end in a dot", e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  delivery::LiveSettings before;
  before.filter.collections = {"app.bsky.feed.like"};
  before.filter.dids = {"did:plc:before"};
  before.max_message_size = 7;

  auto update = delivery::parse_options_update(text);
  if (!update) {
    if (update.error().message().size() > 123 || !util::valid_utf8(update.error().message()))
      fail("reason unfit for a Close frame", update.error().message());
    return 0;
  }
  auto after = delivery::apply_options_update(before, *update);
  if (!after) {
    if (after.error().message() != "wantedCollections: `*` is allowed only as a final `.*`")
      fail("unknown refusal", after.error().message());
    return 0;
  }
  check_entries(after->filter.collections, Entries::Collections);
  check_entries(after->filter.collection_prefixes, Entries::Prefixes);
  check_entries(after->filter.dids, Entries::Dids);
  if (!update->wanted_collections && (after->filter.collections != before.filter.collections ||
                                      !after->filter.collection_prefixes.empty()))
    fail("collections changed without being named", text);
  if (!update->wanted_dids && after->filter.dids != before.filter.dids) fail("DIDs changed without being named", text);
  if (!update->max_message_size && after->max_message_size != 7) fail("size limit changed without being named", text);

  for (const std::string& prefix : after->filter.collection_prefixes) {
    Event e;
    e.did = after->filter.dids.empty() ? "did:plc:any" : *after->filter.dids.begin();
    e.kind = EventKind::Commit;
    e.commit.emplace();
    e.commit->collection = prefix + "x";
    if (!delivery::matches(after->filter, e)) fail("collection under a prefix skipped", e.commit->collection);
  }
  return 0;
}

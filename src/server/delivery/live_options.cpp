/*
 * Turns a subscriber's options message into new connection settings in two steps. The parse step
 * checks the JSON's shape and records which keys were present; the apply step builds filter sets
 * from the lists and merges them into its own copy of the settings. Neither step keeps state
 * between calls, and both return failures as values.
 */
#include "server/delivery/live_options.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace brinewick::delivery {

namespace json = boost::json;

namespace {

// The lists' entries, each a string.
Result<std::vector<std::string>> string_list(const json::value& v, std::string_view key) {
  const json::array* a = v.if_array();
  if (a == nullptr) return Status::invalid_input(std::string(key) + " must be a list of strings");
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const json::value& e : *a) {
    const json::string* s = e.if_string();
    if (s == nullptr) return Status::invalid_input(std::string(key) + " must be a list of strings");
    out.emplace_back(s->data(), s->size());
  }
  return out;
}

}  // namespace

Result<OptionsUpdate> parse_options_update(std::string_view text) {
  // With an error code passed in, malformed input is reported through `ec` instead of a thrown
  // exception.
  boost::system::error_code ec;
  // Deep nesting is refused by the parser's own limit (32 by default).
  const json::value doc = json::parse(text, ec);
  if (ec) return Status::invalid_input("options message is not valid JSON");
  const json::object* root = doc.if_object();
  if (root == nullptr) return Status::invalid_input("options message must be a JSON object");
  const json::value* type = root->if_contains("type");
  // The order matters: get_string requires a value that holds a string, so is_string is tested
  // first.
  if (type == nullptr || !type->is_string() || type->get_string() != "options_update") {
    return Status::invalid_input("unknown message type; expected options_update");
  }
  const json::value* payload_value = root->if_contains("payload");
  const json::object* payload = payload_value ? payload_value->if_object() : nullptr;
  if (payload == nullptr) return Status::invalid_input("options_update needs a payload object");

  OptionsUpdate u;
  // Presence alone sets the optional, so [] arrives as an empty list while a missing key stays
  // unset. A JSON null counts as present and is refused as a non-list.
  if (const json::value* v = payload->if_contains("wantedCollections")) {
    auto list = string_list(*v, "wantedCollections");
    if (!list) return unexpected(std::move(list).error());
    u.wanted_collections = std::move(*list);
  }
  if (const json::value* v = payload->if_contains("wantedDids")) {
    auto list = string_list(*v, "wantedDids");
    if (!list) return unexpected(std::move(list).error());
    u.wanted_dids = std::move(*list);
  }
  if (const json::value* v = payload->if_contains("maxMessageSizeBytes")) {
    // The parser stores 5 as int64 and uses uint64 only for integers above the int64 range, so
    // both kinds are accepted. -1 and 5.0 fall through to the error.
    if (v->is_uint64()) {
      u.max_message_size = v->get_uint64();
    } else if (v->is_int64() && v->get_int64() >= 0) {
      u.max_message_size = static_cast<std::uint64_t>(v->get_int64());
    } else {
      return Status::invalid_input("maxMessageSizeBytes must be a whole number from 0");
    }
  }
  return u;
}

Result<LiveSettings> apply_options_update(LiveSettings current, const OptionsUpdate& update) {
  if (update.wanted_collections) {
    auto collections = build_filter_set(*update.wanted_collections, kMaxWantedCollections, "wantedCollections");
    if (!collections) return unexpected(std::move(collections).error());
    SubscriberFilter f;
    f.collections = std::move(*collections);
    auto with_prefixes = with_collection_prefixes(std::move(f));
    if (!with_prefixes) return unexpected(std::move(with_prefixes).error());
    // Both sets are replaced together: after ["app.bsky.feed.*"] the exact set is empty and
    // earlier exact names no longer match.
    current.filter.collections = std::move(with_prefixes->collections);
    current.filter.collection_prefixes = std::move(with_prefixes->collection_prefixes);
  }
  if (update.wanted_dids) {
    auto dids = build_filter_set(*update.wanted_dids, kMaxWantedDids, "wantedDids");
    // The collections in `current` may already be replaced here, but returning the error discards
    // that copy.
    if (!dids) return unexpected(std::move(dids).error());
    current.filter.dids = std::move(*dids);
  }
  // Tests presence, not value: a given 0 is stored and lifts the limit.
  if (update.max_message_size) current.max_message_size = *update.max_message_size;
  return current;
}

}  // namespace brinewick::delivery

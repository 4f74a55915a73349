// The /subscribe query parser and the filter-set builder on arbitrary query
// strings, and handle_subscribe on a valid upgrade request carrying the query.
//
// Properties: a query either parses or fails with one of the five fixed error
// texts; every set entry is non-empty, holds no comma, has no white space at
// either end and survives being built again unchanged; an event whose DID and
// collection are entries passes the filter; handle_subscribe refuses exactly
// when the query does not parse (or asks for compression in a build without
// the dictionary; the subscriber limit is never reached here).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "core/dictionary.h"
#include "server/delivery/filter.h"
#include "server/ws_server/stream/server_state.h"
#include "server/ws_server/http/subscribe_request.h"

namespace {

namespace http = boost::beast::http;
using namespace brinewick;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "subscribe query property broken: %s: [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void check_set(const delivery::StringSet& set) {
  for (const std::string& entry : set) {
    if (entry.empty()) fail("empty entry", entry);
    if (entry.find(',') != std::string::npos) fail("entry holds a comma", entry);
    if (is_ascii_space(entry.front()) || is_ascii_space(entry.back())) fail("entry not trimmed", entry);
    const delivery::StringSet again = delivery::build_filter_set({entry});
    if (again.size() != 1 || *again.begin() != entry) fail("entry changes when built again", entry);
  }
}

Event commit_event(std::string did, std::string collection) {
  Event e;
  e.did = std::move(did);
  e.kind = EventKind::Commit;
  e.commit.emplace();
  e.commit->collection = std::move(collection);
  return e;
}

const ws::ServerState& state() {
  static const ws::ServerState s{broadcast::Sender<PublishedEvent>::create(1024), UINT64_MAX};
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  auto parsed = ws::parse_subscribe_query(query);
  if (!parsed) {
    static const std::set<std::string> texts = {
        "invalid digit found in string", "number too large to fit in target type",
        "number too small to fit in target type", "provided string was not `true` or `false`", "unsupported value"};
    if (!texts.count(parsed.error().message())) fail("unknown error text", parsed.error().message());
  } else {
    delivery::SubscriberFilter filter;
    filter.collections = delivery::build_filter_set(parsed->wanted_collections);
    filter.dids = delivery::build_filter_set(parsed->wanted_dids);
    check_set(filter.collections);
    check_set(filter.dids);

    const std::string did = filter.dids.empty() ? "did:plc:any" : *filter.dids.begin();
    const std::string collection = filter.collections.empty() ? "app.bsky.feed.post" : *filter.collections.begin();
    if (!delivery::matches(filter, commit_event(did, collection))) fail("listed DID and collection skipped", did);
    if (!filter.collections.empty()) {
      Event identity = commit_event(did, collection);
      identity.kind = EventKind::Identity;
      if (delivery::matches(filter, identity)) fail("identity event passed a collection filter", collection);
    }
  }

  // The same query behind a valid upgrade request. The target is built from
  // raw bytes, as the HTTP parser would hand them over.
  ws::Request req;
  req.method(http::verb::get);
  req.target("/subscribe?" + std::string(query));
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  auto outcome = ws::handle_subscribe(req, state());
  if (auto* refusal = std::get_if<ws::Refusal>(&outcome)) {
    if (parsed && parsed->compress.value_or(false) && !dict::available()) return 0;
    if (parsed) fail("refused a query that parses", refusal->body);
    if (refusal->status != http::status::bad_request ||
        refusal->body != "Failed to deserialize query string: " + parsed.error().message())
      fail("wrong refusal", refusal->body);
  } else {
    if (!parsed) fail("accepted a query that does not parse", query);
    const auto& accepted = std::get<ws::Acceptance>(outcome);
    if (accepted.compress != parsed->compress.value_or(false)) fail("compress flag differs", query);
    if (accepted.compress && !dict::available()) fail("compress accepted without a dictionary", query);
  }
  return 0;
}

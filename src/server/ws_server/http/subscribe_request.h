// GET /subscribe: the upgrade checks, the subscriber's options and the
// refusals that come before a subscriber connection starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/fields.hpp>

#include "core/result.h"
#include "server/delivery/filter.h"
#include "server/ws_server/stream/server_state.h"

namespace brinewick::ws {

struct SubscribeOptions {
  std::vector<std::string> wanted_collections;
  std::vector<std::string> wanted_dids;
  std::optional<std::int64_t> cursor;
  std::optional<bool> compress;
  std::optional<bool> require_hello;
  std::optional<std::uint64_t> max_message_size;  // read only with options by message on
};

// Decodes an application/x-www-form-urlencoded query into the options. The
// error text is what follows "Failed to deserialize query string: ".
// `live_options`: options by message are on, which adds maxMessageSizeBytes.
Result<SubscribeOptions> parse_subscribe_query(std::string_view query, bool live_options = false);

// Splits a request target into path and query (without the "?").
std::pair<std::string_view, std::string_view> split_target(std::string_view target);

struct Refusal {
  boost::beast::http::status status;
  std::string body;
};

struct Acceptance {
  delivery::SubscriberFilter filter;
  bool compress = false;
  // With options by message on: the connection waits for the client's first
  // options message before it sends anything.
  bool require_hello = false;
  std::uint64_t max_message_size = 0;  // 0: no limit
  // With a history: stored events from this time_us on come first.
  std::optional<std::int64_t> cursor;
  // The subscriber's place under max_subscribers, taken by the capacity check.
  SubscriberSlots::Slot slot;
};

// The request line and headers; no route reads a request body.
using Request = boost::beast::http::request_header<>;

// Runs the checks in order; the first that fails gives the refusal. On
// acceptance the caller answers 101 and starts the subscriber connection,
// which keeps the slot; an upgrade that fails gives it back by dropping it.
std::variant<Refusal, Acceptance> handle_subscribe(const Request& req, const ServerState& state);

}  // namespace brinewick::ws

/*
 * Decides whether a GET /subscribe request becomes a subscriber, giving either a Refusal with
 * status and text or an Acceptance with the options. handle_subscribe checks the headers first,
 * then has parse_subscribe_query decode the query, builds the filters and takes a capacity slot
 * last, so a request refused earlier never occupies one. The value parsers return an empty
 * optional for an empty value and a Status for a bad one; handle_subscribe puts the common prefix
 * before that text. Nothing here waits or writes to the socket.
 */
#include "server/ws_server/http/subscribe_request.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/dictionary.h"
#include "core/util/utf8.h"
#include "server/metrics/metrics.h"

namespace brinewick::ws {

namespace http = boost::beast::http;

namespace {

// The -1 lets form_decode tell a malformed escape from a digit of value 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every invalid UTF-8 sequence with U+FFFD, as form decoding does.
std::string utf8_lossy(std::string s) {
  if (util::valid_utf8(s)) return s;
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // A length of 0 means no valid sequence starts at i. The bytes 41 FF 80 42 become "A", one
    // U+FFFD and "B": FF is replaced and the stray 80 after it is skipped, not replaced a second
    // time.
    const std::size_t len = util::utf8_sequence_length(s, i);
    if (len) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      // Skip the continuation bytes of the broken sequence.
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
    }
  }
  return out;
}

// Percent escapes decoded, "+" read as a space; a malformed escape stays as
// it is.
std::string form_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      // "%2C" gives 2 << 4 | 12 = 44, a comma. The step of 2 here plus the loop's own passes all
      // three characters. A "%" with fewer than two characters after it, as in "100%", is copied
      // as it is.
      out += static_cast<char>(hex_value(in[i + 1]) << 4 | hex_value(in[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Checked only once everything is decoded, because a character may be spread over several
  // escapes: "%C3%A9" is valid UTF-8 only when its two bytes stand together.
  return utf8_lossy(std::move(out));
}

// An empty value counts as not given, so "cursor=" leaves the cursor unset. A sign with no digits
// after it is an error.
Result<std::optional<std::int64_t>> parse_i64(const std::string& v) {
  if (v.empty()) return std::optional<std::int64_t>();
  std::string_view digits = v;
  bool negative = false;
  // A sign written as a raw "+" arrives here as a space (form decoding reads
  // "+" as a space); cursor=+5 is meant as a signed number, so take it as one.
  if (digits[0] == '+' || digits[0] == '-' || digits[0] == ' ') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Status::invalid_input("invalid digit found in string");
  }
  // Accumulate towards the sign so that the minimum value parses.
  std::int64_t n = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (negative) {
      // Tests before multiplying, since signed overflow is undefined. With n at
      // -922337203685477580, d = 8 passes and gives exactly INT64_MIN; d = 9 moves the bound to
      // -922337203685477579 and is refused.
      if (n < (INT64_MIN + d) / 10) return Status::invalid_input("number too small to fit in target type");
      n = n * 10 - d;
    } else {
      if (n > (INT64_MAX - d) / 10) return Status::invalid_input("number too large to fit in target type");
      n = n * 10 + d;
    }
  }
  return std::optional<std::int64_t>(n);
}

// Takes no sign at all, so "-1" fails on its first character, and so does a raw "+1", which
// arrives with a leading space.
Result<std::optional<std::uint64_t>> parse_u64(const std::string& v) {
  if (v.empty()) return std::optional<std::uint64_t>();
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return Status::invalid_input("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The limit is 18446744073709551615: after 1844674407370955161 a last digit of 5 still fits
    // and a 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return Status::invalid_input("number too large to fit in target type");
    n = n * 10 + d;
  }
  return std::optional<std::uint64_t>(n);
}

// Exact lower-case words only: "True" and "1" are errors, while an empty value counts as not
// given.
Result<std::optional<bool>> parse_bool(const std::string& v) {
  if (v.empty()) return std::optional<bool>();
  if (v == "true") return std::optional<bool>(true);
  if (v == "false") return std::optional<bool>(false);
  return Status::invalid_input("provided string was not `true` or `false`");
}

// The casts to unsigned char matter: std::tolower is undefined for negative values other than EOF,
// and header bytes above 0x7F may be negative as char.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The first header of that name, if any.
std::optional<std::string_view> first_header(const Request& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  // The view points into req and is valid only as long as the header is there unchanged.
  return std::string_view(it->value().data(), it->value().size());
}

Refusal refuse(http::status s, std::string body) { return Refusal{s, std::move(body)}; }

}  // namespace

// Cuts at the first "?" only: "/subscribe?a=1?b" gives "/subscribe" and "a=1?b". Both parts are
// views into the argument.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// The two wanted lists collect repeated keys in order; the single-valued keys may appear once.
// Unknown keys are ignored, and maxMessageSizeBytes is one of them while live_options is off, so
// even a bad value for it passes then.
Result<SubscribeOptions> parse_subscribe_query(std::string_view query, bool live_options) {
  SubscribeOptions o;
  // Kept apart from the options because an empty value leaves its option unset: "cursor=&cursor=5"
  // is still refused as a repeat.
  bool seen_cursor = false, seen_compress = false, seen_hello = false, seen_size = false;
  while (!query.empty()) {
    const auto amp = query.find('&');
    // When there is no "&", amp is npos and the pair is all that is left of the query.
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Key and value are split before decoding, so an escaped "&" or "=" (%26, %3D) stays part of
    // the text. Without "=" the whole pair is the key and the value is empty.
    const std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));

    if (key == "wantedCollections") {
      o.wanted_collections.push_back(std::move(value));
    } else if (key == "wantedDids") {
      o.wanted_dids.push_back(std::move(value));
    } else if (key == "cursor" || key == "compress" || key == "requireHello") {
      // Picks the flag of the key at hand, so one repeat check serves all three.
      bool& seen = key == "cursor" ? seen_cursor : key == "compress" ? seen_compress : seen_hello;
      if (seen) return Status::invalid_input("unsupported value");
      seen = true;
      if (key == "cursor") {
        auto r = parse_i64(value);
        if (!r) return unexpected(std::move(r).error());
        o.cursor = *r;
      } else {
        auto r = parse_bool(value);
        if (!r) return unexpected(std::move(r).error());
        (key == "compress" ? o.compress : o.require_hello) = *r;
      }
    } else if (live_options && key == "maxMessageSizeBytes") {
      if (seen_size) return Status::invalid_input("unsupported value");
      seen_size = true;
      auto r = parse_u64(value);
      if (!r) return unexpected(std::move(r).error());
      o.max_message_size = *r;
    }
  }
  return o;
}

std::variant<Refusal, Acceptance> handle_subscribe(const Request& req, const ServerState& state) {
  if (req.method() != http::verb::get) return refuse(http::status::method_not_allowed, "Request method must be `GET`");

  auto connection = first_header(req, http::field::connection);
  bool has_upgrade = false;
  // A value that is not valid UTF-8 counts as having no upgrade. Otherwise a substring search is
  // enough to accept lists such as "keep-alive, Upgrade".
  if (connection && util::valid_utf8(*connection)) {
    std::string lower(*connection);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    has_upgrade = lower.find("upgrade") != std::string::npos;
  }
  if (!has_upgrade) return refuse(http::status::bad_request, "Connection header did not include 'upgrade'");

  auto upgrade = first_header(req, http::field::upgrade);
  if (!upgrade || !iequals(*upgrade, "websocket")) {
    return refuse(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
  }
  auto version = first_header(req, http::field::sec_websocket_version);
  if (!version || *version != "13") {
    return refuse(http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
  }
  // Only presence is checked here; the session hashes the value as it came.
  if (!first_header(req, http::field::sec_websocket_key)) {
    return refuse(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
  }
  // Only an HTTP/1.1 connection can switch protocols.
  if (req.version() != 11) {
    return refuse(http::status::upgrade_required,
                  "WebSocket request couldn't be upgraded since no upgrade state was present");
  }

  auto target = std::string_view(req.target().data(), req.target().size());
  auto parsed = parse_subscribe_query(split_target(target).second, state.live_options);
  if (!parsed)
    return refuse(http::status::bad_request, "Failed to deserialize query string: " + parsed.error().message());
  SubscribeOptions& opts = *parsed;

  const bool compress = opts.compress.value_or(false);
  // Only subscribers that ask for compression depend on the dictionary; the others go on without
  // it.
  if (compress && !dict::available()) {
    return refuse(http::status::service_unavailable,
                  "compress=true is unavailable: zstd dictionary not vendored in this build");
  }

  Acceptance a;
  auto collections = delivery::build_filter_set(opts.wanted_collections, delivery::kMaxWantedCollections, "wantedCollections");
  if (!collections)
    return refuse(http::status::bad_request, "Failed to deserialize query string: " + collections.error().message());
  auto dids = delivery::build_filter_set(opts.wanted_dids, delivery::kMaxWantedDids, "wantedDids");
  if (!dids) return refuse(http::status::bad_request, "Failed to deserialize query string: " + dids.error().message());
  a.filter.collections = std::move(*collections);
  a.filter.dids = std::move(*dids);
  a.compress = compress;
  // With live options off, requireHello has still been parsed, so a bad value is refused, but a
  // good one has no effect and the Acceptance keeps its defaults.
  if (state.live_options) {
    auto filter = delivery::with_collection_prefixes(std::move(a.filter));
    if (!filter)
      return refuse(http::status::bad_request, "Failed to deserialize query string: " + filter.error().message());
    a.filter = std::move(*filter);
    a.require_hello = opts.require_hello.value_or(false);
    a.max_message_size = opts.max_message_size.value_or(0);
  }
  // Without a replay source a valid cursor is dropped silently and the subscriber starts without
  // one.
  if (state.replay) a.cursor = opts.cursor;

  // The gauge comes into being with the first request that gets this far,
  // as before; the slots decide.
  metrics::subscribers_connected();
  // The slot is taken after every other check, and nothing below can refuse any more.
  auto slot = state.slots->try_take(state.max_subscribers);
  if (!slot) {
    metrics::subscribers_total().with("rejected_capacity").inc();
    return refuse(http::status::service_unavailable, "at subscriber capacity");
  }
  a.slot = std::move(*slot);
  return a;
}

}  // namespace brinewick::ws

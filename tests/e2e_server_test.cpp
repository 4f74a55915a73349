// The running server end to end: a translator stand-in on the Unix socket,
// real subscribers on the WebSocket listener, and the metrics page on both
// listeners.
#include <gtest/gtest.h>

#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/dictionary.h"
#include "support/server_process.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;

// These are the WebSocket frame opcodes from RFC 6455; the tests write the continuation opcode as
// a plain 0. The client's read_frame also reports two negative values that the cases rely on: -1
// when no frame came within the timeout, and -2 when the connection has ended.
constexpr int kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;
constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr const char* kMetricsType = "text/plain; version=0.0.4";
// Most cases wait on this gauge before they publish. A subscriber receives only what is published
// after it attached, so publishing without the wait could lose the first events and make the case
// fail at random.
constexpr const char* kConnected = "brinewick_server_subscribers_connected";

// Builds the series name as the metrics page writes it, so labelled("m", "reason", "x") gives
// m{reason="x"}. The value goes in as it is, so a label with a quote, backslash or line break must
// be passed already escaped, as the relay table in MetricsPage does.
std::string labelled(const std::string& name, const std::string& label, const std::string& value) {
  return name + "{" + label + "=\"" + value + "\"}";
}
std::string dropouts(const std::string& reason) {
  return labelled("brinewick_server_subscriber_dropouts_total", "reason", reason);
}
std::string events_sent(const std::string& compressed) {
  return labelled("brinewick_server_events_sent_total", "compressed", compressed);
}
std::string bytes_sent(const std::string& compressed) {
  return labelled("brinewick_server_bytes_sent_total", "compressed", compressed);
}
std::string subscribers_total(const std::string& outcome) {
  return labelled("brinewick_server_subscribers_total", "outcome", outcome);
}

// Counts matches that do not overlap, because the search resumes after the end of each match: "aa"
// occurs once in "aaa". The needle must not be empty, since the search position would then stop
// advancing.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// A JSON string literal with the escapes these tests need.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Only the quote and the backslash are escaped. A control character would go out raw and make
    // the JSON invalid, so events that contain one are written out by hand instead.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Events written in the exact form the server sends them on, so that the
// expected payload is the frame body itself.
std::string commit(const std::string& did, const std::string& collection, std::int64_t time_us = 1) {
  // Member order and the lack of spaces matter, because the tests compare whole strings. The
  // server emits did, time_us and kind before the body, and this text already has that form, so it
  // comes back unchanged. time_us also serves to tell apart events that are otherwise equal.
  return "{\"did\":" + quoted(did) + ",\"time_us\":" + std::to_string(time_us) +
         ",\"kind\":\"commit\",\"commit\":{\"rev\":\"3k\",\"operation\":\"create\",\"collection\":" +
         quoted(collection) + ",\"rkey\":\"3k2a\"}}";
}
// The kind says commit but there is no commit member. Such an event still passes a DID filter, is
// dropped by a collection filter because it has no collection to match, and is counted under the
// label <kind:commit_no_body>.
std::string commit_without_body(const std::string& did) {
  return "{\"did\":" + quoted(did) + ",\"time_us\":2,\"kind\":\"commit\"}";
}
// An identity event has no collection, so a subscriber with a collection filter does not get it.
// The DID is written twice, at the top level and in the body.
std::string identity(const std::string& did) {
  return "{\"did\":" + quoted(did) + ",\"time_us\":3,\"kind\":\"identity\",\"identity\":{\"seq\":1,\"did\":" +
         quoted(did) + ",\"time\":\"2024-01-01T00:00:00Z\",\"handle\":\"a.test\"}}";
}
std::string account(const std::string& did) {
  return "{\"did\":" + quoted(did) + ",\"time_us\":4,\"kind\":\"account\",\"account\":{\"seq\":2,\"did\":" +
         quoted(did) + ",\"time\":\"2024-01-01T00:00:00Z\",\"active\":false,\"status\":\"takendown\"}}";
}
// An identity event that also carries a commit body.
std::string identity_with_commit(const std::string& did, const std::string& collection) {
  // Shows that the kind decides and not the body. The event is held back from a subscriber that
  // asks for exactly this collection, and it is counted as <kind:identity>. The commit body stands
  // before the identity body because that is the order the server writes them in.
  return "{\"did\":" + quoted(did) +
         ",\"time_us\":5,\"kind\":\"identity\",\"commit\":{\"rev\":\"3k\",\"operation\":\"create\",\"collection\":" +
         quoted(collection) + ",\"rkey\":\"3k2a\"},\"identity\":{\"seq\":3,\"did\":" + quoted(did) +
         ",\"time\":\"2024-01-01T00:00:00Z\"}}";
}

// Translator input and the text a subscriber must receive for it.
struct Translation {
  // Used only in failure messages, to tell which row of the table went wrong.
  const char* name;
  // The frame body handed to the server; it may have any key order, spacing or extra members that
  // the server accepts.
  std::string input;
  // The exact bytes expected in the subscriber's frame. The comparison covers the whole string, so
  // key order, number format and escapes all count.
  std::string output;
};

// The rows pin down how events are rewritten. Top-level and commit members come out in a fixed
// order, unknown members such as "extra" are dropped, and a null cid, body or status is left out.
// Inside a record nulls are kept and keys are sorted, which puts "$type" before "createdAt". Of
// two equal keys the last wins, so "a":[1,...] followed by "a":[0] gives "a":[0].
const std::vector<Translation>& translations() {
  static const std::vector<Translation> t = {
      {"worked example",
       R"({ "kind": "commit", "did": "did:plc:abc", "time_us": 1700000000000000, "extra": 1, "commit": { "rev": "3k", "operation": "create", "collection": "app.bsky.feed.like", "rkey": "3k2a", "cid": null, "record": { "subject": { "uri": "x" }, "createdAt": "2024-01-01T00:00:00Z", "$type": "app.bsky.feed.like" } } })",
       R"({"did":"did:plc:abc","time_us":1700000000000000,"kind":"commit","commit":{"rev":"3k","operation":"create","collection":"app.bsky.feed.like","rkey":"3k2a","record":{"$type":"app.bsky.feed.like","createdAt":"2024-01-01T00:00:00Z","subject":{"uri":"x"}}}})"},
      {"record numbers and string escapes",
       "{\"did\":\"did:plc:n\",\"time_us\":-5,\"kind\":\"commit\",\"commit\":{\"rev\":\"r\",\"operation\":\"update\","
       "\"collection\":\"c.d\",\"rkey\":\"k\",\"cid\":\"bafy\",\"record\":{\"b\":1.5,\"a\":[1,-2,1e3,18446744073709551615,"
       "\"t\\u0001\\\"\\\\\\/\\u00e9\\t\"],\"a\":[0],\"n\":null}}}",
       "{\"did\":\"did:plc:n\",\"time_us\":-5,\"kind\":\"commit\",\"commit\":{\"rev\":\"r\",\"operation\":\"update\","
       "\"collection\":\"c.d\",\"rkey\":\"k\",\"cid\":\"bafy\",\"record\":{\"a\":[0],\"b\":1.5,\"n\":null}}}"},
      {"array of values in record",
       "{\"did\":\"did:plc:v\",\"time_us\":0,\"kind\":\"commit\",\"commit\":{\"rev\":\"r\",\"operation\":\"delete\","
       "\"collection\":\"c.d\",\"rkey\":\"k\",\"record\":[1,-2,1e3,18446744073709551615,\"t\\u0001\\\"\\\\\\/\\u00e9\\t\"]}}",
       "{\"did\":\"did:plc:v\",\"time_us\":0,\"kind\":\"commit\",\"commit\":{\"rev\":\"r\",\"operation\":\"delete\","
       "\"collection\":\"c.d\",\"rkey\":\"k\",\"record\":[1,-2,1000.0,18446744073709551615,\"t\\u0001\\\"\\\\/\xc3\xa9\\t\"]}}"},
      {"account with keys shuffled and a null body",
       R"({"kind":"account","time_us":1,"identity":null,"did":"did:plc:a","account":{"active":true,"status":null,"time":"t","did":"did:plc:a","seq":9}})",
       R"({"did":"did:plc:a","time_us":1,"kind":"account","account":{"seq":9,"did":"did:plc:a","time":"t","active":true}})"},
      {"array form",
       R"(["did:plc:arr",5,"identity",null,null,{"seq":1,"did":"did:plc:arr","time":"t","handle":"h.test"}])",
       R"({"did":"did:plc:arr","time_us":5,"kind":"identity","identity":{"seq":1,"did":"did:plc:arr","time":"t","handle":"h.test"}})"},
      {"control and non-ASCII characters",
       "{\"did\":\"did:plc:\\u0000\\b\\t\\n\\u000b\\f\\r\\u001f\\u007f\\u2028\\ud83d\\ude00\\/\",\"time_us\":1,"
       "\"kind\":\"account\",\"account\":{\"seq\":1,\"did\":\"x\",\"time\":\"t\",\"active\":true,\"status\":\"\xc3\xa9\"}}",
       "{\"did\":\"did:plc:\\u0000\\b\\t\\n\\u000b\\f\\r\\u001f\x7f\xe2\x80\xa8\xf0\x9f\x98\x80/\",\"time_us\":1,"
       "\"kind\":\"account\",\"account\":{\"seq\":1,\"did\":\"x\",\"time\":\"t\",\"active\":true,\"status\":\"\xc3\xa9\"}}"},
      {"floating-point numbers", R"({"did":"d","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"c","rkey":"k","record":[1e3,1.5e-7,0.5,-2.25,1E2]}})",
       R"({"did":"d","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"c","rkey":"k","record":[1000.0,1.5e-7,0.5,-2.25,100.0]}})"},
      {"commit kind without body", "{\"did\":\"did:plc:e\",\"time_us\":9,\"kind\":\"commit\"}\n ",
       R"({"did":"did:plc:e","time_us":9,"kind":"commit"})"},
  };
  return t;
}

// The server with a translator stand-in that is listening before the server
// starts, so the translator client attaches on its first attempt.
using LiveServer = ServerProcess;

// Reads data frames until one with the marker payload arrives; returns the
// payloads before it (nullopt when the marker never came).
std::optional<std::vector<std::string>> read_until(WsClient& c, const std::string& marker,
                                                   std::chrono::milliseconds timeout = 5s) {
  // Only payloads are compared, so the marker must arrive as uncompressed text. Opcodes are not
  // checked either: a Pong or Close frame that arrives before the marker lands in the result and
  // shows up as an unexpected entry.
  std::vector<std::string> got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each read gets only the time still left, so the timeout bounds the whole wait and not the
    // wait for a single frame.
    auto f = c.read_frame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    // A negative opcode means that time ran out or the connection ended. In both cases the marker
    // can no longer be relied on, and the payloads gathered so far are discarded.
    if (f.opcode < 0) return std::nullopt;
    if (f.payload == marker) return got;
    got.push_back(f.payload);
  }
  return std::nullopt;
}

// A Close frame's payload: status code and reason.
std::string close_payload(std::uint16_t code, const std::string& reason) {
  // The code goes first in network byte order: 1000 is 0x03E8 and becomes the bytes 03 E8. The
  // reason follows with no separator or terminator.
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xff);
  return p + reason;
}

// ---------------------------------------------------------------------------
// One server per suite, shared by the cases that leave it as they found it:
// every case ends with no subscriber connected. `Extra` is added to the
// server's configuration.

template <const char* Extra>
class ServerSuite : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first case of a suite. Each configuration text gives its
  // own instantiation of the template, and with it its own live_ pointer, so suites with different
  // settings do not share a server.
  static void SetUpTestSuite() { live_ = new LiveServer(Extra); }
  static void TearDownTestSuite() {
    delete live_;
    live_ = nullptr;
  }
  // A fatal failure in SetUp makes GoogleTest skip the case body, so a server that did not start
  // gives one clear message per case and not a string of timeouts.
  void SetUp() override { ASSERT_TRUE(live_->ready()) << "server did not start with the translator attached"; }
  void TearDown() override {
    // The body's clients are destroyed before this runs, but the server notices a lost connection
    // a little later, hence the wait. Without it the next case could see an old subscriber in the
    // gauge and mistake it for its own.
    EXPECT_TRUE(live_->wait_metric(kConnected, 0)) << "a subscriber is still connected after the case";
  }
  static LiveServer& live() { return *live_; }

 private:
  // Owned by the suite from SetUpTestSuite to TearDownTestSuite, so live() may be used only
  // between the two.
  static inline LiveServer* live_ = nullptr;
};

// A named array is needed here because a string literal cannot be a template argument of type
// const char*. The empty text adds nothing to the server's configuration.
constexpr char kPlainConfig[] = "";
class SharedServer : public ServerSuite<kPlainConfig> {};

// ---- Routes

TEST_F(SharedServer, RoutesAnswerByPathAndMethod) {
  // The same path can give different answers on the two listeners. For example, /health is 200 on
  // the WebSocket listener and 404 on the metrics listener, whatever the method.
  enum Listener { Ws, Metrics };
  struct Case {
    Listener listener;
    const char* method;
    const char* target;
    int status;
    const char* content_type;  // nullptr: no content type
    const char* body;          // nullptr: not checked (the metrics page)
  };
  // The rows separate two decisions: the path is looked up first, then the method. An unknown path
  // is 404 even for POST, and a known one with a wrong method is 405. Paths match exactly,
  // including letter case and a trailing slash, after the query string has been set aside.
  const Case cases[] = {
      {Ws, "GET", "/", 404, nullptr, ""},
      {Ws, "GET", "/Health", 404, nullptr, ""},
      {Ws, "GET", "/health/", 404, nullptr, ""},
      {Ws, "GET", "/metrics/", 404, nullptr, ""},
      {Ws, "GET", "/subscribe/", 404, nullptr, ""},
      {Ws, "POST", "/nowhere", 404, nullptr, ""},
      {Ws, "GET", "/health", 200, kPlainText, "ok"},
      {Ws, "GET", "/health?verbose=1&x", 200, kPlainText, "ok"},
      {Ws, "GET", "/metrics", 200, kMetricsType, nullptr},
      {Ws, "GET", "/metrics?name=x", 200, kMetricsType, nullptr},
      {Ws, "POST", "/health", 405, nullptr, ""},
      {Ws, "POST", "/metrics", 405, nullptr, ""},
      {Ws, "POST", "/subscribe", 405, nullptr, ""},
      {Ws, "DELETE", "/health", 405, nullptr, ""},
      {Ws, "PUT", "/subscribe", 405, nullptr, ""},
      {Metrics, "GET", "/metrics", 200, kMetricsType, nullptr},
      {Metrics, "GET", "/metrics?x=1", 200, kMetricsType, nullptr},
      {Metrics, "GET", "/health", 404, nullptr, ""},
      {Metrics, "GET", "/subscribe", 404, nullptr, ""},
      {Metrics, "GET", "/", 404, nullptr, ""},
      {Metrics, "GET", "/metrics/", 404, nullptr, ""},
      {Metrics, "POST", "/metrics", 405, nullptr, ""},
      {Metrics, "POST", "/health", 404, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listener == Ws ? "ws " : "metrics ") + c.method + " " + c.target);
    auto r = http_request(c.listener == Ws ? live().ws_port() : live().metrics_port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.content_type) {
      EXPECT_EQ(r.headers["content-type"], c.content_type);
    } else {
      // Counting the header tells an absent one from one that is present but empty, which a
      // comparison with "" could not do.
      EXPECT_EQ(r.headers.count("content-type"), 0u);
    }
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    // The Allow header belongs to 405 answers alone. Its value is compared as text, so the list
    // must have no space after the comma.
    if (c.status == 405) {
      EXPECT_EQ(r.headers["allow"], "GET,HEAD");
    } else {
      EXPECT_EQ(r.headers.count("allow"), 0u);
    }
  }
}

TEST_F(SharedServer, HeadAnswersLikeGetWithoutBody) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {live().ws_port(), "/health"},
      {live().ws_port(), "/metrics"},
      {live().metrics_port(), "/metrics"},
  };
  for (const auto& [port, path] : cases) {
    SCOPED_TRACE(std::to_string(port) + " " + path);
    auto get = http_request(port, "GET", path);
    auto head = http_request(port, "HEAD", path);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.headers["content-type"], get.headers["content-type"]);
    // HEAD must announce the length that GET would send. For /metrics this holds only if the page
    // does not change between the two requests, which is why no subscriber may be connected or
    // still being counted out here.
    EXPECT_EQ(head.headers["content-length"], std::to_string(get.body.size()));
    EXPECT_EQ(head.body, "") << "HEAD answer carried body bytes";
  }
}

TEST_F(SharedServer, RequestBodiesAreReadAndIgnored) {
  const std::string big(300 * 1024, 'b');
  std::string chunked;
  // Chunk sizes are written in hexadecimal, so "10000" announces 0x10000 = 65536 bytes. Four
  // chunks make 262144 bytes, and the zero-sized chunk after them ends the body.
  for (int i = 0; i < 4; ++i) chunked += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string request;
    std::string expected_head;  // status line
    std::string expected_body;
  };
  // This ends with the blank line that closes the request head, so it has to be the last header,
  // directly before the body.
  const std::string length = "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n";
  const std::vector<Case> cases = {
      {"POST /health", live().ws_port(), "POST /health HTTP/1.1\r\nHost: x\r\n" + length + big,
       "HTTP/1.1 405 Method Not Allowed", ""},
      {"GET /health with a body", live().ws_port(), "GET /health HTTP/1.1\r\nHost: x\r\n" + length + big,
       "HTTP/1.1 200 OK", "ok"},
      {"POST /subscribe", live().ws_port(), "POST /subscribe HTTP/1.1\r\nHost: x\r\n" + length + big,
       "HTTP/1.1 405 Method Not Allowed", ""},
      {"chunked POST /metrics", live().metrics_port(),
       "POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       "HTTP/1.1 405 Method Not Allowed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A second request on the same connection is answered too: the body was
    // consumed, not mistaken for the next request.
    const auto out = http_exchange(c.port, c.request + "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(out.substr(0, c.expected_head.size()), c.expected_head) << out.substr(0, 200);
    const auto first_end = out.find("\r\n\r\n");
    // The next check adds 4 to this position. Without a found blank line the addition would wrap
    // round to a small number and compare unrelated text.
    ASSERT_NE(first_end, std::string::npos);
    // "HTTP/1.1 " is 9 characters long, so for the body "ok" this compares the 11 characters
    // "okHTTP/1.1 ". A body of the wrong length or stray bytes between the two answers break the
    // match.
    EXPECT_EQ(out.substr(first_end + 4, c.expected_body.size() + 9), c.expected_body + "HTTP/1.1 ")
        << "the second answer must follow the first";
    // The path /nothing exists on neither listener, so a 404 can only be the answer to the second
    // request. That request also asks for the connection to be closed, which marks the end of the
    // exchange.
    EXPECT_NE(out.find("HTTP/1.1 404 Not Found"), std::string::npos);
  }
}

TEST_F(SharedServer, MetricsPageIsTheSameOnBothListeners) {
  // Nothing changes the metrics between the two reads; retry a few times in
  // case an earlier case's subscriber was still being counted out.
  std::string ws_page, metrics_page;
  // The loop stops at the first matching pair. After five mismatches the last pair is kept, and
  // the comparison below reports it.
  for (int i = 0; i < 5; ++i) {
    ws_page = http_request(live().ws_port(), "GET", "/metrics").body;
    metrics_page = http_request(live().metrics_port(), "GET", "/metrics").body;
    if (ws_page == metrics_page) break;
    std::this_thread::sleep_for(50ms);
  }
  // Two failed requests could both yield an empty body and compare equal, so the page must also
  // have content.
  EXPECT_FALSE(ws_page.empty());
  EXPECT_EQ(ws_page, metrics_page);
}

// ---- Subscribe request

std::string raw_request(const std::string& method, const std::string& target, const std::vector<std::string>& headers,
                        const std::string& version = "HTTP/1.1") {
  // Apart from Host, only the headers passed in are sent, in the given order and unchanged. That
  // lets a case leave one out, repeat one or misspell one, which a client that completes the
  // handshake by itself would not allow.
  std::string r = method + " " + target + " " + version + "\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  return r + "\r\n";
}

const std::string kConn = "Connection: Upgrade";
const std::string kUpg = "Upgrade: websocket";
const std::string kVer = "Sec-WebSocket-Version: 13";
// All handshakes with this fixed key must yield the matching fixed accept value, kWsAccept.
const std::string kKey = std::string("Sec-WebSocket-Key: ") + kWsKey;

// Requests with two faults show which check comes first: Connection, then Upgrade, then the
// version, then the key, and the query string after these. A request with a bad Upgrade and
// version 8 is told only about Upgrade, and one without a key and with cursor=abc only about the
// key.
TEST_F(SharedServer, SubscribeRefusalsComeInCheckOrder) {
  const std::string q = "Failed to deserialize query string: ";
  const std::string conn = "Connection header did not include 'upgrade'";
  const std::string upg = "`Upgrade` header did not include 'websocket'";
  const std::string ver = "`Sec-WebSocket-Version` header did not include '13'";
  const std::string key = "`Sec-WebSocket-Key` header missing";
  struct Case {
    const char* name;
    std::string method, target;
    std::vector<std::string> headers;
    int status;
    std::string body;
    // It stands last with a default so that only the HTTP/1.0 row has to name it.
    std::string version = "HTTP/1.1";
  };
  // Only the first Connection header counts, and it may be a list, while Upgrade must be websocket
  // alone. The cursor has to fit a signed 64-bit integer: 9223372036854775808 is one above the
  // largest value and -9223372036854775809 one below the smallest. A repeated cursor or compress
  // is refused even when the values agree, and of two bad values the one further left is reported.
  const std::vector<Case> cases = {
      {"HEAD", "HEAD", "/subscribe", {kConn, kUpg, kVer, kKey}, 405, ""},
      {"no Connection header", "GET", "/subscribe", {kUpg, kVer, kKey}, 400, conn},
      {"Connection without upgrade", "GET", "/subscribe", {"Connection: keep-alive", kUpg, kVer, kKey}, 400, conn},
      {"upgrade only in a second Connection header", "GET", "/subscribe",
       {"Connection: keep-alive", kConn, kUpg, kVer, kKey}, 400, conn},
      {"plain GET with a bogus query", "GET", "/subscribe?compress=bogus", {}, 400, conn},
      {"no Upgrade header", "GET", "/subscribe", {kConn, kVer, kKey}, 400, upg},
      {"Upgrade names another protocol", "GET", "/subscribe", {kConn, "Upgrade: h2c", kVer, kKey}, 400, upg},
      {"Upgrade lists websocket among others", "GET", "/subscribe", {kConn, "Upgrade: websocket, h2c", kVer, kKey},
       400, upg},
      {"bad Upgrade and bad version", "GET", "/subscribe", {kConn, "Upgrade: h2c", "Sec-WebSocket-Version: 8"}, 400,
       upg},
      {"no version", "GET", "/subscribe", {kConn, kUpg, kKey}, 400, ver},
      {"version 8", "GET", "/subscribe", {kConn, kUpg, "Sec-WebSocket-Version: 8", kKey}, 400, ver},
      {"bad version and no key", "GET", "/subscribe", {kConn, kUpg, "Sec-WebSocket-Version: 12"}, 400, ver},
      {"no key", "GET", "/subscribe", {kConn, kUpg, kVer}, 400, key},
      {"no key and a bad query", "GET", "/subscribe?cursor=abc", {kConn, kUpg, kVer}, 400, key},
      {"HTTP/1.0", "GET", "/subscribe", {kConn, kUpg, kVer, kKey}, 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present", "HTTP/1.0"},
      {"cursor=abc", "GET", "/subscribe?cursor=abc", {kConn, kUpg, kVer, kKey}, 400,
       q + "invalid digit found in string"},
      {"cursor=1.5", "GET", "/subscribe?cursor=1.5", {kConn, kUpg, kVer, kKey}, 400,
       q + "invalid digit found in string"},
      {"cursor=- alone", "GET", "/subscribe?cursor=-", {kConn, kUpg, kVer, kKey}, 400,
       q + "invalid digit found in string"},
      {"cursor above the range", "GET", "/subscribe?cursor=9223372036854775808", {kConn, kUpg, kVer, kKey}, 400,
       q + "number too large to fit in target type"},
      {"cursor below the range", "GET", "/subscribe?cursor=-9223372036854775809", {kConn, kUpg, kVer, kKey}, 400,
       q + "number too small to fit in target type"},
      {"compress=TRUE", "GET", "/subscribe?compress=TRUE", {kConn, kUpg, kVer, kKey}, 400,
       q + "provided string was not `true` or `false`"},
      {"compress=1", "GET", "/subscribe?compress=1", {kConn, kUpg, kVer, kKey}, 400,
       q + "provided string was not `true` or `false`"},
      {"requireHello=yes", "GET", "/subscribe?requireHello=yes", {kConn, kUpg, kVer, kKey}, 400,
       q + "provided string was not `true` or `false`"},
      {"compress twice", "GET", "/subscribe?compress=true&compress=false", {kConn, kUpg, kVer, kKey}, 400,
       q + "unsupported value"},
      {"cursor twice", "GET", "/subscribe?cursor=1&wantedDids=x&cursor=1", {kConn, kUpg, kVer, kKey}, 400,
       q + "unsupported value"},
      {"first query error wins", "GET", "/subscribe?compress=yes&cursor=x", {kConn, kUpg, kVer, kKey}, 400,
       q + "provided string was not `true` or `false`"},
  };
  const auto rejected_before = live().metric(subscribers_total("rejected_capacity"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http_send(live().ws_port(), raw_request(c.method, c.target, c.headers, c.version));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // This holds for the HEAD row too. HEAD passes the route's method check and is turned down by
    // the subscribe handling, with a text content type, whereas POST and PUT get a 405 that has
    // none.
    EXPECT_EQ(r.headers["content-type"], kPlainText);
    EXPECT_EQ(r.headers.count("sec-websocket-accept"), 0u);
  }
  // The counter is for full servers only; a malformed request must not raise it.
  EXPECT_EQ(live().metric(subscribers_total("rejected_capacity")), rejected_before);
}

TEST_F(SharedServer, SubscribeAcceptsValidRequests) {
  // The server may accept a client that offers these, but it must not claim to have chosen one. A
  // reply that named the deflate extension would let the client send compressed frames.
  const std::vector<std::string> offers = {"Sec-WebSocket-Protocol: chat, superchat",
                                           "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"};
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> headers;
  };
  // An option with no value, such as "compress" or "cursor=", is treated as not given and not as
  // an error. Unknown keys are ignored, and keys are case-sensitive, so "Compress=bogus" is just
  // another unknown key. Empty pairs between two ampersands do no harm.
  const std::vector<Case> cases = {
      {"no query", "/subscribe", {kConn, kUpg, kVer, kKey}},
      {"Connection: keep-alive, Upgrade", "/subscribe", {"Connection: keep-alive, Upgrade", kUpg, kVer, kKey}},
      {"Upgrade in another letter case", "/subscribe", {"connection: UPGRADE", "Upgrade: WebSocket", kVer, kKey}},
      {"subprotocol and extension offered", "/subscribe", {kConn, kUpg, kVer, kKey, offers[0], offers[1]}},
      {"empty cursor", "/subscribe?cursor=", {kConn, kUpg, kVer, kKey}},
      {"negative cursor", "/subscribe?cursor=-5", {kConn, kUpg, kVer, kKey}},
      {"cursor with a raw plus sign", "/subscribe?cursor=+5", {kConn, kUpg, kVer, kKey}},
      {"cursor with an encoded plus sign", "/subscribe?cursor=%2B5", {kConn, kUpg, kVer, kKey}},
      {"smallest cursor", "/subscribe?cursor=-9223372036854775808", {kConn, kUpg, kVer, kKey}},
      {"compress without value", "/subscribe?compress", {kConn, kUpg, kVer, kKey}},
      {"empty compress", "/subscribe?compress=", {kConn, kUpg, kVer, kKey}},
      {"compress=false", "/subscribe?compress=false", {kConn, kUpg, kVer, kKey}},
      {"compress=true", "/subscribe?compress=true", {kConn, kUpg, kVer, kKey}},
      {"requireHello", "/subscribe?requireHello=true", {kConn, kUpg, kVer, kKey}},
      {"unknown key", "/subscribe?foo=bar&&Compress=bogus", {kConn, kUpg, kVer, kKey}},
      {"empty lists", "/subscribe?wantedCollections=&wantedDids=", {kConn, kUpg, kVer, kKey}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient ws;
    // The raw call sends exactly the headers of the row, and the client can still read and write
    // frames on the connection afterwards.
    auto r = ws.connect_raw(live().ws_port(), raw_request("GET", c.target, c.headers));
    ASSERT_EQ(r.status, 101) << r.body;
    EXPECT_EQ(r.headers["sec-websocket-accept"], kWsAccept);
    EXPECT_EQ(r.headers["upgrade"], "websocket");
    EXPECT_EQ(r.headers["connection"], "upgrade");
    EXPECT_EQ(r.headers.count("sec-websocket-protocol"), 0u);
    EXPECT_EQ(r.headers.count("sec-websocket-extensions"), 0u);
    // The connection is live: a close handshake completes.
    ws.send_frame(kClose, close_payload(1000, ""));
    auto f = ws.read_frame();
    EXPECT_EQ(f.opcode, kClose);
  }
}

// The key is client data: one of any length is hashed like any other, and
// the server stays up to answer the next request.
TEST_F(SharedServer, LongWebSocketKeyIsHashedAsGiven) {
  // A usual key has 24 characters, the base64 form of 16 bytes. With the 36-character GUID
  // appended this one makes 336 bytes to hash, so a buffer sized for usual keys would not hold it.
  const std::string key(300, 'k');
  WsClient ws;
  auto r = ws.connect_raw(live().ws_port(),
                          raw_request("GET", "/subscribe", {kConn, kUpg, kVer, "Sec-WebSocket-Key: " + key}));
  ASSERT_EQ(r.status, 101) << r.body;
  // SHA-1 of the key and the protocol GUID, base64.
  EXPECT_EQ(r.headers["sec-websocket-accept"], "0epks0nN8rNytIigCrEHZPQGWfI=");
  EXPECT_EQ(http_request(live().ws_port(), "GET", "/metrics").status, 200);
}

// ---- Delivery

TEST_F(SharedServer, EventsArriveByteExactInOrder) {
  auto sub = live().subscribe();
  ASSERT_TRUE(live().wait_metric(kConnected, 1));
  // The server is shared and its counters only grow, so cases take the value beforehand and check
  // the difference.
  const auto sent_before = live().metric(events_sent("false"));
  for (const auto& t : translations()) ASSERT_TRUE(live().publish(t.input)) << t.name;
  auto frames = sub->read_messages(translations().size());
  // A fatal check, because the loop below uses the frame index to look into the table as well.
  ASSERT_EQ(frames.size(), translations().size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(translations()[i].name);
    EXPECT_EQ(frames[i].opcode, kText);
    EXPECT_TRUE(frames[i].fin);
    EXPECT_EQ(frames[i].payload, translations()[i].output);
  }
  // Waits for the value, since the counter may be raised a moment after the client has read the
  // frame.
  EXPECT_TRUE(live().wait_metric(events_sent("false"), sent_before + static_cast<std::int64_t>(frames.size())));
}

TEST_F(SharedServer, EventsBeforeSubscribingAreNotDelivered) {
  auto early = live().subscribe();
  ASSERT_TRUE(live().wait_metric(kConnected, 1));
  const std::string before = commit("did:plc:early", "app.bsky.feed.post");
  const std::string after = commit("did:plc:late", "app.bsky.feed.post");
  ASSERT_TRUE(live().publish(before));
  // Once the first subscriber has it, the server has published it.
  EXPECT_EQ(early->read_frame().payload, before);

  auto late = live().subscribe();
  // The second subscriber must be attached before the next event goes out, or it could lose that
  // event and the read below would time out.
  ASSERT_TRUE(live().wait_metric(kConnected, 2));
  ASSERT_TRUE(live().publish(after));
  EXPECT_EQ(early->read_frame().payload, after);
  // The first frame is what matters: had the server replayed older events, the earlier one would
  // arrive here.
  auto f = late->read_frame();
  EXPECT_EQ(f.payload, after) << "the late subscriber must start with the event published after it attached";
}

TEST_F(SharedServer, UndecodableFrameIsCountedAndSkipped) {
  auto sub = live().subscribe();
  ASSERT_TRUE(live().wait_metric(kConnected, 1));
  const auto errors = live().metric("brinewick_server_ipc_deserialize_errors_total");
  // In turn: no bytes at all, cut-off JSON, required members left out, a kind in the wrong letter
  // case, and two JSON values in one frame. Each must raise the error counter by one.
  const std::string bad_bodies[] = {"", "{", "{\"did\":\"x\"}", "{\"did\":\"x\",\"time_us\":1,\"kind\":\"Commit\"}",
                                    "{} {}"};
  for (const auto& b : bad_bodies) ASSERT_TRUE(live().publish(b));
  const std::string good = commit("did:plc:good", "app.bsky.feed.post");
  ASSERT_TRUE(live().publish(good));
  // The first frame the subscriber sees is the good event, which shows that none of the bad ones
  // was passed on. As frames are handled in order, it also shows that they have been dealt with.
  auto f = sub->read_frame();
  EXPECT_EQ(f.payload, good);
  EXPECT_TRUE(live().wait_metric("brinewick_server_ipc_deserialize_errors_total",
                                 errors + static_cast<std::int64_t>(std::size(bad_bodies))));
  EXPECT_EQ(live().metric("brinewick_server_translator_connected"), 1) << "a bad frame must not end the link";
}

TEST_F(SharedServer, SubscribersReceiveWhatTheirFilterAccepts) {
  const std::string post = "app.bsky.feed.post", like = "app.bsky.feed.like";
  const std::string alice = "did:plc:alice", bob = "did:plc:bob";
  // Keyed by a short name so that the expectations below can be written as sets of names. "alice"
  // and "Alice" differ only in letter case, to show that DIDs are compared exactly.
  const std::map<std::string, std::string> events = {
      {"alice post", commit(alice, post)},
      {"alice like", commit(alice, like)},
      {"bob post", commit(bob, post)},
      {"carol post", commit("did:plc:carol", post)},
      {"Alice post", commit("did:plc:Alice", post)},
      {"alice bodiless commit", commit_without_body(alice)},
      {"alice identity", identity(alice)},
      {"alice account", account(alice)},
      {"bob account", account(bob)},
      {"alice identity with post commit", identity_with_commit(alice, post)},
      {"alice feed prefix", commit(alice, "app.bsky.feed")},
  };
  // The map would hand out its entries sorted by name, so the order of publishing is fixed
  // separately. The expected lists are built by walking this same order.
  const std::vector<std::string> order = {"alice post",          "alice like",     "bob post",
                                          "carol post",          "Alice post",     "alice bodiless commit",
                                          "alice identity",      "alice account",  "bob account",
                                          "alice identity with post commit", "alice feed prefix"};
  // Every subscriber accepts the marker: lists that restrict a dimension also
  // name the marker's collection or DID.
  const std::string marker_did = "did:plc:marker", marker_collection = "test.marker";
  const std::string marker = commit(marker_did, marker_collection);
  struct Sub {
    const char* name;
    std::string collections, dids;  // option values as sent (already encoded)
    std::set<std::string> expected;
  };
  // A collection filter passes only events of kind commit with a listed collection; a DID filter
  // looks at the event's own DID; with both, an event must satisfy both. Commas separate entries
  // and white space around them is trimmed, including the no-break and em spaces, but not the
  // zero-width space. On this server "app.bsky.feed.*" is a literal name that matches nothing.
  const std::vector<Sub> subs = {
      {"no options", "", "", std::set<std::string>(order.begin(), order.end())},
      {"one collection", post, "", {"alice post", "bob post", "carol post", "Alice post"}},
      {"comma list with spaces", "%20" + post + "%20,%20,+" + like + "+", "",
       {"alice post", "alice like", "bob post", "carol post", "Alice post"}},
      {"collection prefix", "app.bsky.feed.*", "", {}},
      {"exact prefix collection", "app.bsky.feed", "", {"alice feed prefix"}},
      {"one DID", "", alice,
       {"alice post", "alice like", "alice bodiless commit", "alice identity", "alice account",
        "alice identity with post commit", "alice feed prefix"}},
      {"two DIDs, one with spaces", "", alice + ",+" + bob + "%09",
       {"alice post", "alice like", "bob post", "alice bodiless commit", "alice identity", "alice account",
        "bob account", "alice identity with post commit", "alice feed prefix"}},
      {"DID in other letter case", "", "did:plc:Alice", {"Alice post"}},
      {"DID between Unicode spaces", "", "%C2%A0%E2%80%83" + alice + "%E2%80%83%C2%A0",
       {"alice post", "alice like", "alice bodiless commit", "alice identity", "alice account",
        "alice identity with post commit", "alice feed prefix"}},
      {"zero-width space is not trimmed", "", "%E2%80%8B" + alice, {}},
      {"collection and DID", post, alice, {"alice post"}},
  };

  std::vector<std::unique_ptr<WsClient>> clients;
  for (const auto& s : subs) {
    std::string query;
    // Giving the option twice also shows that repeated parameters add up and do not replace one
    // another.
    if (!s.collections.empty())
      query += "&wantedCollections=" + s.collections + "&wantedCollections=" + marker_collection;
    if (!s.dids.empty()) query += "&wantedDids=" + s.dids + "&wantedDids=" + marker_did;
    // Each part was added with a leading ampersand; the first one becomes the question mark, and a
    // query without options stays empty.
    if (!query.empty()) query[0] = '?';
    clients.push_back(live().subscribe(query));
  }
  ASSERT_TRUE(live().wait_metric(kConnected, static_cast<std::int64_t>(subs.size())));
  const auto sent_before = live().metric(events_sent("false"));

  for (const auto& name : order) ASSERT_TRUE(live().publish(events.at(name)));
  ASSERT_TRUE(live().publish(marker));

  for (std::size_t i = 0; i < subs.size(); ++i) {
    SCOPED_TRACE(subs[i].name);
    // Events the filter holds back leave no trace, so the marker is what proves that all earlier
    // events have been decided on. No fixed waiting time is needed.
    auto got = read_until(*clients[i], marker);
    ASSERT_TRUE(got.has_value()) << "marker not received";
    std::vector<std::string> expected;
    for (const auto& name : order)
      if (subs[i].expected.count(name)) expected.push_back(events.at(name));
    EXPECT_EQ(*got, expected);
  }
  // Skipped events count nowhere: only deliveries and the markers do.
  std::int64_t delivered = 0;
  // The one added per subscriber is the marker. The expected sets hold 46 names over 11
  // subscribers, so the counter must rise by 57.
  for (const auto& sub : subs) delivered += static_cast<std::int64_t>(sub.expected.size()) + 1;
  EXPECT_TRUE(live().wait_metric(events_sent("false"), sent_before + delivered));
}

// ---- Connection control

TEST_F(SharedServer, PingIsAnsweredAndClientMessagesAreIgnored) {
  // A ping sent in the same write as the upgrade request is answered too.
  const std::string masked_ping = std::string("\x89\x83\x00\x00\x00\x00", 6) + "pre";
  // The ping is built by hand: 0x89 is the final-fragment bit with opcode 9, 0x83 the mask bit
  // with length 3, and a mask key of four zero bytes leaves the payload as it is. The explicit
  // length 6 is needed because the string would otherwise end at the first zero byte.
  auto sub = std::make_unique<WsClient>();
  ASSERT_EQ(sub->connect_raw(live().ws_port(), raw_request("GET", "/subscribe?wantedCollections=a.b.c",
                                                           {kConn, kUpg, kVer, kKey}) + masked_ping)
                .status,
            101);
  auto early = sub->read_frame();
  EXPECT_EQ(early.opcode, kPong);
  EXPECT_EQ(early.payload, "pre");
  ASSERT_TRUE(live().wait_metric(kConnected, 1));

  sub->send_frame(kPing, "abc");
  auto pong = sub->read_frame();
  EXPECT_EQ(pong.opcode, kPong);
  EXPECT_TRUE(pong.fin);
  EXPECT_EQ(pong.payload, "abc");

  // Data and pong messages from the client change nothing and get no answer.
  sub->send_frame(kText, R"({"type":"options_update","payload":{"wantedCollections":["x.y"]}})");
  // The length is passed explicitly, as the data begins with a zero byte.
  sub->send_frame(kBinary, std::string("\x00\x01\x02", 3));
  sub->send_frame(kText, "frag", false);
  // The middle of a text message in three fragments: opcode 0 continues it, and the final fragment
  // follows in the next call. The server has to accept a large fragmented message although it
  // makes no use of it.
  sub->send_frame(0, std::string(200 * 1024, 'm'), false);
  sub->send_frame(0, "ented");
  // The bytes 0xff are not valid UTF-8, which is allowed in a binary message; the same bytes in a
  // text message would end the connection.
  sub->send_frame(kBinary, std::string(300 * 1024, '\xff'));
  sub->send_frame(kPong, "unsolicited");
  // Works as a barrier. The server reads frames in order, so the answer to this ping means that it
  // has taken in all messages sent before it without closing.
  sub->send_frame(kPing, "");
  auto empty_pong = sub->read_frame();
  EXPECT_EQ(empty_pong.opcode, kPong);
  EXPECT_EQ(empty_pong.payload, "");

  // The text message above asked for the collection x.y. On this server such a message has no
  // effect, so the filter from the query must still stand: x.y is held back and a.b.c delivered.
  const std::string unwanted = commit("did:plc:p", "x.y"), wanted = commit("did:plc:p", "a.b.c");
  ASSERT_TRUE(live().publish(unwanted));
  ASSERT_TRUE(live().publish(wanted));
  auto f = sub->read_frame();
  EXPECT_EQ(f.opcode, kText);
  EXPECT_EQ(f.payload, wanted);
  EXPECT_EQ(sub->read_frame(200ms).opcode, -1) << "nothing else may follow";
}

TEST_F(SharedServer, ClientCloseIsAnsweredAndCounted) {
  struct Case {
    const char* name;
    std::string sent;
    std::string reply;
  };
  // Close payloads that the protocol does not allow are answered with code 1002 and this reason,
  // and the client's own code is not echoed.
  const std::string violation = close_payload(1002, "Protocol violation");
  // A valid payload is echoed in full, and an empty one is answered by an empty one. Code 1005 is
  // reserved and may not appear in a frame, 999 lies below the lowest code 1000, and one byte is
  // too short for a code. All rows, the malformed ones included, count as closed by the client.
  const std::vector<Case> cases = {
      {"1000 bye", close_payload(1000, "bye"), close_payload(1000, "bye")},
      {"no status code", "", ""},
      {"application code", close_payload(4000, "later"), close_payload(4000, "later")},
      {"reserved code 1005", close_payload(1005, ""), violation},
      {"code below the range", close_payload(999, "x"), violation},
      {"one-byte payload", std::string(1, '\x03'), violation},
      {"reason not UTF-8", close_payload(1000, "\xff"), violation},
  };
  const std::string log_line = "subscriber disconnected reason=\"client_closed\"";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto closed = live().metric(dropouts("client_closed"));
    // The log keeps the lines of earlier cases, so the wait below asks for one more than the
    // number found now.
    const auto logged = count_of(live().log(), log_line);
    auto sub = live().subscribe();
    ASSERT_TRUE(live().wait_metric(kConnected, 1));
    sub->send_frame(kClose, c.sent);
    auto f = sub->read_frame();
    EXPECT_EQ(f.opcode, kClose);
    EXPECT_EQ(f.payload, c.reply);
    EXPECT_EQ(sub->read_frame().opcode, -2) << "the server must end the connection after the close";
    EXPECT_TRUE(live().wait_metric(dropouts("client_closed"), closed + 1));
    EXPECT_TRUE(live().wait_metric(kConnected, 0));
    EXPECT_TRUE(live().wait_log(log_line, logged + 1));
  }
}

TEST_F(SharedServer, ProtocolErrorsEndWithRecvError) {
  auto oversized_header = [](WsClient& c) {
    // A binary frame announcing one byte more than the frame limit.
    std::string h = "\x82\xff";
    // The limit is 16 MiB, so the length is 16777217, or 0x01000001. In the header, 0x82 is a
    // final binary frame and 0xff the mask bit with length 127, which means that a 64-bit length
    // follows.
    const std::uint64_t n = (16ull << 20) + 1;
    // Writes the length with the highest byte first, as the frame format requires.
    for (int i = 7; i >= 0; --i) h += static_cast<char>((n >> (8 * i)) & 0xff);
    // The four letters stand in for the mask key. No payload follows, so the server has to refuse
    // the frame from its announced length alone and may not wait for the data.
    c.send_raw(h + "mask");
  };
  struct Case {
    const char* name;
    std::function<void(WsClient&)> act;
  };
  // In these calls the third argument of send_frame is the final-fragment bit, the fourth turns
  // masking on and the fifth sets the reserved bits. Each row breaks one rule of the protocol,
  // such as a ping of 126 bytes where control frames may carry 125.
  const std::vector<Case> cases = {
      {"unmasked frame", [](WsClient& c) { c.send_frame(kText, "hi", true, false); }},
      {"reserved bit", [](WsClient& c) { c.send_frame(kText, "hi", true, true, 4); }},
      {"unknown opcode", [](WsClient& c) { c.send_frame(3, "x"); }},
      {"fragmented ping", [](WsClient& c) { c.send_frame(kPing, "x", false); }},
      {"continuation without a message", [](WsClient& c) { c.send_frame(0, "x"); }},
      {"new message inside a fragmented one",
       [](WsClient& c) {
         c.send_frame(kText, "a", false);
         c.send_frame(kText, "b");
       }},
      {"control frame over 125 bytes", [](WsClient& c) { c.send_frame(kPing, std::string(126, 'p')); }},
      {"text that is not UTF-8", [](WsClient& c) { c.send_frame(kText, "\xff\xfe"); }},
      {"frame over the size limit", oversized_header},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto errors = live().metric(dropouts("recv_error"));
    auto sub = live().subscribe();
    ASSERT_TRUE(live().wait_metric(kConnected, 1));
    c.act(*sub);
    auto f = sub->read_frame();
    EXPECT_EQ(f.opcode, kClose);
    // This differs from a malformed Close frame, which is answered with code 1002: after a broken
    // frame the server sends an empty Close and counts recv_error.
    EXPECT_EQ(f.payload, "") << "the closing frame carries no status code";
    EXPECT_EQ(sub->read_frame().opcode, -2);
    EXPECT_TRUE(live().wait_metric(dropouts("recv_error"), errors + 1));
    EXPECT_TRUE(live().wait_metric(kConnected, 0));
  }
  EXPECT_TRUE(live().wait_log("subscriber disconnected reason=\"recv_error\"", cases.size()));
  // This reads the whole log of the shared server and not a difference, so the number of rows is a
  // lower bound.
  EXPECT_GE(count_of(live().log(), "DEBUG brinewick_server::ws_server: subscriber recv error, closing err="),
            cases.size());
}

TEST_F(SharedServer, TcpCloseWithoutCloseFrameCountsAsClientClosed) {
  const auto closed = live().metric(dropouts("client_closed"));
  auto sub = live().subscribe();
  ASSERT_TRUE(live().wait_metric(kConnected, 1));
  // Drops the connection without sending a Close frame. The server sees only the end of the stream
  // and must still free the subscriber under the same reason as an orderly close.
  sub->close_socket();
  EXPECT_TRUE(live().wait_metric(dropouts("client_closed"), closed + 1));
  EXPECT_TRUE(live().wait_metric(kConnected, 0));
}

// ---- Compression

TEST_F(SharedServer, CompressedFramesDecodeWithTheBuiltinDictionary) {
  auto dict = brinewick::dict::builtin();
  ASSERT_TRUE(dict.has_value()) << "this build has no dictionary";
  // The ID is stored in the dictionary itself. It must not be 0, because zstd uses 0 for "no
  // dictionary ID", and the check on each frame below would then prove nothing.
  const unsigned dict_id = ZSTD_getDictID_fromDict(dict->data(), dict->size());
  ASSERT_NE(dict_id, 0u);

  const std::string connected_line = "INFO brinewick_server::ws_server: subscriber connected compress=";
  // The line break is part of the searched text, so the line has to end right after the value.
  const auto plain_logged = count_of(live().log(), connected_line + "false\n");
  const auto packed_logged = count_of(live().log(), connected_line + "true\n");
  auto plain = live().subscribe();
  auto packed = live().subscribe("?compress=true");
  ASSERT_TRUE(live().wait_metric(kConnected, 2));
  EXPECT_TRUE(live().wait_log(connected_line + "false\n", plain_logged + 1));
  EXPECT_TRUE(live().wait_log(connected_line + "true\n", packed_logged + 1));
  const auto plain_sent = live().metric(events_sent("false"));
  const auto packed_sent = live().metric(events_sent("true"));
  const auto packed_bytes = live().metric(bytes_sent("true"));

  const std::string marked_collection = "zstd.check.collection";
  // The first event has a collection that no other case uses. Its relay series therefore starts
  // from nothing and can be checked for exact values at the end.
  std::vector<std::string> inputs = {commit("did:plc:zc", marked_collection)};
  for (const auto& t : translations()) inputs.push_back(t.input);
  for (int i = 0; i < 40; ++i) inputs.push_back(commit("did:plc:z" + std::to_string(i), "app.bsky.feed.post", i));
  for (const auto& in : inputs) ASSERT_TRUE(live().publish(in));

  auto texts = plain->read_messages(inputs.size());
  auto binaries = packed->read_messages(inputs.size());
  ASSERT_EQ(texts.size(), inputs.size());
  ASSERT_EQ(binaries.size(), inputs.size());

  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<char> out(1 << 20);
  std::int64_t compressed_total = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    // Both subscribers received the same events in the same order, so entry i of one is the
    // compressed form of entry i of the other.
    const auto& z = binaries[i].payload;
    compressed_total += static_cast<std::int64_t>(z.size());
    EXPECT_EQ(texts[i].opcode, kText);
    EXPECT_EQ(binaries[i].opcode, kBinary);
    EXPECT_TRUE(binaries[i].fin);
    EXPECT_EQ(ZSTD_getDictID_fromFrame(z.data(), z.size()), dict_id);
    // The frame header does not state the decoded size, so a client cannot size its buffer from
    // it. The 1 MiB buffer above is ample for these events.
    EXPECT_EQ(ZSTD_getFrameContentSize(z.data(), z.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    // If a second frame or stray bytes followed, the first frame's size would be smaller than the
    // payload.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(z.data(), z.size()), z.size()) << "exactly one zstd frame";
    // Each frame decodes on its own, with a fresh context.
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
    const size_t n = ZSTD_decompress_usingDict(dctx, out.data(), out.size(), z.data(), z.size(), dict->data(),
                                               dict->size());
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    EXPECT_EQ(std::string(out.data(), n), texts[i].payload);
    // Decoding without the dictionary has to fail; otherwise the frames might carry the ID without
    // really depending on it.
    EXPECT_TRUE(ZSTD_isError(ZSTD_decompress(out.data(), out.size(), z.data(), z.size())))
        << "decoded without the dictionary";
  }
  ZSTD_freeDCtx(dctx);

  const auto n = static_cast<std::int64_t>(inputs.size());
  EXPECT_TRUE(live().wait_metric(events_sent("true"), packed_sent + n));
  EXPECT_TRUE(live().wait_metric(events_sent("false"), plain_sent + n));
  // The payload bytes alone are counted, without WebSocket frame headers: the expected rise is the
  // sum of the compressed payload sizes.
  EXPECT_EQ(live().metric(bytes_sent("true")), packed_bytes + compressed_total);
  // The relay byte counter adds the on-wire sizes: text for one, compressed
  // for the other.
  EXPECT_EQ(live().metric(labelled("brinewick_relay_events_total", "collection", marked_collection)), 2);
  EXPECT_EQ(live().metric(labelled("brinewick_relay_bytes_total", "collection", marked_collection)),
            static_cast<std::int64_t>(texts[0].payload.size() + binaries[0].payload.size()));
}

TEST_F(SharedServer, ManySubscribersEachReceiveEveryEventInOrder) {
  // Half of them compressed; other clients, whose filter matches nothing,
  // come and go while events flow.
  constexpr int kSubscribers = 16, kEvents = 1200;
  // Even positions read text and odd ones compressed frames, which gives eight of each. The
  // readers below use the same parity to know what to expect.
  std::vector<std::unique_ptr<WsClient>> subs;
  for (int i = 0; i < kSubscribers; ++i) subs.push_back(live().subscribe(i % 2 ? "?compress=true" : ""));
  ASSERT_TRUE(live().wait_metric(kConnected, kSubscribers));
  const auto sent_before = live().metric(events_sent("false")) + live().metric(events_sent("true"));

  // Connects 30 short-lived clients in turn. Every third one sends a Close frame and the others
  // just drop the connection, so both ways of leaving occur while events flow. Their DID filter
  // matches nothing, which keeps the sent counters exact.
  std::thread churn([&] {
    for (int i = 0; i < 30; ++i) {
      WsClient c;
      c.connect(live().ws_port(), std::string("/subscribe?wantedDids=did:plc:none") + (i % 2 ? "&compress=true" : ""));
      if (i % 3 == 0) c.send_frame(kClose, close_payload(1000, ""));
    }
  });
  std::vector<std::thread> readers;
  // Each thread writes only its own elements. in_order holds int and not bool because vector<bool>
  // packs its elements into shared words, and writes from several threads would then collide.
  std::vector<int> received(kSubscribers, 0), in_order(kSubscribers, 1);
  for (int s = 0; s < kSubscribers; ++s) {
    // The readers start before the publishing does, so that subscribers are drained while events
    // arrive and do not fall behind.
    readers.emplace_back([&, s] {
      for (int n = 0; n < kEvents; ++n) {
        auto f = subs[s]->read_frame(5s);
        // A timeout or a frame of the wrong type ends this reader early. Its count then stays
        // below kEvents and the check after the join names the subscriber.
        if (f.opcode != (s % 2 ? kBinary : kText)) return;
        // Only text subscribers are compared byte for byte; for the compressed ones the number and
        // type of the frames are checked. time_us is the event number, so a swapped or repeated
        // event is noticed.
        if (s % 2 == 0 && f.payload != commit("did:plc:fan", "fan.out." + std::to_string(n % 40), n)) in_order[s] = 0;
        ++received[s];
      }
    });
  }
  for (int n = 0; n < kEvents; ++n) ASSERT_TRUE(live().publish(commit("did:plc:fan", "fan.out." + std::to_string(n % 40), n)));
  // The result vectors may be read only after all readers have finished.
  for (auto& t : readers) t.join();
  churn.join();
  for (int s = 0; s < kSubscribers; ++s) {
    EXPECT_EQ(received[s], kEvents) << "subscriber " << s;
    EXPECT_TRUE(in_order[s]) << "subscriber " << s;
  }
  EXPECT_TRUE(live().wait_metric(kConnected, kSubscribers));
  // 16 subscribers times 1200 events make 19200 deliveries.
  EXPECT_EQ(live().metric(events_sent("false")) + live().metric(events_sent("true")),
            sent_before + std::int64_t{kSubscribers} * kEvents);
  // The collections repeat every 40 events, so fan.out.7 occurs 1200 / 40 = 30 times, which makes
  // 480 deliveries over 16 subscribers.
  EXPECT_EQ(live().metric(labelled("brinewick_relay_events_total", "collection", "fan.out.7")),
            std::int64_t{kSubscribers} * (kEvents / 40));
  subs.clear();
}

// ---- Large subscribe request

TEST_F(SharedServer, TenThousandWantedDidsAreAcceptedAndFilter) {
  auto did = [](int i) {
    char buf[40];
    // Pads the number with zeros to 24 digits, so each DID has 32 characters and fits the buffer
    // with its terminator.
    std::snprintf(buf, sizeof buf, "did:plc:%024d", i);
    return std::string(buf);
  };
  std::string query = "?wantedDids=";
  for (int i = 0; i < 10000; ++i) query += (i ? "," : "") + did(i);
  // Guards the point of the case, which is a very long request line: 10000 DIDs of 32 characters,
  // 9999 commas and the option name make 330011 characters.
  ASSERT_GT(query.size(), 300000u);
  auto sub = live().subscribe(query);
  ASSERT_TRUE(live().wait_metric(kConnected, 1));

  // The wanted events use the first, the last and a middle entry of the list, so a list cut short
  // on either end would show. The unwanted DID has the same length as the others and differs only
  // in content.
  const std::string first = commit(did(0), "app.bsky.feed.post"), last = identity(did(9999)),
                    other = commit("did:plc:zzzzzzzzzzzzzzzzzzzzzzzz", "app.bsky.feed.post"),
                    marker = account(did(5000));
  for (const auto& e : {first, other, last, marker}) ASSERT_TRUE(live().publish(e));
  auto got = read_until(*sub, marker);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{first, last}));
}

// ---------------------------------------------------------------------------
// Servers of their own: cases that depend on a fresh registry or on a
// particular configuration.

TEST(Health, FollowsTheTranslatorLink) {
  // By default the start-up waits for the translator to attach. Here there is none, so the server
  // counts as ready once it listens, and the answer before the first attachment can be seen.
  ServerProcess server(ServerSettings{}, ServerStartup{.translator = false, .ready = ServerStartup::Ready::kListening});
  ASSERT_TRUE(server.ready());
  auto r = http_request(server.ws_port(), "GET", "/health");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "translator disconnected");
  EXPECT_EQ(r.headers["content-type"], kPlainText);

  {
    FakeTranslator translator(server.socket_path());
    ASSERT_TRUE(translator.accept(5s));
    // The server takes note of the new link in its own time, so the case polls until the answer
    // changes and only then checks the details.
    ASSERT_TRUE(wait_for_http(server.ws_port(), "/health", "ok", 5s));
    r = http_request(server.ws_port(), "GET", "/health?x=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(r.headers["content-type"], kPlainText);
  }
  // With the translator gone for good, the next attempt finds nothing.
  EXPECT_TRUE(wait_for_http(server.ws_port(), "/health", "translator disconnected", 5s));
  EXPECT_EQ(http_request(server.ws_port(), "GET", "/health").status, 503);
}

TEST(Capacity, ZeroRefusesEveryUpgrade) {
  LiveServer live("max_subscribers = 0");
  ASSERT_TRUE(live.ready());
  // A malformed query is refused before the capacity check and not counted.
  WsClient bad;
  EXPECT_EQ(bad.connect(live.ws_port(), "/subscribe?cursor=x").status, 400);
  auto page = live.metrics_page();
  // No value at all differs from 0: the series is not on the page until the first refusal of this
  // kind is counted.
  EXPECT_EQ(metric_value(page, subscribers_total("rejected_capacity")), std::nullopt);
  EXPECT_EQ(metric_value(page, kConnected), std::nullopt) << "the gauge appears with the first capacity check";

  for (const char* target : {"/subscribe", "/subscribe?compress=true&wantedDids=did:plc:a"}) {
    SCOPED_TRACE(target);
    WsClient ws;
    auto r = ws.connect(live.ws_port(), target);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "at subscriber capacity");
    EXPECT_EQ(r.headers["content-type"], kPlainText);
  }
  page = live.metrics_page();
  // One for each of the two valid requests. The malformed one before them is not included.
  EXPECT_EQ(metric_value(page, subscribers_total("rejected_capacity")), 2);
  EXPECT_EQ(metric_value(page, subscribers_total("opened")), std::nullopt);
  // The gauge is on the page now, since the capacity check has run, and it stays at 0 because a
  // refused client is not counted as connected.
  EXPECT_EQ(metric_value(page, kConnected), 0);
}

TEST(Capacity, LimitFreesWhenASubscriberLeaves) {
  LiveServer live("max_subscribers = 2");
  ASSERT_TRUE(live.ready());
  auto a = live.subscribe();
  auto b = live.subscribe();
  ASSERT_TRUE(live.wait_metric(kConnected, 2));

  WsClient refused;
  auto r = refused.connect(live.ws_port(), "/subscribe");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "at subscriber capacity");
  EXPECT_EQ(live.metric(subscribers_total("rejected_capacity")), 1);

  a->send_frame(kClose, close_payload(1000, ""));
  EXPECT_EQ(a->read_frame().opcode, kClose);
  // The place becomes free when the server has counted the subscriber out, which may be after the
  // client has read the Close frame. Connecting without this wait could still be refused.
  ASSERT_TRUE(live.wait_metric(kConnected, 1));
  auto c = live.subscribe();
  ASSERT_TRUE(live.wait_metric(kConnected, 2));

  const auto page = live.metrics_page();
  // The counter covers the whole life of the server, so it is 3 for a, b and c although only two
  // are connected at this moment.
  EXPECT_EQ(metric_value(page, subscribers_total("opened")), 3);
  EXPECT_EQ(metric_value(page, subscribers_total("rejected_capacity")), 1);
  // Series of one family are sorted by label value, and "opened" comes before "rejected_capacity".
  EXPECT_LT(page.find(subscribers_total("opened")), page.find(subscribers_total("rejected_capacity")));
}

TEST(Lag, SlowSubscriberIsToldOfTheGapAndContinues) {
  // per_subscriber_buffer 1000 gives a ring of 1024 events. Each event is
  // about 8 KiB and the subscriber's receive buffer is small, so 3000 events
  // are far more than the ring and the socket buffers hold together.
  constexpr int kSent = 3000;
  LiveServer live("per_subscriber_buffer = 1000");
  ASSERT_TRUE(live.ready());
  auto sub = live.subscribe();
  // A small receive buffer makes the server's writes stall early, so that the ring overtakes this
  // subscriber. With a large one the kernel could take in much of the data and hide the lag.
  sub->limit_receive_buffer(64 * 1024);
  ASSERT_TRUE(live.wait_metric(kConnected, 1));

  const std::string pad(8000, 'x');
  // time_us carries the event number, from which the reader later works out the order and the size
  // of each gap.
  for (int i = 0; i < kSent; ++i) {
    ASSERT_TRUE(live.publish("{\"did\":\"did:plc:lag\",\"time_us\":" + std::to_string(i) +
                             ",\"kind\":\"commit\",\"commit\":{\"rev\":\"r\",\"operation\":\"create\",\"collection\":"
                             "\"app.bsky.feed.post\",\"rkey\":\"k\",\"record\":{\"pad\":\"" +
                             pad + "\"}}}"));
  }
  // Frames are handled in order: once this one is counted, every event has
  // been published.
  ASSERT_TRUE(live.publish("not an event"));
  ASSERT_TRUE(live.wait_metric("brinewick_server_ipc_deserialize_errors_total", 1));

  std::vector<int> seqs;
  const std::regex time_us("\"time_us\":(\\d+)");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The newest event is still in the ring after a lapping, so the last number always has to arrive
  // and serves as the end mark. The deadline stops the loop if it does not.
  while ((seqs.empty() || seqs.back() != kSent - 1) && std::chrono::steady_clock::now() < deadline) {
    auto f = sub->read_frame(2s);
    ASSERT_EQ(f.opcode, kText) << "after " << seqs.size() << " events";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(f.payload, m, time_us));
    seqs.push_back(std::stoi(m[1]));
  }
  ASSERT_FALSE(seqs.empty());
  ASSERT_EQ(seqs.back(), kSent - 1) << "the last event did not arrive";

  // In order, with gaps. Usually there is exactly one gap (the subscriber
  // stalls once while everything is published), but a busy machine can let it
  // take a few events in between and be lapped again; every gap must then be
  // reported with its exact size, in the order the gaps happened.
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < seqs.size(); ++i) {
    ASSERT_GT(seqs[i], seqs[i - 1]) << "events out of order";
    // Going from 10 to 15 means that 11, 12, 13 and 14 were lost, hence 15 - 10 - 1 = 4.
    if (seqs[i] != seqs[i - 1] + 1) gaps.push_back(seqs[i] - seqs[i - 1] - 1);
  }
  EXPECT_EQ(seqs.front(), 0);
  ASSERT_FALSE(gaps.empty()) << "the subscriber was never lapped";
  std::int64_t missed = 0;
  for (auto g : gaps) missed += g;

  // The log is kept in a named string because the regex iterators below point into it while they
  // run.
  const std::string log = live.log();
  const std::regex lag_line("WARN brinewick_server::ws_server: subscriber lagged, event gap; continuing lag=(\\d+)\n");
  std::vector<std::int64_t> logged;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), lag_line); it != std::sregex_iterator(); ++it)
    logged.push_back(std::stoll((*it)[1]));
  // Comparing the lists as a whole checks the number of warnings, each size and the order at once.
  EXPECT_EQ(logged, gaps);
  // Each event was either received or reported as missed, so the two must add up to all 3000.
  EXPECT_EQ(static_cast<std::int64_t>(seqs.size()) + missed, kSent);
  EXPECT_EQ(live.metric("brinewick_server_subscriber_events_lagged_total"), missed);
  EXPECT_EQ(live.metric(kConnected), 1) << "a lagging subscriber stays connected";
}

// The families of the page, their kinds and help texts.
const std::map<std::string, std::pair<std::string, std::string>>& families() {
  // Maps the name to its kind and help text. The page check compares both word for word and
  // rejects any name not listed, so a new metric or a changed help text on the server has to be
  // entered here too.
  static const std::map<std::string, std::pair<std::string, std::string>> f = {
      {"brinewick_server_subscribers_connected", {"gauge", "Currently-connected WS subscribers"}},
      {"brinewick_server_subscribers_total", {"counter", "Lifetime count of subscriber connections"}},
      {"brinewick_server_subscriber_dropouts_total", {"counter", "Subscribers disconnected by reason"}},
      {"brinewick_server_events_sent_total", {"counter", "Events sent to subscribers"}},
      {"brinewick_server_bytes_sent_total", {"counter", "Bytes written to subscribers (post-compression)"}},
      {"brinewick_relay_events_total",
       {"counter",
        "Events delivered to subscribers, post-filter, labelled by collection NSID (or "
        "<kind:identity>/<kind:account> for non-commit frames)"}},
      {"brinewick_relay_bytes_total",
       {"counter",
        "Bytes delivered to subscribers (on-wire size, post-compression when enabled), labelled by collection "
        "NSID"}},
      {"brinewick_server_subscriber_events_lagged_total",
       {"counter",
        "Events a subscriber missed because the broadcast buffer lapped them (slow consumer). The connection stays "
        "open; this counts the gap size."}},
      {"brinewick_server_ipc_deserialize_errors_total",
       {"counter", "IPC frames received from the translator that failed JSON deserialisation"}},
      {"brinewick_server_translator_connected", {"gauge", "1 if the translator UDS is attached, else 0"}},
  };
  return f;
}

// Reverses the escapes of the text format: \n becomes a line break, and an escaped quote or
// backslash becomes the character itself. It is needed because series are sorted by the real label
// value, and escapes would change that order.
std::string unescape_label(const std::string& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      ++i;
      out += v[i] == 'n' ? '\n' : v[i];
    } else {
      out += v[i];
    }
  }
  return out;
}

// Checks the page's structure: known families with their HELP and TYPE
// lines, families in name order, series in label-value order, no trailing
// text. Returns the names of the families present.
std::vector<std::string> check_page_structure(const std::string& page) {
  std::vector<std::string> names;
  EXPECT_FALSE(page.empty());
  EXPECT_EQ(page.back(), '\n');
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < page.size();) {
    const auto end = page.find('\n', pos);
    lines.push_back(page.substr(pos, end - pos));
    // If the last line has no line break the position jumps to the end of the page, so the loop
    // ends there and does not wrap round to the beginning.
    pos = end == std::string::npos ? page.size() : end + 1;
  }
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string& help = lines[i];
    EXPECT_EQ(help.rfind("# HELP ", 0), 0u) << help;
    // "# HELP " has 7 characters; the name runs from there to the next space.
    const auto name = help.substr(7, help.find(' ', 7) - 7);
    names.push_back(name);
    auto known = families().find(name);
    if (known == families().end()) {
      // Without a known kind and help text the rest of the family cannot be judged, so the check
      // stops here with the names found so far.
      ADD_FAILURE() << "unknown family " << name;
      return names;
    }
    EXPECT_EQ(help, "# HELP " + name + " " + known->second.second);
    EXPECT_EQ(i + 1 < lines.size() ? lines[i + 1] : "", "# TYPE " + name + " " + known->second.first);
    i += 2;
    std::vector<std::string> labels;
    // All lines up to the next comment line belong to this family, so a series placed under the
    // wrong heading fails the name check.
    for (; i < lines.size() && lines[i].rfind("# ", 0) != 0; ++i) {
      const std::string& s = lines[i];
      EXPECT_EQ(s.rfind(name, 0), 0u) << s;
      const auto brace = s.find('{');
      if (brace == name.size()) {
        const auto eq = s.find("=\"", brace);
        // The closing quote is searched from the right because the value may itself contain
        // escaped quotes. In m{collection="a\"b"} 1 the value taken out is a\"b.
        const auto close = s.rfind("\"} ");
        labels.push_back(unescape_label(s.substr(eq + 2, close - eq - 2)));
        // Labelled series are all counters and may not be negative; the pattern for series without
        // a label allows a minus sign.
        EXPECT_TRUE(std::regex_match(s.substr(close + 3), std::regex("[0-9]+"))) << s;
      } else {
        EXPECT_TRUE(std::regex_match(s.substr(name.size()), std::regex(" -?[0-9]+"))) << s;
      }
    }
    EXPECT_TRUE(std::is_sorted(labels.begin(), labels.end())) << "series of " << name << " out of order";
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << "families out of order";
  return names;
}

TEST(MetricsPage, ReflectsDeliveries) {
  LiveServer live;
  ASSERT_TRUE(live.ready());
  // These relay series are on the page from the start, with the value 0, while any other
  // collection appears with its first delivery.
  const char* precreated[] = {"app.bsky.feed.post",      "app.bsky.feed.like",        "app.bsky.feed.repost",
                              "app.bsky.feed.generator", "app.bsky.feed.threadgate",  "app.bsky.feed.postgate",
                              "app.bsky.graph.follow",   "app.bsky.graph.block",      "app.bsky.graph.list",
                              "app.bsky.graph.listitem", "app.bsky.graph.listblock",  "app.bsky.graph.starterpack",
                              "app.bsky.actor.profile",  "app.bsky.labeler.service",  "<kind:identity>",
                              "<kind:account>"};
  {
    SCOPED_TRACE("before any subscriber");
    const auto page = live.metrics_page();
    // On a fresh server the page holds just these three families. The others join when their first
    // value is recorded.
    EXPECT_EQ(check_page_structure(page),
              (std::vector<std::string>{"brinewick_relay_bytes_total", "brinewick_relay_events_total",
                                        "brinewick_server_translator_connected"}));
    for (const char* c : precreated) {
      EXPECT_EQ(metric_value(page, labelled("brinewick_relay_events_total", "collection", c)), 0) << c;
      EXPECT_EQ(metric_value(page, labelled("brinewick_relay_bytes_total", "collection", c)), 0) << c;
    }
    // Sixteen labels in two families make 32 series. The line break in the searched text leaves
    // out the HELP and TYPE lines, which begin with a hash sign.
    EXPECT_EQ(count_of(page, "\nbrinewick_relay_"), 32u);
  }

  auto sub = live.subscribe();
  ASSERT_TRUE(live.wait_metric(kConnected, 1));
  // The quote and the backslash must be escaped both in the event's JSON and in the label on the
  // page.
  const std::string odd = "we\"ird\\coll";
  const std::vector<std::string> events = {commit("did:plc:m", odd),
                                           commit("did:plc:m", "app.bsky.feed.post"),
                                           commit("did:plc:m", "zzz.custom"),
                                           identity("did:plc:m"),
                                           account("did:plc:m"),
                                           commit_without_body("did:plc:m"),
                                           identity_with_commit("did:plc:m", "app.bsky.feed.like"),
                                           "{\"did\":\"d\",\"time_us\":1,\"kind\":\"commit\",\"commit\":{\"rev\":\"r\","
                                           "\"operation\":\"create\",\"collection\":\"line\\nbreak\",\"rkey\":\"k\"}}"};
  // Counted as an error and not delivered, so the subscriber's frames still match the list of
  // events one to one.
  ASSERT_TRUE(live.publish("not json"));
  for (const auto& e : events) ASSERT_TRUE(live.publish(e));
  auto frames = sub->read_messages(events.size());
  ASSERT_EQ(frames.size(), events.size());
  std::int64_t total = 0;
  for (const auto& f : frames) total += static_cast<std::int64_t>(f.payload.size());
  // Takes the position of the event in the list above, which is also the position of its frame.
  const auto size_of = [&](std::size_t i) { return static_cast<std::int64_t>(frames[i].payload.size()); };

  ASSERT_TRUE(live.wait_metric(events_sent("false"), static_cast<std::int64_t>(events.size())));
  auto page = live.metrics_page();
  {
    SCOPED_TRACE("after deliveries");
    check_page_structure(page);
    EXPECT_EQ(metric_value(page, bytes_sent("false")), total);
    EXPECT_EQ(metric_value(page, events_sent("true")), std::nullopt);
    EXPECT_EQ(metric_value(page, subscribers_total("opened")), 1);
    EXPECT_EQ(metric_value(page, "brinewick_server_ipc_deserialize_errors_total"), 1);
    struct Relay {
      std::string label;  // as written on the page
      std::int64_t events, bytes;
    };
    // Events 3 and 6 both count as identity, the second although it carries a commit body; so
    // app.bsky.feed.like stays at 0 events and 0 bytes. The commit without a body has a label of
    // its own.
    const Relay relays[] = {
        {"we\\\"ird\\\\coll", 1, size_of(0)},
        {"app.bsky.feed.post", 1, size_of(1)},
        {"zzz.custom", 1, size_of(2)},
        {"<kind:identity>", 2, size_of(3) + size_of(6)},
        {"<kind:account>", 1, size_of(4)},
        {"<kind:commit_no_body>", 1, size_of(5)},
        {"app.bsky.feed.like", 0, 0},
        {"line\\nbreak", 1, size_of(7)},
    };
    for (const auto& r : relays) {
      SCOPED_TRACE(r.label);
      EXPECT_EQ(metric_value(page, labelled("brinewick_relay_events_total", "collection", r.label)), r.events);
      EXPECT_EQ(metric_value(page, labelled("brinewick_relay_bytes_total", "collection", r.label)), r.bytes);
    }
  }

  sub->send_frame(kClose, close_payload(1000, "bye"));
  EXPECT_EQ(sub->read_frame().opcode, kClose);
  ASSERT_TRUE(live.wait_metric(dropouts("client_closed"), 1));
  page = live.metrics_page();
  EXPECT_EQ(metric_value(page, kConnected), 0);
  // Ten families are known and only the lag counter has had no reason to appear, which leaves
  // nine.
  EXPECT_EQ(check_page_structure(page).size(), 9u) << "all families but the lag counter";
}

// A collection's relay series comes with its first delivered event. Here a
// subscriber stops reading while events of collections never seen before
// arrive: those the server has taken in but not yet written must not show on
// the page (a series at 0 would be a collection nothing was delivered of).
TEST(MetricsPage, RelaySeriesAppearWithTheirFirstDelivery) {
  LiveServer live;
  ASSERT_TRUE(live.ready());
  auto sub = live.subscribe();
  ASSERT_TRUE(live.wait_metric(kConnected, 1));

  // At about 100 KB each the events add up to some 30 MB, far more than the socket takes in while
  // nobody reads.
  constexpr int kEvents = 300;
  auto collection = [](int i) { return "com.example.unseen" + std::to_string(i); };
  const std::string pad(100000, 'x');
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(live.publish("{\"did\":\"did:plc:m\",\"time_us\":" + std::to_string(i) +
                             ",\"kind\":\"commit\",\"commit\":{\"rev\":\"r\",\"operation\":\"create\","
                             "\"collection\":\"" + collection(i) + "\",\"rkey\":\"k\",\"record\":{\"p\":\"" + pad + "\"}}}"));
  }
  // The socket is full long before all of it is out.
  std::this_thread::sleep_for(500ms);
  auto series = [&](const std::string& page, int i) {
    return metric_value(page, labelled("brinewick_relay_events_total", "collection", collection(i)));
  };
  std::string page = live.metrics_page();
  int shown = 0;
  for (int i = 0; i < kEvents; ++i) {
    // A collection not yet on the page gives no value and is skipped. One that is shown must be at
    // 1, as each collection occurs in exactly one event.
    if (auto v = series(page, i)) {
      ++shown;
      EXPECT_EQ(*v, 1) << collection(i) << " shown before its event was delivered";
    }
  }
  // Guards the set-up: if all 300 series were visible already, nothing would have been held back
  // and the checks above would prove nothing.
  EXPECT_LT(shown, kEvents) << "the subscriber was meant to hold the server back";

  // Reading now releases the rest. All 300 must arrive, so holding the server back delayed events
  // but lost none.
  EXPECT_EQ(sub->read_messages(kEvents, 20s).size(), std::size_t(kEvents));
  ASSERT_TRUE(live.wait_metric(events_sent("false"), kEvents));
  page = live.metrics_page();
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(series(page, i), 1) << collection(i);
}

// ---------------------------------------------------------------------------
// Options by message, requireHello, maxMessageSizeBytes and collection
// prefixes, turned on in the configuration.

constexpr char kLiveOptionsConfig[] = "\n[extensions]\nlive_options = true\n";

// Runs the cases against a server with live options switched on. Text messages from a client are
// then commands that change its filters, and a final ".*" in a collection name matches by prefix,
// whereas SharedServer ignores the first and takes the second literally.
class LiveOptions : public ServerSuite<kLiveOptionsConfig> {
 protected:
  // The reader handles a connection's messages in order: once the pong is
  // back, every message sent before the ping has been taken.
  static void sync(WsClient& c) {
    // No event may be waiting for this client when it is called, because the next frame read has
    // to be the pong. The cases rely on this also as a check that nothing unexpected was
    // delivered.
    c.send_frame(kPing, "sync");
    auto f = c.read_frame();
    ASSERT_EQ(f.opcode, kPong);
    ASSERT_EQ(f.payload, "sync");
  }
  static std::string options(const std::string& payload) {
    // The payload is inserted as raw JSON, so a case can pass a malformed value on purpose.
    return R"({"type":"options_update","payload":)" + payload + "}";
  }
  // Publishes the events and a marker everyone receives, and returns what
  // the client got before the marker.
  static std::vector<std::string> deliver(WsClient& c, const std::vector<std::string>& events) {
    // EXPECT is used because GoogleTest's fatal assertions need a function that returns void, and
    // this one returns the payloads.
    for (const auto& e : events) EXPECT_TRUE(live().publish(e));
    // The marker is an ordinary event and subject to the client's filters. They must accept this
    // DID and the post collection, which is why the DID lists in these cases name did:plc:marker
    // too.
    const std::string marker = commit("did:plc:marker", "app.bsky.feed.post", 99);
    EXPECT_TRUE(live().publish(marker));
    // If the marker does not come, this placeholder makes the caller's comparison fail with a
    // readable text, where an empty list could pass for a correct result.
    return read_until(c, marker).value_or(std::vector<std::string>{"<marker never came>"});
  }
};

TEST_F(LiveOptions, MessagesReplaceTheFiltersFromTheNextEventOn) {
  const std::string post = commit("did:plc:a", "app.bsky.feed.post"), like = commit("did:plc:a", "app.bsky.feed.like");
  const std::string follow = commit("did:plc:a", "app.bsky.graph.follow");
  const std::string feedx = commit("did:plc:a", "app.bsky.feedx"), other = commit("did:plc:b", "app.bsky.feed.like");
  const std::string ident = identity("did:plc:a");

  auto sub = live().subscribe("?wantedCollections=app.bsky.feed.post,app.bsky.graph.*");
  ASSERT_TRUE(live().wait_metric(kConnected, 1));
  // The graph prefix lets the follow event through. The identity event is dropped since a
  // collection filter is set.
  EXPECT_EQ(deliver(*sub, {post, like, follow, feedx, ident}), (std::vector<std::string>{post, follow}));

  // The marker must keep passing: wantedDids stays empty until set.
  sub->send_frame(kText, options(R"({"wantedCollections":["app.bsky.feed.*"]})"));
  sync(*sub);
  // The prefix includes the dot, so app.bsky.feedx does not match app.bsky.feed.*. The old filter
  // is replaced and not extended, so the follow event is gone as well.
  EXPECT_EQ(deliver(*sub, {post, like, follow, feedx, other}), (std::vector<std::string>{post, like, other}));

  // Absent keys stay as they are; an empty list lifts the restriction.
  sub->send_frame(kText, options(R"({"wantedDids":["did:plc:a","did:plc:marker"]})"));
  sync(*sub);
  // The collection filter from the earlier message is still in force and drops the identity event;
  // the new DID list drops the other author's like.
  EXPECT_EQ(deliver(*sub, {like, other, ident}), (std::vector<std::string>{like}));
  sub->send_frame(kText, options(R"({"wantedCollections":[]})"));
  sync(*sub);
  // With the collection restriction lifted the identity event passes, while the DID list, which
  // this message did not mention, still holds back the other author.
  EXPECT_EQ(deliver(*sub, {like, other, ident}), (std::vector<std::string>{like, ident}));

  sub->send_frame(kClose, "");
  EXPECT_EQ(sub->read_frame().opcode, kClose);
}

TEST_F(LiveOptions, RequireHelloHoldsTheStreamUntilTheFirstOptionsMessage) {
  // The two events differ only in time_us, so the comparison at the end can tell which one
  // arrived.
  const std::string before = commit("did:plc:h", "app.bsky.feed.post", 1);
  const std::string after = commit("did:plc:h", "app.bsky.feed.post", 2);
  auto sub = live().subscribe("?requireHello=true");
  ASSERT_TRUE(live().wait_metric(kConnected, 1));
  ASSERT_TRUE(live().publish(before));
  // Pings are still answered; no event comes.
  sync(*sub);
  // The pong just before shows that the connection works, so the silence is due to the held stream
  // and not to a dead link.
  EXPECT_EQ(sub->read_frame(300ms).opcode, -1);

  sub->send_frame(kText, options(R"({"wantedDids":["did:plc:h","did:plc:marker"]})"));
  sync(*sub);
  // The event published while the stream was held is not delivered later: delivery starts with
  // events that come after the options message, and its filter applies from the first one.
  EXPECT_EQ(deliver(*sub, {commit("did:plc:x", "app.bsky.feed.post"), after}), (std::vector<std::string>{after}));
  sub->send_frame(kClose, "");
  EXPECT_EQ(sub->read_frame().opcode, kClose);
}

TEST_F(LiveOptions, MaxMessageSizeLeavesOutLargerEvents) {
  const std::string small = commit("did:plc:s", "app.bsky.feed.post");
  const std::string large = "{\"did\":\"did:plc:s\",\"time_us\":1,\"kind\":\"commit\",\"commit\":{\"rev\":\"3k\","
                            "\"operation\":\"create\",\"collection\":\"app.bsky.feed.post\",\"rkey\":\"3k2a\","
                            "\"record\":{\"text\":\"" + std::string(1000, 'x') + "\"}}}";
  // The limit sits 50 bytes above the small event, while the large one carries 1000 bytes of text,
  // so the two fall clearly on either side.
  const std::string limit = std::to_string(small.size() + 50);
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    auto sub = live().subscribe(std::string("?maxMessageSizeBytes=") + limit + (compress ? "&compress=true" : ""));
    ASSERT_TRUE(live().wait_metric(kConnected, 1));
    ASSERT_TRUE(live().publish(large));
    ASSERT_TRUE(live().publish(small));
    auto f = sub->read_frame();
    EXPECT_EQ(f.opcode, compress ? kBinary : kText);
    // Compressed payloads are not decoded here. That only one event came shows in the sync below:
    // a second event frame would be read in place of the pong.
    if (!compress) {
      EXPECT_EQ(f.payload, small);
    }
    // Lifted by message: the large one passes.
    sub->send_frame(kText, options(R"({"maxMessageSizeBytes":0})"));
    sync(*sub);
    ASSERT_TRUE(live().publish(large));
    f = sub->read_frame();
    EXPECT_EQ(f.opcode, compress ? kBinary : kText);
    if (!compress) {
      EXPECT_EQ(f.payload, large);
    }
    sub->send_frame(kClose, "");
    EXPECT_EQ(sub->read_frame().opcode, kClose);
    // The next round waits for the gauge to reach 1, which it could mistake for this subscriber if
    // the loop went on too early.
    ASSERT_TRUE(live().wait_metric(kConnected, 0));
  }
}

TEST_F(LiveOptions, BadMessagesCloseWithPolicyViolation) {
  // Each text is also the reason sent in the Close frame. The last row is a well-formed message of
  // more than 1100 KiB, refused for its size alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "options message is not valid JSON"},
      {R"({"type":"subscribe","payload":{}})", "unknown message type; expected options_update"},
      {options(R"({"wantedDids":[7]})"), "wantedDids must be a list of strings"},
      {options(R"({"wantedCollections":["app.*.post"]})"), "wantedCollections: `*` is allowed only as a final `.*`"},
      {options(R"({"wantedDids":[")" + std::string(1100 * 1024, 'd') + R"("]})"), "options message too big"},
  };
  for (const auto& [message, reason] : cases) {
    SCOPED_TRACE(reason);
    const auto errors = live().metric(dropouts("recv_error"));
    auto sub = live().subscribe();
    ASSERT_TRUE(live().wait_metric(kConnected, 1));
    sub->send_frame(kText, message);
    auto f = sub->read_frame();
    EXPECT_EQ(f.opcode, kClose);
    // Unlike a broken frame, which is answered by an empty Close, a bad message gets code 1008 and
    // a reason, though both count as recv_error.
    EXPECT_EQ(f.payload, close_payload(1008, reason));
    EXPECT_EQ(sub->read_frame().opcode, -2);
    EXPECT_TRUE(live().wait_metric(dropouts("recv_error"), errors + 1));
    ASSERT_TRUE(live().wait_metric(kConnected, 0));
  }
  // A binary message is no options message: ignored as ever.
  auto sub = live().subscribe();
  ASSERT_TRUE(live().wait_metric(kConnected, 1));
  // The same single brace sent as text closes the connection in the first row of the table.
  sub->send_frame(kBinary, "{");
  sync(*sub);
  sub->send_frame(kClose, "");
  EXPECT_EQ(sub->read_frame().opcode, kClose);
}

TEST_F(LiveOptions, QueryStarsOtherThanAFinalPrefixAreRefused) {
  // A star by itself, in the middle, or at the end without a dot before it is not a prefix
  // pattern. In the query it is refused with 400 before the upgrade, with the same words that a
  // bad options message gets as its close reason.
  for (const std::string bad : {"app.*.post", "*", "app.bsky.feed*"}) {
    auto r = http_send(live().ws_port(),
                       raw_request("GET", "/subscribe?wantedCollections=" + bad, {kConn, kUpg, kVer, kKey}));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "Failed to deserialize query string: wantedCollections: `*` is allowed only as a final `.*`");
  }
}

}  // namespace


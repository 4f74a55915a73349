// The subscriber list on the metrics listener: one entry per connection with
// who it is (peer, X-Forwarded-For, User-Agent as given, capped), what it
// asked for, how far behind it is and what it was sent, and a summary by
// filter kind. Off by default, and never on the public listener.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "support/hostile.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;
using namespace testing_support::hostile;
namespace json = boost::json;

std::string commit(const std::string& did, const std::string& collection, std::int64_t time_us,
                   std::size_t pad = 0) {
  return R"({"did":")" + did + R"(","time_us":)" + std::to_string(time_us) +
         R"(,"kind":"commit","commit":{"rev":"r","operation":"create","collection":")" + collection +
         R"(","rkey":"k","record":{"pad":")" + std::string(pad, 'x') + R"("}}})";
}

// The client's own port: the server sees it as the peer's.
std::uint16_t local_port(const WsClient& c) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// What a frame of this payload takes on the wire from the server (unmasked).
std::int64_t wire_size(const std::string& payload) {
  const std::size_t n = payload.size();
  return static_cast<std::int64_t>(n + (n < 126 ? 2 : n < 65536 ? 4 : 10));
}

json::value fetch(const Server& server) {
  const HttpResult r = http_request(server.metrics_port(), "GET", "/subscribers");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", "application/json");
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  EXPECT_FALSE(ec) << r.body;
  return v;
}

// The list's entries by peer, "127.0.0.1:<port>".
std::map<std::string, json::object> by_peer(const json::value& doc) {
  std::map<std::string, json::object> out;
  if (!doc.is_object() || !doc.as_object().contains("subscribers")) return out;
  for (const json::value& e : doc.at("subscribers").as_array()) {
    out[std::string(e.at("peer").as_string())] = e.as_object();
  }
  return out;
}

// Polls the list until `ok` holds (bounded); returns the last one read.
json::value wait_list(const Server& server, const std::function<bool(const json::value&)>& ok) {
  json::value doc;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    doc = fetch(server);
    if (ok(doc)) return doc;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return doc;
}

std::optional<std::string> optional_text(const json::value& v) {
  if (v.is_null()) return std::nullopt;
  return std::string(v.as_string());
}

std::vector<std::string> strings(const json::value& v) {
  std::vector<std::string> out;
  for (const json::value& s : v.as_array()) out.emplace_back(s.as_string());
  return out;
}

// A few connections with different filters, compression and headers, one
// waiting for its hello and one that reads nothing and falls behind.
TEST(SubscribersRoute, ListsEachConnectionAndSumsThemUpByKind) {
  Server server(ServerSettings{"", "subscribers = true", "live_options = true", "info", {}});
  ASSERT_TRUE(server.ready()) << server.log() << server.err();

  const std::string long_agent(1000, 'u');
  struct Client {
    const char* name;
    std::string target;
    std::vector<std::string> headers;
    std::shared_ptr<WsClient> ws{};
    std::string peer{};
  };
  std::vector<Client> clients = {
      {"everything", "/subscribe", {"User-Agent: probe/1.0 \"quoted\" \\ back", "X-Forwarded-For: 203.0.113.7, 10.0.0.1"}},
      {"collections", "/subscribe?compress=true&wantedCollections=app.bsky.feed.post,app.bsky.graph.*",
       {"X-Forwarded-For: 198.51.100.1", "X-Forwarded-For: 198.51.100.2"}},
      {"dids", "/subscribe?wantedDids=did:plc:g,did:plc:c,did:plc:a,did:plc:f,did:plc:e,did:plc:b,did:plc:d",
       {"User-Agent: " + long_agent}},
      {"both", "/subscribe?wantedCollections=app.bsky.feed.like&wantedDids=did:plc:a&maxMessageSizeBytes=100000", {}},
      {"hello", "/subscribe?requireHello=true", {}},
      {"stalled", "/subscribe?wantedCollections=lag.check.collection", {}},
  };
  for (Client& c : clients) {
    c.ws = std::make_shared<WsClient>();
    ASSERT_EQ(c.ws->connect(server.ws_port(), c.target, c.headers).status, 101) << c.name;
    c.peer = "127.0.0.1:" + std::to_string(local_port(*c.ws));
  }
  clients[5].ws->limit_receive_buffer(4096);
  ASSERT_TRUE(server.wait_metric(kConnected, 6));

  // Five events every unfiltered connection wants; the two that take them
  // read them all, so their counts are final.
  constexpr int kEvents = 5;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(server.translator().send_frame(commit("did:plc:zz", "app.bsky.feed.post", 1000 + i, 200 * i)));
  }
  std::map<std::string, std::int64_t> expected_bytes;
  for (int k : {0, 1}) {
    const auto got = clients[k].ws->read_messages(kEvents);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents)) << clients[k].name;
    for (const auto& f : got) expected_bytes[clients[k].name] += wire_size(f.payload);
  }

  // Every connection has looked at all five (their loops may walk a moment
  // after the first two got them).
  const json::value doc = wait_list(server, [&](const json::value& d) {
    const auto entries = by_peer(d);
    if (entries.size() != clients.size()) return false;
    for (const auto& [peer, e] : entries) {
      if (e.at("lag").as_int64() != 0) return false;
    }
    return true;
  });
  auto entries = by_peer(doc);
  ASSERT_EQ(entries.size(), clients.size()) << json::serialize(doc);

  struct Want {
    std::optional<std::string> forwarded_for;
    std::optional<std::string> user_agent;
    bool compress;
    bool awaiting_hello;
    std::int64_t messages;
    std::vector<std::string> collections, prefixes, dids;
    std::int64_t dids_count;
    std::int64_t max_message_size;
  };
  const std::map<std::string, Want> want = {
      {"everything",
       {"203.0.113.7, 10.0.0.1", R"(probe/1.0 "quoted" \ back)", false, false, kEvents, {}, {}, {}, 0, 0}},
      {"collections",
       {"198.51.100.1, 198.51.100.2", std::nullopt, true, false, kEvents, {"app.bsky.feed.post"}, {"app.bsky.graph.*"}, {},
        0, 0}},
      // The first five DIDs in order; the header as far as the cap.
      {"dids",
       {std::nullopt, std::string(256, 'u'), false, false, 0, {}, {},
        {"did:plc:a", "did:plc:b", "did:plc:c", "did:plc:d", "did:plc:e"}, 7, 0}},
      {"both", {std::nullopt, std::nullopt, false, false, 0, {"app.bsky.feed.like"}, {}, {"did:plc:a"}, 1, 100000}},
      {"hello", {std::nullopt, std::nullopt, false, true, 0, {}, {}, {}, 0, 0}},
      {"stalled", {std::nullopt, std::nullopt, false, false, 0, {"lag.check.collection"}, {}, {}, 0, 0}},
  };
  const std::int64_t now_s = now_us() / 1'000'000;
  for (const Client& c : clients) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(entries.count(c.peer)) << json::serialize(doc);
    const json::object& e = entries.at(c.peer);
    const Want& w = want.at(c.name);
    EXPECT_EQ(optional_text(e.at("forwarded_for")), w.forwarded_for);
    EXPECT_EQ(optional_text(e.at("user_agent")), w.user_agent);
    EXPECT_EQ(e.at("compress").as_bool(), w.compress);
    EXPECT_EQ(e.at("awaiting_hello").as_bool(), w.awaiting_hello);
    EXPECT_EQ(e.at("state").as_string(), "live");
    EXPECT_EQ(e.at("messages_sent").as_int64(), w.messages);
    EXPECT_EQ(e.at("bytes_sent").as_int64(), expected_bytes[c.name]);
    const auto connected = e.at("connected_unix").as_int64();
    EXPECT_LE(connected, now_s);
    EXPECT_GE(connected, now_s - 60);
    EXPECT_EQ(e.at("connected_at").as_string().size(), std::string("2026-01-02T03:04:05.678Z").size());
    const json::value& f = e.at("filter");
    EXPECT_EQ(strings(f.at("collections").at("first")), w.collections);
    EXPECT_EQ(f.at("collections").at("count").as_int64(), static_cast<std::int64_t>(w.collections.size()));
    EXPECT_EQ(strings(f.at("collection_prefixes").at("first")), w.prefixes);
    EXPECT_EQ(strings(f.at("dids").at("first")), w.dids);
    EXPECT_EQ(f.at("dids").at("count").as_int64(), w.dids_count);
    EXPECT_EQ(f.at("max_message_size").as_int64(), w.max_message_size);
  }
  const json::value expected_summary = json::parse(
      R"({"connections":6,"everything":2,"by_collection":2,"by_did":1,"by_collection_and_did":1,)"
      R"("max_message_size":1,"compressed":1,"uncompressed":5,"replaying":0,"awaiting_hello":1})");
  EXPECT_EQ(doc.at("summary"), expected_summary);

  // The stalled connection falls behind: far more than its socket takes
  // goes out for it alone (and for the unfiltered one, not reading now).
  for (int i = 0; i < 1500; ++i) {
    ASSERT_TRUE(server.translator().send_frame(commit("did:plc:zz", "lag.check.collection", 5000 + i, 8192)));
  }
  const std::string stalled = clients[5].peer;
  const json::value behind = wait_list(server, [&](const json::value& d) {
    const auto e = by_peer(d);
    return e.count(stalled) && e.at(stalled).at("lag").as_int64() > 100;
  });
  entries = by_peer(behind);
  ASSERT_TRUE(entries.count(stalled));
  EXPECT_GT(entries.at(stalled).at("lag").as_int64(), 100) << json::serialize(behind);
  EXPECT_EQ(entries.at(stalled).at("state").as_string(), "live");
  // What it was sent is what the kernel took, well short of everything.
  EXPECT_LT(entries.at(stalled).at("messages_sent").as_int64(), 1500);

  // Gone once they close.
  clients.clear();
  ASSERT_TRUE(server.wait_metric(kConnected, 0));
  EXPECT_EQ(fetch(server).at("subscribers").as_array().size(), 0u);
}

// Where /subscribers is answered: only on the metrics listener with the list
// on. Elsewhere it gets exactly what any unknown path gets.
TEST(SubscribersRoute, IsServedOnlyOnThePrivateListenerWhenTurnedOn) {
  Server off(ServerSettings{"", "", "", "info", {}});
  Server on(ServerSettings{"", "subscribers = true\non_ws_listener = true", "", "info", {}});
  ASSERT_TRUE(off.ready()) << off.log() << off.err();
  ASSERT_TRUE(on.ready()) << on.log() << on.err();

  struct Case {
    const char* name;
    const Server& server;
    bool metrics_listener;
  };
  for (const Case& c : {Case{"off, metrics listener", off, true}, Case{"off, ws listener", off, false},
                        Case{"on, ws listener", on, false}}) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = c.metrics_listener ? c.server.metrics_port() : c.server.ws_port();
    for (const char* method : {"GET", "HEAD", "POST"}) {
      SCOPED_TRACE(method);
      const HttpResult unknown = http_request(port, method, "/nowhere");
      const HttpResult list = http_request(port, method, "/subscribers");
      EXPECT_EQ(unknown.status, 404);
      EXPECT_EQ(list.status, unknown.status);
      EXPECT_EQ(list.headers, unknown.headers);
      EXPECT_EQ(list.body, unknown.body);
    }
  }
  // On, the metrics listener answers it like its other route: HEAD with the
  // head only, other methods 405. The public listener still has /metrics.
  EXPECT_EQ(http_request(on.ws_port(), "GET", "/metrics").status, 200);
  const HttpResult head = http_request(on.metrics_port(), "HEAD", "/subscribers");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.at("content-type"), "application/json");
  const HttpResult post = http_request(on.metrics_port(), "POST", "/subscribers");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.at("allow"), "GET,HEAD");
  const json::value empty = fetch(on);
  EXPECT_EQ(empty.at("subscribers").as_array().size(), 0u);
  EXPECT_EQ(empty.at("summary").at("connections").as_int64(), 0);
}

}  // namespace

// The Redis URL, the stream ID and the client against a redis-server of the
// test's own.
#include <gtest/gtest.h>

#include "core/redis/client.h"
#include "core/redis/stream_id.h"
#include "core/redis/url.h"
#include "support/redis_server.h"

namespace brinewick {
namespace {

// Checks Redis addressing and command traffic, from plain text handling up to a live connection.
// The URL and stream ID tests need no server: they parse literal strings and compare the fields,
// the printed form or the refusal. The connection test queues commands on a running server and
// reads their replies, then stops that server and expects the same connection to fail. The stop
// has to come last, since no command after it can be answered.
TEST(RedisUrl, ParsesTheForms) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    const char* socket;
    const char* user;
    const char* password;
    int db;
    // The printed form masks the password as ***, keeps the user, writes out a defaulted TCP port
    // and shows the database only when it is not 0.
    const char* display;
  } cases[] = {
      {"redis://127.0.0.1", "127.0.0.1", 6379, "", "", "", 0, "redis://127.0.0.1:6379"},
      {"redis://cache.internal:6380/2", "cache.internal", 6380, "", "", "", 2, "redis://cache.internal:6380/2"},
      {"redis://:s%40cret@10.0.0.5", "10.0.0.5", 6379, "", "", "s@cret", 0, "redis://:***@10.0.0.5:6379"},
      {"redis://feed:pw@[::1]:7000", "::1", 7000, "", "feed", "pw", 0, "redis://feed:***@[::1]:7000"},
      {"unix:///run/redis/redis.sock", "", 6379, "/run/redis/redis.sock", "", "", 0, "unix:///run/redis/redis.sock"},
      {"unix://:pw@/run/r.sock?db=3", "", 6379, "/run/r.sock", "", "pw", 3, "unix://:***@/run/r.sock?db=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = redis::parse_url(c.text);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->socket, c.socket);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->db, static_cast<std::uint32_t>(c.db));
    EXPECT_EQ(url->display(), c.display);
  }
}

TEST(RedisUrl, RejectsWhatIsNotAUrl) {
  // A port must be within range, so 0 and 99999 fail; db= is accepted for unix URLs only, and %4
  // is a cut-off escape.
  for (const char* text : {"", "127.0.0.1:6379", "http://x", "redis://", "redis://h:", "redis://h:0", "redis://h:99999",
                           "redis://h/x", "redis://h?db=1", "unix://relative.sock", "unix:///s?x=1", "redis://:%4@h",
                           "redis://[::1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(redis::parse_url(text));
  }
}

TEST(StreamId, ParsesFormatsAndOrders) {
  auto id = redis::parse_stream_id("1700000000123456-7");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->time_us, 1700000000123456);
  EXPECT_EQ(id->n, 7u);
  EXPECT_EQ(id->text(), "1700000000123456-7");
  EXPECT_LT((redis::StreamId{5, 9}), (redis::StreamId{6, 0}));
  EXPECT_LT((redis::StreamId{5, 1}), (redis::StreamId{5, 2}));
  // The counter is at its maximum, so the next ID carries into the time: 5-UINT64_MAX becomes 6-0.
  EXPECT_EQ((redis::StreamId{5, UINT64_MAX}).next(), (redis::StreamId{6, 0}));
  for (const char* bad : {"", "5", "-5", "5-", "a-1", "5-b", "5-1-2", "99999999999999999999-0", "+", "$"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(redis::parse_stream_id(bad));
  }
}

TEST(RedisConnection, PipelinesAndReportsErrorsAndBreaks) {
  testing_support::RedisServer server;
  auto conn = server.client();
  ASSERT_TRUE(conn);
  // Binary-safe arguments, pipelined: the replies come back in order.
  const std::string value("a\0b\r\n", 5);
  conn->append({"SET", "k", value});
  conn->append({"GET", "k"});
  conn->append({"NOSUCHCOMMAND"});
  auto set = conn->next_reply();
  auto get = conn->next_reply();
  auto bad = conn->next_reply();
  // An error reply still counts as a received reply, so bad holds a value here; only a failed
  // connection leaves a result empty.
  ASSERT_TRUE(set && get && bad);
  EXPECT_EQ(set->str(), "OK");
  EXPECT_EQ(get->str(), value);
  EXPECT_TRUE(bad->is_error());
  EXPECT_FALSE(conn->broken());

  // Opening includes selecting the database, so an index the server does not have fails here and
  // not at the first command.
  auto wrong_db = redis::Connection::open(*redis::parse_url(server.url() + "/99999"));
  ASSERT_FALSE(wrong_db);
  EXPECT_NE(wrong_db.error().message().find("SELECT"), std::string::npos) << wrong_db.error().message();

  server.stop(true);
  auto after = conn->command({"PING"});
  EXPECT_FALSE(after);
  EXPECT_TRUE(conn->broken());
  EXPECT_FALSE(redis::Connection::open(server.tcp_url_parsed(), {std::chrono::milliseconds(200)}));
}

}  // namespace
}  // namespace brinewick

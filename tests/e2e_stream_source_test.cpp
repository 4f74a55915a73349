// The real server reading the shared Redis stream instead of the translator
// socket: entries delivered as link frames would be, bad entries dropped, the
// history keyed by the stream and resumed from its newest key (with a trim
// past it recorded as a hole), two servers keeping the same history, Redis
// lost and back, Redis absent at start, and the replay's hand-over while
// entries keep coming. Each test has a redis-server of its own.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/dictionary.h"
#include "core/redis/client.h"
#include "core/redis/stream_id.h"
#include "server/history/history_store.h"
#include "support/hostile.h"
#include "support/redis_server.h"
#include "support/server_process.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;
using hostile::event;
using hostile::kBinary;
using hostile::kText;
using hostile::time_us_of;
using brinewick::redis::StreamId;

constexpr const char* kStream = "events";
constexpr const char* kConnected = "brinewick_server_subscribers_connected";
constexpr const char* kWritten = "brinewick_history_events_written_total";
constexpr const char* kDecodeErrors = "brinewick_server_ipc_deserialize_errors_total";
constexpr const char* kGaps = "brinewick_server_stream_gaps_total";
constexpr const char* kLinked = "brinewick_server_translator_connected";

// An hour ago: inside the history's default retention.
const std::int64_t kT0 = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(1))
                             .count();

// Entry i of the stream: two events per time_us, so that IDs run
// T-0, T-1, T+1-0, ...; the bodies differ in length.
std::int64_t time_of(int i) { return kT0 + i / 2; }
StreamId id_of(int i) { return StreamId{time_of(i), static_cast<std::uint64_t>(i % 2)}; }
std::string body_of(int i) { return event(time_of(i), 1 + static_cast<std::size_t>(i % 2)); }

// The server under test, reading the stream `events` of `redis`.
class StreamServer : public ServerProcess {
 public:
  explicit StreamServer(const RedisServer& redis, const std::string& extensions = "", bool wait_attached = true)
      : ServerProcess(
            ServerSettings{.extensions = "redis_url = \"" + redis.url() + "\"\nredis_stream = \"" + kStream + "\"\n" +
                                         extensions},
            ServerStartup{.translator = false,
                          .ready = wait_attached ? ServerStartup::Ready::kAttached : ServerStartup::Ready::kListening}) {}
};

// Adds entries to the stream from a connection of its own.
class Publisher {
 public:
  explicit Publisher(const RedisServer& redis) : redis_(redis), conn_(redis.client()) {}

  // XADD with the given ID; false with the reason in error() when Redis did
  // not take it.
  bool add(const StreamId& id, const std::string& body) { return add_fields(id, {"event", body}); }
  bool add_fields(const StreamId& id, const std::vector<std::string>& fields) {
    if (!conn_ || conn_->broken()) conn_ = redis_.client();
    if (!conn_) {
      error_ = "no connection";
      return false;
    }
    const std::string entry = id.text();
    std::vector<std::string_view> args = {"XADD", kStream, entry};
    for (const auto& f : fields) args.push_back(f);
    args.push_back("seq");
    args.push_back("7");
    auto r = conn_->command(args);
    if (!r) {
      error_ = r.error().message();
      return false;
    }
    if (r->is_error()) {
      error_ = std::string(r->str());
      return false;
    }
    return true;
  }
  bool add(int i) { return add(id_of(i), body_of(i)); }
  bool add_range(int from, int to) {  // [from, to)
    for (int i = from; i < to; ++i) {
      if (!add(i)) return false;
    }
    return true;
  }
  std::optional<brinewick::redis::Reply> command(std::initializer_list<std::string_view> args) {
    if (!conn_ || conn_->broken()) conn_ = redis_.client();
    if (!conn_) return std::nullopt;
    auto r = conn_->command(args);
    if (!r) return std::nullopt;
    return std::move(r).value();
  }
  const std::string& error() const { return error_; }

 private:
  const RedisServer& redis_;
  std::unique_ptr<brinewick::redis::Connection> conn_;
  std::string error_;
};

// Payloads of the data frames read until one equal to `last` (included),
// or until nothing came for the timeout.
std::vector<std::string> read_through(WsClient& c, const std::string& last, std::chrono::milliseconds timeout = 15s) {
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto f = c.read_frame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (f.opcode != kText && f.opcode != kBinary) break;
    got.push_back(std::move(f.payload));
    if (got.back() == last) break;
  }
  return got;
}

// The entry numbers of text payloads (by their time_us and length), for
// streams made of body_of(i).
std::vector<int> numbers_of(const std::vector<std::string>& payloads) {
  std::vector<int> out;
  for (const auto& p : payloads) {
    const std::int64_t t = time_us_of(p);
    const int odd = p == body_of(static_cast<int>(2 * (t - kT0) + 1)) ? 1 : 0;
    out.push_back(static_cast<int>(2 * (t - kT0)) + odd);
  }
  return out;
}

// The payloads of the next n data frames.
std::vector<std::string> payloads(WsClient& c, std::size_t n) {
  std::vector<std::string> out;
  for (auto& f : c.read_messages(n, 10s)) out.push_back(std::move(f.payload));
  return out;
}

std::vector<int> range(int from, int to) {  // [from, to)
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

std::vector<brinewick::history::StoredEvent> stored(const std::string& path) {
  auto store = brinewick::history::HistoryStore::open(path, {});
  EXPECT_TRUE(store) << (store ? "" : store.error().message());
  if (!store) return {};
  auto reader = (*store)->reader();
  reader->seek(INT64_MIN);
  std::vector<brinewick::history::StoredEvent> out;
  for (int round = 0; round < 10'000; ++round) {
    auto n = reader->read(out, 1024, 1 << 20);
    if (!n || *n == 0) break;
  }
  return out;
}

std::vector<brinewick::history::Hole> holes(const std::string& path) {
  auto store = brinewick::history::HistoryStore::open(path, {});
  if (!store) return {};
  auto h = (*store)->holes();
  return h ? *h : std::vector<brinewick::history::Hole>{};
}

std::string history(const std::string& path) { return "history = true\nhistory_path = \"" + path + "\"\n"; }

TEST(StreamSource, DeliversEntriesAsLinkFramesWouldAndDropsBadOnes) {
  RedisServer redis;
  StreamServer server(redis);
  ASSERT_TRUE(server.ready()) << server.log();
  hostile::Server reference;  // the same events as link frames
  ASSERT_TRUE(reference.ready());
  EXPECT_EQ(server.metric(kLinked), 1);

  const bool zstd = brinewick::dict::available();
  auto text = server.subscribe();
  auto ref_text = reference.subscribe();
  std::unique_ptr<WsClient> packed, ref_packed;
  if (zstd) {
    packed = server.subscribe("?compress=true");
    ref_packed = reference.subscribe("/subscribe?compress=true");
  }
  ASSERT_TRUE(server.wait_metric(kConnected, zstd ? 2 : 1));
  ASSERT_TRUE(reference.wait_metric(kConnected, zstd ? 2 : 1));

  // Bodies in forms the server re-encodes: keys out of order, nulls,
  // escapes, a record with text.
  const std::int64_t t = kT0;
  const auto ts = [&](int k) { return std::to_string(t + k); };
  const std::vector<std::string> bodies = {
      event(t),
      R"({"kind":"account","time_us":)" + ts(1) +
          R"(,"identity":null,"did":"did:plc:a","account":{"active":true,"status":null,"time":"t","did":"did:plc:a","seq":9}})",
      R"({"did":"did:plc:i","time_us":)" + ts(2) +
          R"(,"kind":"identity","identity":{"seq":1,"did":"did:plc:i","time":"t","handle":"h.test"}})",
      R"({"did":"did:plc:c","time_us":)" + ts(3) +
          R"(,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"app.bsky.feed.post","rkey":"k",)"
          R"("record":{"$type":"app.bsky.feed.post","text":"h\u00e9llo \"q\" \/ end","n":[1,2.5,true,null]}}})",
      event(t + 4, 3000),
  };
  Publisher pub(redis);
  // Good and bad entries in turn: no event field, JSON that is no event, an
  // ID whose time is not the event's.
  ASSERT_TRUE(pub.add(StreamId{t, 0}, bodies[0]));
  ASSERT_TRUE(pub.add_fields(StreamId{t, 1}, {"other", "x"}));
  ASSERT_TRUE(pub.add(StreamId{t + 1, 0}, bodies[1]));
  ASSERT_TRUE(pub.add(StreamId{t + 1, 1}, "{\"did\":"));
  ASSERT_TRUE(pub.add(StreamId{t + 2, 0}, bodies[2]));
  ASSERT_TRUE(pub.add(StreamId{t + 2, 1}, event(t + 9)));
  ASSERT_TRUE(pub.add(StreamId{t + 3, 0}, bodies[3]));
  ASSERT_TRUE(pub.add(StreamId{t + 4, 0}, bodies[4]));
  for (const auto& b : bodies) ASSERT_TRUE(reference.translator().send_frame(b));

  const std::vector<std::string> expected = read_through(*ref_text, event(t + 4, 3000));
  ASSERT_EQ(expected.size(), bodies.size());
  EXPECT_EQ(read_through(*text, expected.back()), expected);
  if (zstd) {
    const std::vector<std::string> expected_packed = payloads(*ref_packed, bodies.size());
    ASSERT_EQ(expected_packed.size(), bodies.size());
    EXPECT_EQ(payloads(*packed, bodies.size()), expected_packed);
  }
  EXPECT_TRUE(server.wait_metric(kDecodeErrors, 3));
  EXPECT_TRUE(server.wait_log("err=the entry has no event field id=" + StreamId{t, 1}.text()));
  EXPECT_TRUE(server.wait_log("err=the entry's ID does not match the event's time_us " + ts(9) +
                              " id=" + StreamId{t + 2, 1}.text()));

  // An ID past any signed time can only come last (no later ID is one): it
  // is dropped and counted like the others.
  const std::string beyond = "18446744073709551615-0", last_body = event(t + 5);
  auto added = pub.command({"XADD", kStream, beyond, "event", last_body, "seq", "1"});
  ASSERT_TRUE(added && !added->is_error());
  EXPECT_TRUE(server.wait_metric(kDecodeErrors, 4));
  EXPECT_EQ(hostile::count_of(server.log(), "failed to deserialise event from Redis stream"), 4u);
  EXPECT_TRUE(text->read_frame(300ms).opcode == -1) << "nothing more is delivered";
  EXPECT_EQ(server.metric(kLinked), 1);
}

// Stopped, entries added meanwhile, started again: the history takes up at
// its newest key, stores every entry under its ID and has no hole. Then
// Redis trims past the resume point while the server is away: the gap is
// logged with its range, counted and kept as a hole.
TEST(StreamSource, HistoryResumesAfterItsNewestKeyAndKeepsATrimAsAHole) {
  RedisServer redis;
  TempDir dir;
  const std::string store = dir.file("history");
  Publisher pub(redis);
  {
    StreamServer first(redis, history(store));
    ASSERT_TRUE(first.ready()) << first.log();
    ASSERT_TRUE(pub.add_range(0, 100)) << pub.error();
    ASSERT_TRUE(first.wait_metric(kWritten, 100));
    EXPECT_EQ(first.stop(), 0);
  }
  ASSERT_TRUE(pub.add_range(100, 200)) << pub.error();
  {
    StreamServer second(redis, history(store));
    ASSERT_TRUE(second.ready()) << second.log();
    ASSERT_TRUE(second.wait_metric(kWritten, 100));
    EXPECT_NE(second.log().find("connected to Redis stream url=" + redis.url() + " stream=events after=" +
                                id_of(99).text()),
              std::string::npos)
        << second.log();
    EXPECT_EQ(second.stop(), 0);
  }
  {
    const auto events = stored(store);
    ASSERT_EQ(events.size(), 200u);
    for (int i = 0; i < 200; ++i) {
      EXPECT_EQ((StreamId{events[i].time_us, events[i].seq}), id_of(i)) << i;
      EXPECT_EQ(events[i].json, body_of(i)) << i;
    }
    EXPECT_TRUE(holes(store).empty());
  }

  ASSERT_TRUE(pub.add_range(200, 250)) << pub.error();
  const std::string cut = id_of(230).text();
  auto trimmed = pub.command({"XTRIM", kStream, "MINID", cut});
  ASSERT_TRUE(trimmed && trimmed->integer() == 230);
  {
    StreamServer third(redis, history(store));
    ASSERT_TRUE(third.ready()) << third.log();
    ASSERT_TRUE(third.wait_metric(kWritten, 20));
    EXPECT_TRUE(third.wait_metric(kGaps, 1));
    EXPECT_TRUE(third.wait_log("Redis stream trimmed past the next entry to read; its entries from from_id up to "
                               "before_id are lost, how many cannot be told stream=events from_id=" +
                               id_of(199).next().text() + " before_id=" + cut));
    EXPECT_EQ(third.stop(), 0);
  }
  const auto events = stored(store);
  ASSERT_EQ(events.size(), 220u);
  for (int k = 0; k < 20; ++k) EXPECT_EQ((StreamId{events[200 + k].time_us, events[200 + k].seq}), id_of(230 + k));
  // The lost range in time: from the ID after the last one stored to the
  // one before the first kept; how many were lost is not known (count 0).
  const std::vector<brinewick::history::Hole> expected_holes = {
      {id_of(199).next().n, 0, id_of(199).time_us, time_of(230) - 1}};
  EXPECT_EQ(holes(store), expected_holes);
}

// Two servers on one stream, the second started after part of it was
// written: both keep the same history, and the same cursor gives the same
// events from either.
TEST(StreamSource, TwoServersOnOneStreamKeepTheSameHistory) {
  RedisServer redis;
  TempDir dir;
  Publisher pub(redis);
  std::optional<StreamServer> a(std::in_place, redis, history(dir.file("a")));
  ASSERT_TRUE(a->ready()) << a->log();
  ASSERT_TRUE(pub.add_range(0, 150)) << pub.error();
  std::optional<StreamServer> b(std::in_place, redis, history(dir.file("b")));
  ASSERT_TRUE(b->ready()) << b->log();
  ASSERT_TRUE(pub.add_range(150, 300)) << pub.error();
  ASSERT_TRUE(a->wait_metric(kWritten, 300));
  ASSERT_TRUE(b->wait_metric(kWritten, 300));

  for (const int from : {0, 101, 299}) {
    SCOPED_TRACE(from);
    const std::string query = "?cursor=" + std::to_string(time_of(from));
    auto on_a = a->subscribe(query);
    auto on_b = b->subscribe(query);
    const std::vector<std::string> got_a = read_through(*on_a, body_of(299));
    EXPECT_EQ(read_through(*on_b, body_of(299)), got_a);
    // A cursor is a time: both events of that time come.
    EXPECT_EQ(numbers_of(got_a), range(from - from % 2, 300));
  }
  EXPECT_EQ(a->stop(), 0);
  EXPECT_EQ(b->stop(), 0);
  const auto in_a = stored(dir.file("a"));
  EXPECT_EQ(in_a.size(), 300u);
  EXPECT_EQ(stored(dir.file("b")), in_a);
}

// Redis is killed mid-stream and started again (its append-only file keeps
// the stream): the server goes on after the last entry it read, and its
// subscribers stay connected and miss nothing.
TEST(StreamSource, RedisLostAndBackMidStreamCostsSubscribersNothing) {
  RedisServer redis(RedisServer::Options{.append_only = true});
  StreamServer server(redis);
  ASSERT_TRUE(server.ready()) << server.log();
  auto sub = server.subscribe();
  ASSERT_TRUE(server.wait_metric(kConnected, 1));

  constexpr int kEntries = 1200;
  std::atomic<int> added{0};
  std::atomic<bool> give_up{false};
  std::thread publisher([&] {
    Publisher pub(redis);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEntries && !give_up; ++i) {
      std::this_thread::sleep_until(start + i * 2ms);  // 500 a second
      // Redis may be away: the same entry again until it is there. One taken
      // just before the kill is refused as not newer when it is tried again.
      while (!give_up && !pub.add(i) && pub.error().find("equal or smaller") == std::string::npos) {
        std::this_thread::sleep_for(20ms);
      }
      added = i + 1;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (added < kEntries / 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  redis.stop(true);
  std::this_thread::sleep_for(300ms);
  redis.start();
  const std::vector<std::string> got = read_through(*sub, body_of(kEntries - 1), 25s);
  give_up = true;
  publisher.join();
  EXPECT_EQ(numbers_of(got), range(0, kEntries));
  EXPECT_TRUE(server.wait_log("Redis stream connect failed, retrying after backoff"));
  EXPECT_EQ(hostile::count_of(server.log(), "connected to Redis stream"), 2u);
  EXPECT_EQ(server.metric(kConnected), 1);
  EXPECT_EQ(server.metric("brinewick_server_subscriber_events_lagged_total"), 0);
}

// Redis absent when the server starts: it keeps trying, /health says the
// source is not attached, subscribers connect and stay, and once Redis is
// there events flow.
TEST(StreamSource, RedisAbsentAtStartThenThere) {
  RedisServer redis;
  redis.stop(true);
  StreamServer server(redis, "", false);
  ASSERT_TRUE(server.ready()) << server.log();
  ASSERT_TRUE(server.wait_log("Redis stream connect failed, retrying after backoff", 2));
  EXPECT_TRUE(server.wait_log("consecutive_failures=2"));
  const HttpResult health = http_request(server.ws_port(), "GET", "/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "translator disconnected");
  EXPECT_EQ(server.metric(kLinked), 0);
  auto sub = server.subscribe();
  ASSERT_TRUE(server.wait_metric(kConnected, 1));
  EXPECT_EQ(sub->read_frame(200ms).opcode, -1) << "connected, nothing to read";

  redis.start();
  ASSERT_TRUE(wait_for_http(server.ws_port(), "/health", "ok", 15s));
  EXPECT_EQ(server.metric(kLinked), 1);
  Publisher pub(redis);
  ASSERT_TRUE(pub.add_range(0, 3)) << pub.error();
  EXPECT_EQ(numbers_of(read_through(*sub, body_of(2))), range(0, 3));
  EXPECT_EQ(server.metric(kConnected), 1);
}

// Subscribers with a cursor connect while entries keep coming: each gets
// every stored event from its cursor on and then the live ones, each once,
// in order, however its replay and the ring's position meet.
TEST(StreamSource, ReplayHandsOverExactlyWhileEntriesKeepComing) {
  RedisServer redis;
  TempDir dir;
  StreamServer server(redis, history(dir.file("history")));
  ASSERT_TRUE(server.ready()) << server.log();
  Publisher pub(redis);
  constexpr int kStored = 2000;
  ASSERT_TRUE(pub.add_range(0, kStored)) << pub.error();
  ASSERT_TRUE(server.wait_metric(kWritten, kStored));

  // 3,000 more at about 1,500 a second, while subscribers come one by one.
  constexpr int kLive = 3000;
  std::atomic<bool> failed{false};
  std::thread publisher([&] {
    Publisher live(redis);
    const auto start = std::chrono::steady_clock::now();
    for (int i = kStored; i < kStored + kLive && !failed; ++i) {
      std::this_thread::sleep_until(start + (i - kStored) * 666us);
      if (!live.add(i)) failed = true;
    }
  });
  struct Reader {
    int from;
    std::unique_ptr<WsClient> client;
    std::vector<std::string> got;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Reader>> readers;
  const int cursors[] = {0, 1000, 1999, 0, 500, 1500};
  const int last = kStored + kLive - 1;
  for (const int from : cursors) {
    auto r = std::make_unique<Reader>();
    r->from = from;
    r->client = server.subscribe("?cursor=" + std::to_string(time_of(from)));
    r->thread = std::thread([rp = r.get(), last] { rp->got = read_through(*rp->client, body_of(last), 25s); });
    readers.push_back(std::move(r));
    std::this_thread::sleep_for(250ms);
  }
  publisher.join();
  ASSERT_FALSE(failed);
  for (auto& r : readers) {
    r->thread.join();
    SCOPED_TRACE(r->from);
    const std::vector<int> got = numbers_of(r->got);
    EXPECT_EQ(got, range(r->from - r->from % 2, kStored + kLive)) << "got " << got.size();
  }
  EXPECT_TRUE(server.wait_metric("brinewick_history_replaying_subscribers", 0));
}

}  // namespace

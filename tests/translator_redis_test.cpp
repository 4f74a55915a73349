// brinewick-translator writing the shared Redis stream, as a process fed by
// the relay stand-in, against a redis-server of each test's own: the entry
// format and order; every relay event exactly once across a SIGKILL and
// restart, a standby's takeover, Redis down at start and restarted
// mid-stream, a write whose reply is lost; trimming by age. And
// brinewick-replay publishing a file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/redis/client.h"
#include "core/redis/stream_id.h"
#include "server/event/event.h"
#include "firehose.h"
#include "support/redis_server.h"
#include "support/test_support.h"
#include "translator_relay.h"
#include "translator_support.h"

namespace {

using namespace std::chrono_literals;
using brinewick::redis::StreamId;
using testing_support::Process;
using testing_support::RedisServer;
using testing_support::TempDir;
using translator_test::Cbor;
using translator_test::FakeRelay;
using translator_test::Message;

const std::string kTranslator = BRINEWICK_TOOLS_DIR "/brinewick-translator";
const std::string kReplay = BRINEWICK_TOOLS_DIR "/brinewick-replay";
const std::string kStream = "brinewick:events";
const std::string kSubscribe = "/xrpc/com.atproto.sync.subscribeRepos";

std::int64_t wall_clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One entry of the stream as XRANGE gives it.
struct Entry {
  std::string id_text;
  StreamId id;
  std::vector<std::string> fields;  // name, value, name, value ...
  std::string event;
  std::int64_t seq = -1;
};

std::vector<Entry> read_stream(const RedisServer& redis, const std::string& key = kStream) {
  auto c = redis.client();
  if (!c) return {};
  auto r = c->command({"XRANGE", key, "-", "+"});
  std::vector<Entry> out;
  if (!r) return out;
  for (std::size_t i = 0; i < r->size(); ++i) {
    const auto e = r->at(i);
    Entry entry;
    entry.id_text = std::string(e.at(0).str());
    entry.id = brinewick::redis::parse_stream_id(entry.id_text).value_or(StreamId{-1, 0});
    const auto f = e.at(1);
    for (std::size_t k = 0; k < f.size(); ++k) entry.fields.emplace_back(f.at(k).str());
    for (std::size_t k = 0; k + 1 < entry.fields.size(); k += 2) {
      if (entry.fields[k] == "event") entry.event = entry.fields[k + 1];
      if (entry.fields[k] == "seq") entry.seq = std::stoll(entry.fields[k + 1]);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::int64_t stream_length(const RedisServer& redis) {
  auto c = redis.client();
  if (!c) return -1;
  auto r = c->command({"XLEN", kStream});
  return r ? r->integer() : -1;
}

bool wait_for_length(const RedisServer& redis, std::int64_t n, std::chrono::milliseconds timeout = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stream_length(redis) >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The value of the event's top-level time_us, as written.
std::optional<std::int64_t> json_time_us(const std::string& event) {
  const auto at = event.find("\"time_us\":");
  if (at == std::string::npos) return std::nullopt;
  return std::stoll(event.substr(at + 10));
}

// An #identity message of its own DID, one event.
std::string identity_frame(std::int64_t seq) {
  Cbor c;
  c.map(2).text("t").text("#identity").text("op").uint(1);
  c.map(4).text("seq").uint(static_cast<std::uint64_t>(seq)).text("did").text("did:plc:gen" + std::to_string(seq));
  c.text("time").text("2024-09-01T10:00:00.000Z").text("handle").text("user" + std::to_string(seq) + ".example.com");
  return c.bytes;
}

// A relay stream: the fixture frames (all but the error frame, which makes
// the translator reconnect), then `generated` identity messages.
std::vector<Message> relay_stream(std::size_t generated) {
  std::vector<Message> out;
  for (const auto& fx : translator_test::load_fixtures())
    if (fx.type != "op-1") out.push_back({fx.frame, fx.seq});
  for (std::size_t i = 0; i < generated; ++i) {
    const auto seq = static_cast<std::int64_t>(2000 + i);
    out.push_back({identity_frame(seq), seq});
  }
  return out;
}

brinewick::translator::DecodedRelayMessage decode(const std::string& frame, std::int64_t time_us) {
  brinewick::translator::DecodedRelayMessage m;
  brinewick::translator::decode_relay_message({reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()},
                                               time_us, m);
  return m;
}

// What the stream must hold for a relay stream: the seq of each event, in
// order, and the frame it came from.
struct Expected {
  std::int64_t seq;
  const std::string* frame;
  std::size_t index;  // the event's place among its message's
};

std::vector<Expected> expected_entries(const std::vector<Message>& messages) {
  std::vector<Expected> out;
  for (const Message& m : messages) {
    const auto decoded = decode(m.bytes, 0);
    for (std::size_t i = 0; i < decoded.events.size(); ++i) out.push_back({*m.seq, &m.bytes, i});
  }
  return out;
}

// Every event of the relay stream exactly once, in order, in the entry
// format: fields event and seq only, IDs strictly increasing, the event the
// translator makes of its message at the ID's time.
void expect_exactly_once(const std::vector<Entry>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size()) << "entries in the stream";
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i) + " " + got[i].id_text);
    ASSERT_EQ(got[i].fields.size(), 4u);
    EXPECT_EQ(got[i].fields[0], "event");
    EXPECT_EQ(got[i].fields[2], "seq");
    ASSERT_EQ(got[i].seq, want[i].seq);
    if (i > 0) {
      EXPECT_LT(got[i - 1].id, got[i].id) << got[i - 1].id_text;
    }
    EXPECT_EQ(json_time_us(got[i].event), got[i].id.time_us);
    const auto made = decode(*want[i].frame, got[i].id.time_us);
    ASSERT_LT(want[i].index, made.events.size());
    EXPECT_EQ(got[i].event, made.events[want[i].index]);
    if (testing::Test::HasFailure()) return;
  }
}

// The translator writing the stream, with a config file of its own.
struct Translator {
  TempDir dir;
  std::uint16_t metrics_port = 0;
  std::optional<Process> process;

  // output_extra: more [output] keys.
  void start(const std::string& relay_url, const std::string& redis_url, const std::string& output_extra = "") {
    metrics_port = testing_support::free_port();
    dir.write("translator.toml", "[upstream]\nrelay = \"" + relay_url + "\"\nstate_file = \"" + dir.file("cursor") +
                                     "\"\nbackoff_initial_ms = 50\nbackoff_max_ms = 200\n"
                                     "[output]\nsocket_path = \"" + dir.file("tr.sock") + "\"\nredis_url = \"" +
                                     redis_url + "\"\nredis_stream = \"" + kStream + "\"\n" + output_extra +
                                     "[metrics]\nbind = \"127.0.0.1:" + std::to_string(metrics_port) +
                                     "\"\n[logging]\nlevel = \"debug\"\n");
    process.emplace(kTranslator, std::vector<std::string>{"--config", dir.file("translator.toml")},
                    std::map<std::string, std::string>{{"NO_COLOR", "1"}});
  }
  std::int64_t metric(const std::string& series) const {
    const auto page = testing_support::http_request(metrics_port, "GET", "/metrics");
    return testing_support::metric_value(page.body, series).value_or(-1);
  }
  void kill() {
    process->signal(SIGKILL);
    process->wait(10s);
  }
  void stop() {
    if (!process) return;
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(10s), 0) << process->out() << process->err();
  }
};

// A TCP proxy on 127.0.0.1 in front of Redis that, once armed, lets the
// next write to the stream through and then closes the connection instead
// of passing the reply on: the entries are in the stream, but the writer
// cannot know.
class ReplyEater {
 public:
  explicit ReplyEater(std::uint16_t redis_port) : redis_port_(redis_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("proxy listener");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ReplyEater() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  void arm() { armed_ = true; }
  bool ate() const { return ate_; }

 private:
  // One connection at a time, which is all the translator opens.
  void serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = testing_support::connect_tcp(redis_port_);
      if (server >= 0) pump(client, server);
      ::close(client);
      if (server >= 0) ::close(server);
    }
  }
  void pump(int client, int server) {
    const std::string write_marker = "\r\n" + kStream + "\r\n";  // the stream's own key, not the lease's
    bool eating = false;
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents != 0) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) return;
        if (armed_ && std::string_view(buf, static_cast<std::size_t>(n)).find(write_marker) != std::string_view::npos) {
          armed_ = false;
          eating = true;
        }
        if (::write(server, buf, static_cast<std::size_t>(n)) != n) return;
      }
      if (p[1].revents != 0) {
        const ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) return;
        if (eating) {
          ate_ = true;
          return;
        }
        if (::write(client, buf, static_cast<std::size_t>(n)) != n) return;
      }
    }
  }

  std::uint16_t redis_port_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, armed_{false}, ate_{false};
  std::thread thread_;
};

std::optional<std::int64_t> cursor_of(const std::string& target) {
  const auto at = target.find("?cursor=");
  if (at == std::string::npos) return std::nullopt;
  return std::stoll(target.substr(at + 8));
}

TEST(TranslatorRedis, EventsReachTheStreamInTheEntryFormatInRelayOrder) {
  RedisServer redis;
  const auto messages = relay_stream(0);
  const auto want = expected_entries(messages);
  FakeRelay relay(messages);
  Translator tr;
  tr.start(relay.url(), redis.url());
  ASSERT_TRUE(wait_for_length(redis, static_cast<std::int64_t>(want.size()))) << tr.process->out();
  const auto got = read_stream(redis);
  expect_exactly_once(got, want);

  // Their meaning, against the events the official libraries' frames must become.
  std::vector<std::string> fixture_events;
  for (const auto& fx : translator_test::load_fixtures())
    if (fx.type != "op-1") fixture_events.insert(fixture_events.end(), fx.events.begin(), fx.events.end());
  ASSERT_EQ(fixture_events.size(), got.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    auto a = brinewick::decode_event(got[i].event);
    auto b = brinewick::decode_event(fixture_events[i]);
    ASSERT_TRUE(a && b) << got[i].event;
    a->time_us = b->time_us;
    EXPECT_EQ(brinewick::encode_event(*a), brinewick::encode_event(*b)) << i;
  }

  // The lease names this process; the socket is not served.
  auto c = redis.client();
  const auto owner = c->command({"GET", kStream + ":lease"});
  ASSERT_TRUE(owner);
  EXPECT_NE(owner->str().find(":" + std::to_string(tr.process->pid()) + ":"), std::string::npos) << owner->str();
  const auto ttl = c->command({"PTTL", kStream + ":lease"});
  EXPECT_GT(ttl->integer(), 0);
  EXPECT_LE(ttl->integer(), 10000);
  EXPECT_NE(::access(tr.dir.file("tr.sock").c_str(), F_OK), 0) << "no socket in Redis mode";

  EXPECT_TRUE(testing_support::wait_for_metric(tr.metrics_port, "brinewick_translator_events_out_total",
                                               static_cast<std::int64_t>(want.size())));
  EXPECT_EQ(tr.metric("brinewick_translator_redis_connected"), 1);
  EXPECT_EQ(tr.metric("brinewick_translator_lease_held"), 1);
  EXPECT_EQ(tr.metric("brinewick_translator_clock_clamps_total"), 0);
  EXPECT_EQ(tr.metric("brinewick_translator_cursor"), 1011);
  const std::string out = tr.process->out();
  EXPECT_NE(out.find("brinewick-translator starting relay=" + relay.url() + " redis=" + redis.url()), std::string::npos)
      << out;
  EXPECT_NE(out.find("took the lease; writing the stream stream=\"" + kStream + "\" newest=none cursor=none"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("listening for the server"), std::string::npos);

  // A clean stop gives the lease back.
  tr.stop();
  EXPECT_TRUE(c->command({"GET", kStream + ":lease"})->is_nil());
  EXPECT_NE(tr.process->out().find("gave the lease back"), std::string::npos);
}

TEST(TranslatorRedis, ARestartAfterSigkillResumesFromTheNewestEntryExactlyOnce) {
  RedisServer redis;
  const auto messages = relay_stream(1500);
  const auto want = expected_entries(messages);
  FakeRelay relay(messages, {}, nullptr, 1ms);
  Translator tr;
  tr.start(relay.url(), redis.url(), "redis_lease_ms = 1500\n");
  ASSERT_TRUE(wait_for_length(redis, 300)) << tr.process->out();
  tr.kill();
  const auto before = read_stream(redis);
  ASSERT_FALSE(before.empty());
  ASSERT_LT(before.size(), want.size()) << "killed mid-stream";
  const std::int64_t newest_seq = before.back().seq;
  // The state file, written about once a second, is behind the stream.
  const std::string state = translator_test::slurp(tr.dir.file("cursor"));

  // Same configuration: it waits out the dead one's lease, then asks the
  // relay for what follows the newest entry.
  tr.start(relay.url(), redis.url(), "redis_lease_ms = 1500\n");
  ASSERT_TRUE(relay.wait_for_connections(2));
  EXPECT_EQ(relay.targets()[1], kSubscribe + "?cursor=" + std::to_string(newest_seq)) << "state file held " << state;
  ASSERT_TRUE(wait_for_length(redis, static_cast<std::int64_t>(want.size()), 20s)) << tr.process->out();
  expect_exactly_once(read_stream(redis), want);
  EXPECT_NE(tr.process->out().find("newest=" + before.back().id_text + " cursor=" + std::to_string(newest_seq)),
            std::string::npos)
      << tr.process->out();
  tr.stop();
}

TEST(TranslatorRedis, AStandbyWritesNothingUntilTheActiveOneIsKilledThenTakesOverExactlyOnce) {
  RedisServer redis;
  const auto messages = relay_stream(1500);
  const auto want = expected_entries(messages);
  FakeRelay relay(messages, {}, nullptr, 1ms);
  Translator active, standby;
  active.start(relay.url(), redis.url(), "redis_lease_ms = 1500\n");
  ASSERT_TRUE(active.process->wait_for_output("took the lease")) << active.process->out();
  standby.start(relay.url(), redis.url(), "redis_lease_ms = 1500\n");
  ASSERT_TRUE(standby.process->wait_for_output("standing by: another translator holds the lease")) << standby.process->out();
  ASSERT_TRUE(wait_for_length(redis, 300)) << active.process->out();

  // While the active one runs, the standby neither reads the relay nor writes.
  EXPECT_EQ(relay.targets().size(), 1u);
  EXPECT_EQ(standby.metric("brinewick_translator_events_out_total"), 0);
  EXPECT_EQ(standby.metric("brinewick_translator_lease_held"), 0);
  EXPECT_EQ(standby.metric("brinewick_translator_upstream_connected"), 0);
  EXPECT_EQ(active.metric("brinewick_translator_lease_held"), 1);

  active.kill();
  const auto at_kill = read_stream(redis);
  ASSERT_LT(at_kill.size(), want.size()) << "killed mid-stream";
  ASSERT_TRUE(relay.wait_for_connections(2, 10s)) << standby.process->out();
  const auto resumed = cursor_of(relay.targets()[1]);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(*resumed, at_kill.back().seq);
  ASSERT_TRUE(wait_for_length(redis, static_cast<std::int64_t>(want.size()), 20s)) << standby.process->out();
  expect_exactly_once(read_stream(redis), want);
  EXPECT_EQ(standby.metric("brinewick_translator_lease_held"), 1);
  EXPECT_EQ(standby.metric("brinewick_translator_events_out_total"),
            static_cast<std::int64_t>(want.size() - at_kill.size()));
  const std::string out = standby.process->out();
  std::size_t standing = 0;
  for (auto at = out.find("standing by"); at != std::string::npos; at = out.find("standing by", at + 1)) ++standing;
  EXPECT_EQ(standing, 1u) << "said once\n" << out;
  standby.stop();
}

// A writer that stalls past its lease (here: stopped) finds on waking that
// the standby holds it: its writes are refused, it drops its queue, leaves
// the relay and stands by, and the stream still has every event once.
TEST(TranslatorRedis, AWriterThatLostTheLeaseWhileStalledWritesNothingMoreAndStandsBy) {
  RedisServer redis;
  const auto messages = relay_stream(1500);
  const auto want = expected_entries(messages);
  FakeRelay relay(messages, {}, nullptr, 1ms);
  Translator first, second;
  first.start(relay.url(), redis.url(), "redis_lease_ms = 1500\n");
  ASSERT_TRUE(first.process->wait_for_output("took the lease")) << first.process->out();
  second.start(relay.url(), redis.url(), "redis_lease_ms = 1500\n");
  ASSERT_TRUE(second.process->wait_for_output("standing by")) << second.process->out();
  ASSERT_TRUE(wait_for_length(redis, 200)) << first.process->out();

  first.process->signal(SIGSTOP);
  ASSERT_TRUE(second.process->wait_for_output("took the lease")) << second.process->out();
  first.process->signal(SIGCONT);
  ASSERT_TRUE(first.process->wait_for_output("lost the lease; stopped writing and reading the relay"))
      << first.process->out();
  EXPECT_TRUE(testing_support::wait_for_metric(first.metrics_port, "brinewick_translator_lease_held", 0));
  EXPECT_TRUE(testing_support::wait_for_metric(first.metrics_port, "brinewick_translator_upstream_connected", 0));
  ASSERT_TRUE(wait_for_length(redis, static_cast<std::int64_t>(want.size()), 20s)) << second.process->out();
  expect_exactly_once(read_stream(redis), want);
  const std::string out = first.process->out();
  EXPECT_NE(out.find("standing by: another translator holds the lease"), std::string::npos) << out;
  EXPECT_EQ(relay.targets().size(), 2u) << "the first did not come back to the relay";
  first.stop();
  second.stop();
}

// Redis is down at start, comes up, and is restarted mid-stream: within the
// lease the writer carries on with its queue; after a longer outage the
// lease has run out, and it drops its queue and takes the lease again from
// the newest entry, asking the relay anew.
TEST(TranslatorRedis, CarriesOnByItselfWhenRedisIsDownAtStartAndRestartedMidStream) {
  struct Case {
    std::string name;
    std::string lease;
    std::chrono::milliseconds outage;
    bool lease_lost;
  };
  const std::vector<Case> cases = {
      {"outage within the lease", "redis_lease_ms = 10000\n", 700ms, false},
      {"outage beyond the lease", "redis_lease_ms = 1000\n", 1800ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer redis(RedisServer::Options{.append_only = true});
    redis.stop();
    const auto messages = relay_stream(1500);
    const auto want = expected_entries(messages);
    FakeRelay relay(messages, {}, nullptr, 1ms);
    Translator tr;
    tr.start(relay.url(), redis.url(), c.lease);
    ASSERT_TRUE(tr.process->wait_for_output("cannot reach redis, retrying after backoff")) << tr.process->out();
    EXPECT_TRUE(testing_support::wait_for_metric(tr.metrics_port, "brinewick_translator_redis_connected", 0));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(relay.targets().empty()) << "without the lease the relay is not read";

    redis.start();
    ASSERT_TRUE(wait_for_length(redis, 300)) << tr.process->out();
    redis.stop();  // SIGTERM: the append-only file keeps the stream and the lease
    std::this_thread::sleep_for(c.outage);
    redis.start();
    ASSERT_TRUE(wait_for_length(redis, static_cast<std::int64_t>(want.size()), 20s)) << tr.process->out();
    expect_exactly_once(read_stream(redis), want);
    const std::string out = tr.process->out();
    EXPECT_NE(out.find("connected to redis"), out.rfind("connected to redis")) << "connected twice\n" << out;
    EXPECT_EQ(tr.metric("brinewick_translator_events_dropped_total{reason=\"queue_full\"}"), 0);
    if (c.lease_lost) {
      EXPECT_NE(out.find("lost the lease; stopped writing and reading the relay owner=none"), std::string::npos) << out;
      ASSERT_EQ(relay.targets().size(), 2u) << out;
      EXPECT_TRUE(cursor_of(relay.targets()[1])) << "asked the relay from the newest entry";
    } else {
      EXPECT_EQ(out.find("lost the lease"), std::string::npos) << out;
      EXPECT_EQ(relay.targets().size(), 1u) << "one relay connection throughout";
      EXPECT_TRUE(testing_support::wait_for_metric(tr.metrics_port, "brinewick_translator_events_out_total",
                                                   static_cast<std::int64_t>(want.size())));
    }
    tr.stop();
  }
}

TEST(TranslatorRedis, AWriteWhoseReplyIsLostIsNotWrittenAgain) {
  RedisServer redis;
  ReplyEater proxy(redis.port());
  const auto messages = relay_stream(1000);
  const auto want = expected_entries(messages);
  FakeRelay relay(messages, {}, nullptr, 1ms);
  Translator tr;
  tr.start(relay.url(), proxy.url());
  ASSERT_TRUE(wait_for_length(redis, 100)) << tr.process->out();
  proxy.arm();
  ASSERT_TRUE(tr.process->wait_for_output("skipping entries the stream already holds")) << tr.process->out();
  EXPECT_TRUE(proxy.ate());
  ASSERT_TRUE(wait_for_length(redis, static_cast<std::int64_t>(want.size()), 20s)) << tr.process->out();
  expect_exactly_once(read_stream(redis), want);
  EXPECT_NE(tr.process->out().find("redis write failed; keeping the queue and reconnecting"), std::string::npos);
  EXPECT_TRUE(testing_support::wait_for_metric(tr.metrics_port, "brinewick_translator_events_out_total",
                                               static_cast<std::int64_t>(want.size())));
  tr.stop();
}

TEST(TranslatorRedis, EntriesOlderThanTheRetentionAreTrimmed) {
  RedisServer redis;
  auto c = redis.client();
  // One entry per stream node, so that approximate trimming is exact.
  ASSERT_TRUE(c->command({"CONFIG", "SET", "stream-node-max-entries", "1"}));
  // Entries left by an earlier writer: two hours old (beyond the 60 minutes
  // kept) and twenty minutes old (within them). The newest says seq 999.
  const std::int64_t now = wall_clock_us();
  struct Old {
    std::int64_t age_minutes;
    bool kept;
  };
  const std::vector<Old> old = {{120, false}, {120, false}, {90, false}, {61, false}, {20, true}, {20, true}};
  std::vector<std::string> kept_ids;
  for (std::size_t i = 0; i < old.size(); ++i) {
    const std::string id = StreamId{now - old[i].age_minutes * 60'000'000, i}.text();
    auto r = c->command({"XADD", kStream, id, "event", "{}", "seq", "999"});
    ASSERT_TRUE(r && !r->is_error()) << (r ? r->str() : r.error().message());
    if (old[i].kept) kept_ids.push_back(id);
  }
  const auto messages = relay_stream(0);
  const auto want = expected_entries(messages);
  FakeRelay relay(messages);
  Translator tr;
  tr.start(relay.url(), redis.url(), "redis_retention_minutes = 60\n");
  ASSERT_TRUE(relay.wait_for_connections(1));
  EXPECT_EQ(relay.targets()[0], kSubscribe + "?cursor=999") << "the newest entry's seq";
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  std::vector<Entry> got;
  while (std::chrono::steady_clock::now() < deadline) {
    got = read_stream(redis);
    if (got.size() == kept_ids.size() + want.size()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(got.size(), kept_ids.size() + want.size()) << tr.process->out();
  for (std::size_t i = 0; i < kept_ids.size(); ++i) EXPECT_EQ(got[i].id_text, kept_ids[i]);
  expect_exactly_once(std::vector<Entry>(got.begin() + static_cast<std::ptrdiff_t>(kept_ids.size()), got.end()), want);
  tr.stop();
}

TEST(TranslatorRedis, OneOfTheTwoRedisSettingsAloneIsRefused) {
  TempDir dir;
  struct Case {
    std::string output;
    std::vector<std::string> args;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"redis_url = \"redis://127.0.0.1:1\"\n", {},
       "Error: load config from " + dir.file("t.toml") +
           "\n\nCaused by:\n    output.redis_url is set without output.redis_stream\n"},
      {"", {"--redis-stream", "s"}, "Error: output.redis_stream is set without output.redis_url\n"},
      {"", {"--redis-url", "redis://:secret@h:0", "--redis-stream", "s"},
       "Error: output.redis_url: bad port '0'\n"},
  };
  for (const Case& c : cases) {
    dir.write("t.toml", "[output]\n" + c.output + "[metrics]\nbind = \"\"\n");
    std::vector<std::string> args = {"--config", dir.file("t.toml"), "--relay", "ws://127.0.0.1:9"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process p(kTranslator, args);
    EXPECT_EQ(p.wait(10s), 1) << c.report;
    EXPECT_EQ(p.err(), c.report);
    EXPECT_EQ(p.err().find("secret"), std::string::npos);
  }
}

TEST(ReplayRedis, PublishesAFilesEventsAsEntriesWithIdsThatNeverGoBack) {
  RedisServer redis;
  TempDir dir;
  // Equal and backward times are held at the newest ID's time, and the
  // event's time_us follows its ID; a line without time_us cannot be an entry.
  dir.write("events.jsonl",
            "{\"did\":\"did:plc:a\",\"time_us\":1000,\"kind\":\"identity\"}\n"
            "{\"did\":\"did:plc:b\",\"time_us\":1000,\"kind\":\"identity\"}\n"
            "\n"
            "{\"did\":\"did:plc:c\",\"time_us\":900,\"kind\":\"identity\"}\n"
            "{\"did\":\"did:plc:d\",\"kind\":\"identity\"}\n"
            "{\"did\":\"did:plc:e\",\"time_us\":2000,\"kind\":\"identity\"}\n");
  Process p(kReplay, {"--redis-url", redis.url(), "--redis-stream", kStream, "--file", dir.file("events.jsonl")});
  ASSERT_EQ(p.wait(10s), 0) << p.err();
  EXPECT_NE(p.err().find("events.jsonl:5: no top-level time_us"), std::string::npos) << p.err();
  struct Want {
    std::string id, event;
    std::int64_t seq;
  };
  const std::vector<Want> want = {
      {"1000-0", "{\"did\":\"did:plc:a\",\"time_us\":1000,\"kind\":\"identity\"}", 1},
      {"1000-1", "{\"did\":\"did:plc:b\",\"time_us\":1000,\"kind\":\"identity\"}", 2},
      {"1000-2", "{\"did\":\"did:plc:c\",\"time_us\":1000,\"kind\":\"identity\"}", 4},
      {"2000-0", "{\"did\":\"did:plc:e\",\"time_us\":2000,\"kind\":\"identity\"}", 6},
  };
  auto got = read_stream(redis);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].id_text, want[i].id);
    EXPECT_EQ((std::vector<std::string>{"event", want[i].event, "seq", std::to_string(want[i].seq)}), got[i].fields);
  }

  // The synthetic generator, paced, after what the stream holds: its
  // made-up times (from 2024) are held above the newest entry.
  const auto t0 = std::chrono::steady_clock::now();
  Process s(kReplay, {"--redis-url", redis.url(), "--redis-stream", kStream, "--synthetic", "--count", "3000",
                      "--rate", "10000"});
  ASSERT_EQ(s.wait(20s), 0) << s.err();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms) << "3,000 events at 10,000/s take 0.3 s";
  got = read_stream(redis);
  ASSERT_EQ(got.size(), want.size() + 3000);
  for (std::size_t i = 1; i < got.size(); ++i) {
    ASSERT_LT(got[i - 1].id, got[i].id) << i;
    ASSERT_EQ(json_time_us(got[i].event), got[i].id.time_us) << got[i].event;
  }
  EXPECT_EQ(got.back().seq, 3000);
  EXPECT_NE(s.err().find("published 3000 events"), std::string::npos) << s.err();
}

}  // namespace

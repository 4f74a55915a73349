// The translator's smaller parts: the queue and its delivered cursor (also
// as the Redis stream keeps it), the stream's ID allocator, the state file,
// relay URLs and the configuration file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "config.h"
#include "core/redis/id_allocator.h"
#include "event_queue.h"
#include "relay_url.h"
#include "state_file.h"
#include "support/test_support.h"
#include "translator_support.h"

namespace {

using namespace brinewick::translator;

// Checks the translator's small parts in-process, each test driving one part through a scripted
// sequence and comparing state after each stage. The queue tests follow one cursor: pushed events
// wait, message_done attaches a finished sequence number to the last waiting event, and the cursor
// moves when that event leaves by release or by being dropped. The ID allocator test replays clock
// readings against expected IDs. The state file and configuration tests work on real files in a
// temporary directory of their own, so no state passes between tests.
TEST(TranslatorQueue, DropsTheOldestAndTracksTheDeliveredSequenceNumber) {
  EventQueue q(3);
  EXPECT_FALSE(q.delivered());
  q.message_done(10);  // a message without events, nothing queued: delivered at once
  EXPECT_EQ(q.delivered(), 10);

  // push returns whether an older entry had to go to make room. Both events belong to message 11,
  // which counts as finished only when "b", its last, has left.
  EXPECT_FALSE(q.push("a"));
  EXPECT_FALSE(q.push("b"));
  q.message_done(11);
  EXPECT_FALSE(q.push("c"));
  q.message_done(12);
  q.message_done(13);  // no events: rides on the last queued one
  EXPECT_EQ(q.delivered(), 10);

  // The queue of three is full with "a", "b" and "c". Dropping moves the cursor just as sending
  // does, but only an entry that closes a message carries a number, and "a" does not.
  EXPECT_TRUE(q.push("d"));  // "a" dropped; message 11 not finished by it
  EXPECT_EQ(q.delivered(), 10);
  EXPECT_TRUE(q.push("e"));  // "b" dropped: message 11 has left the queue
  EXPECT_EQ(q.delivered(), 11);
  // Closes "d" and "e" as message 14, so the number sits on "e", the last one queued.
  q.message_done(14);

  std::vector<EventQueue::Entry> batch;
  // At most two entries and 1 MiB; the count is what stops this batch, leaving "e" queued. Taken
  // entries are in flight and don't move the cursor until released.
  q.take(batch, 2, 1 << 20);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].link_frame, "c");
  // The number must go to "e", not to the batch: releasing "c" and "d" would otherwise report 15
  // while "e" is still unsent.
  q.message_done(15);  // arrives while the batch is in flight and the queue holds "e"
  EXPECT_EQ(q.delivered(), 11);
  q.release(batch);
  EXPECT_EQ(q.delivered(), 13);  // "c" closed 12 and 13; "d" closed nothing

  // "e" now carries 15, since message 15 had no events and replaced the 14 it held. Releasing it
  // after the next step gives 16 for the same reason.
  q.take(batch, 10, 1 << 20);
  ASSERT_EQ(batch.size(), 1u);
  q.message_done(16);  // queue empty but "e" in flight: waits for it
  EXPECT_EQ(q.delivered(), 13);
  q.release(batch);
  EXPECT_EQ(q.delivered(), 16);
  EXPECT_TRUE(q.empty());
}

TEST(TranslatorQueue, BatchesStopAtTheByteLimitButNeverComeOutEmpty) {
  EventQueue q(10);
  q.push(std::string(100, 'x'));
  q.push(std::string(100, 'y'));
  std::vector<EventQueue::Entry> batch;
  // The limit of 50 bytes is below the first entry's 100, yet one entry is taken; otherwise an
  // oversized event would block the queue for good.
  q.take(batch, 10, 50);
  EXPECT_EQ(batch.size(), 1u);
  q.release(batch);
  // The vector is reused, so a size of 1 also shows that the first entry is no longer in it.
  q.take(batch, 10, 1000);
  EXPECT_EQ(batch.size(), 1u);
}

// For the stream the queue keeps relay messages whole: what it drops, what a
// batch takes and what comes back after a failed write.
TEST(TranslatorQueue, ForTheStreamKeepsRelayMessagesWhole) {
  using brinewick::redis::StreamId;
  EventQueue q(4);
  std::int64_t n = 0;
  // Gives each entry the next ID, (100, 0), (100, 1) and so on, and returns how many older entries
  // were dropped for it.
  auto push = [&](std::int64_t seq) { return q.push_entry("e" + std::to_string(n), StreamId{100, static_cast<std::uint64_t>(n++)}, seq); };
  auto seqs = [](const std::vector<EventQueue::Entry>& b) {
    std::vector<std::int64_t> out;
    for (const auto& e : b) out.push_back(e.seq);
    return out;
  };
  EXPECT_EQ(push(10), 0u);
  EXPECT_EQ(push(10), 0u);
  // Closes message 10 after its two events. Entries carry their message's number from the push on,
  // which is how the queue can tell where one message ends and the next begins.
  q.message_done(10);
  EXPECT_EQ(push(11), 0u);
  q.message_done(11);
  EXPECT_EQ(push(12), 0u);
  EXPECT_EQ(push(12), 2u) << "full: message 10 goes whole";
  q.message_done(12);
  // Four entries were held (10, 10, 11, 12); losing both of message 10 and adding one leaves 11,
  // 12, 12. The cursor stands at 10 because that message is gone in full.
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.delivered(), 10);

  // A batch goes on to the end of its last message.
  std::vector<EventQueue::Entry> batch;
  q.take_messages(batch, 2, 1 << 20);
  // The count of two is reached at the first event of 12, and the batch takes the second as well.
  EXPECT_EQ(seqs(batch), (std::vector<std::int64_t>{11, 12, 12}));
  // It fails; meanwhile messages 13 (no events) and 14 arrive.
  q.message_done(13);
  // The batch of three is still out, so the queue holds just these two entries and nothing is
  // dropped yet.
  EXPECT_EQ(push(14), 0u);
  EXPECT_EQ(push(14), 0u);
  q.message_done(14);
  // Three returning entries and two waiting ones make five for four places. Message 11 is a single
  // event, so dropping it is enough, and the cursor moves to 11.
  EXPECT_EQ(q.restore(batch), 1u) << "back in front; the oldest message dropped to fit";
  EXPECT_EQ(q.delivered(), 11);
  // A count of one still yields both events of message 12, now at the front after the restore.
  q.take_messages(batch, 1, 1 << 20);
  EXPECT_EQ(seqs(batch), (std::vector<std::int64_t>{12, 12}));
  q.release(batch);
  EXPECT_EQ(q.delivered(), 13) << "message 13 rode on message 12";

  // A message larger than the queue loses its own oldest events, one each.
  EventQueue small(2);
  small.push_entry("a", StreamId{1, 0}, 20);
  small.push_entry("b", StreamId{1, 1}, 20);
  // All three events are of message 20, so dropping whole messages would empty the queue. Only "a"
  // goes.
  EXPECT_EQ(small.push_entry("c", StreamId{1, 2}, 20), 1u);
  EXPECT_EQ(small.size(), 2u);

  // Lost to another writer: everything goes, nothing counts as delivered.
  q.take_messages(batch, 1, 1 << 20);
  // The batch took both events of message 14, so the two discarded are those in flight. Unlike a
  // drop for lack of room, this leaves the cursor at 13, not 14.
  EXPECT_EQ(q.discard(batch), 2u);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.delivered(), 13);
}

// IDs strictly increase whatever the clock does; the event time follows the ID.
TEST(StreamIdAllocator, HoldsTheTimeAtTheNewestIdWhenTheClockIsNotAhead) {
  using brinewick::redis::StreamId;
  // One message: a stamp followed by its IDs. In "clock steps back", a clock of 40 after ID (100,
  // 0) keeps the time at 100 and gives (100, 1) and (100, 2), counted as one clamp however many
  // IDs are taken.
  struct Step {
    std::int64_t clock;       // the clock when the message is stamped
    std::size_t events;       // how many IDs it takes
    std::int64_t time_us;     // the stamp: its events' time_us
    std::vector<std::uint64_t> ns;  // the IDs' second parts
    std::uint64_t clamps;     // counted so far
  };
  struct Case {
    std::string name;
    std::optional<StreamId> newest;  // the stream's, when the writer takes over
    std::vector<Step> steps;
  };
  // An equal clock is not a clamp; only one behind the newest ID is. Once the clock passes that
  // ID's time, the second part starts again at 0.
  const std::vector<Case> cases = {
      {"forward", std::nullopt, {{100, 2, 100, {0, 1}, 0}, {101, 1, 101, {0}, 0}, {500, 1, 500, {0}, 0}}},
      {"equal time", std::nullopt, {{100, 1, 100, {0}, 0}, {100, 2, 100, {1, 2}, 0}}},
      {"clock steps back", std::nullopt,
       {{100, 1, 100, {0}, 0}, {40, 2, 100, {1, 2}, 1}, {90, 1, 100, {3}, 2}, {120, 1, 120, {0}, 2}}},
      {"a stamp without events counts nothing", std::nullopt, {{100, 1, 100, {0}, 0}, {50, 0, 100, {}, 0}, {150, 1, 150, {0}, 0}}},
      {"takeover, clock behind the stream", StreamId{1000, 7}, {{900, 2, 1000, {8, 9}, 1}, {1001, 1, 1001, {0}, 1}}},
      {"takeover, same time", StreamId{1000, 7}, {{1000, 1, 1000, {8}, 0}}},
      {"takeover, clock ahead", StreamId{1000, 7}, {{2000, 1, 2000, {0}, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t now = 0;
    // The allocator reads the clock through this lambda, which refers to now, so each step must
    // set now before it asks for a stamp.
    brinewick::redis::IdAllocator ids([&] { return now; });
    // Comes before the first stamp: with newest (1000, 7) and a clock of 900, the next ID must be
    // (1000, 8) to stay above what the stream holds.
    ids.resume_after(c.newest);
    for (const Step& s : c.steps) {
      now = s.clock;
      const std::int64_t t = ids.stamp();
      EXPECT_EQ(t, s.time_us) << "clock " << s.clock;
      std::vector<std::uint64_t> ns;
      for (std::size_t i = 0; i < s.events; ++i) {
        const StreamId id = ids.next();
        EXPECT_EQ(id.time_us, t);
        ns.push_back(id.n);
      }
      EXPECT_EQ(ns, s.ns) << "clock " << s.clock;
      // Read after the IDs are taken, because a held-back stamp counts only once it yields an ID:
      // clock 50 with no events leaves the count at 0.
      EXPECT_EQ(ids.clamps(), s.clamps) << "clock " << s.clock;
    }
  }
}

TEST(TranslatorStateFile, RoundTripAndRefusals) {
  testing_support::TempDir dir;
  const std::string path = dir.file("cursor");
  // A missing file means no cursor yet and is not an error, unlike a file with unusable content.
  EXPECT_FALSE(load_cursor(path));
  save_cursor(path, 123456789012);
  EXPECT_EQ(load_cursor(path), 123456789012);
  EXPECT_EQ(translator_test::slurp(path), "123456789012\n");
  // A shorter number over a longer one: digits left over from the old content would change the
  // value read.
  save_cursor(path, 7);
  EXPECT_EQ(load_cursor(path), 7);
  struct stat st {};
  EXPECT_NE(::stat((path + ".tmp").c_str(), &st), 0) << "no temporary file left behind";

  // Empty content, no digits, trailing characters and a negative number all throw rather than
  // passing for a missing cursor.
  for (const char* bad : {"", "abc\n", "12x\n", "-5\n"}) {
    dir.write("bad", bad);
    EXPECT_THROW(load_cursor(dir.file("bad")), std::runtime_error) << bad;
  }
  // save_cursor does not create the directory; it must exist beforehand.
  EXPECT_THROW(save_cursor(dir.file("missing-dir/cursor"), 1), std::runtime_error);
}

TEST(TranslatorRelayUrl, ParsesAndBuildsTargets) {
  struct Case {
    std::string text;
    bool tls;
    std::string host, port, base, host_header;
  };
  // The host loses its IPv6 brackets while the Host header keeps them, and the header names the
  // port only when it isn't the scheme's default: http on 80 gives "[::1]", https on 9000 gives
  // "[::1]:9000".
  const std::vector<Case> cases = {
      {"wss://bsky.network", true, "bsky.network", "443", "", "bsky.network"},
      {"wss://relay.example.com:8443/", true, "relay.example.com", "8443", "", "relay.example.com:8443"},
      {"ws://127.0.0.1:2470/base/path", false, "127.0.0.1", "2470", "/base/path", "127.0.0.1:2470"},
      {"http://[::1]:80", false, "::1", "80", "", "[::1]"},
      {"https://[::1]:9000", true, "::1", "9000", "", "[::1]:9000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const RelayUrl u = parse_relay_url(c.text);
    EXPECT_EQ(u.tls, c.tls);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.base, c.base);
    EXPECT_EQ(u.host_header(), c.host_header);
  }
  // The trailing slash of the base is dropped, or the target would contain "/p//xrpc".
  const RelayUrl u = parse_relay_url("ws://h:1/p/");
  EXPECT_EQ(u.target(std::nullopt), "/p/xrpc/com.atproto.sync.subscribeRepos");
  EXPECT_EQ(u.target(42), "/p/xrpc/com.atproto.sync.subscribeRepos?cursor=42");
  // Ports 0 and 70000 lie just outside and well outside 1 to 65535. A query is refused too, as the
  // target appends its own cursor query.
  for (const char* bad : {"bsky.network", "ftp://x", "wss://", "wss://h:0", "wss://h:70000", "wss://h:x", "wss://[::1",
                          "wss://h/?cursor=1", "wss://u@h"})
    EXPECT_THROW(parse_relay_url(bad), std::runtime_error) << bad;
}

TEST(TranslatorConfig, FileValuesOverDefaultsAndErrorsNameTheKey) {
  testing_support::TempDir dir;
  // The maximum backoff of 2 is deliberately below the initial 5, to show that loading raises it
  // to 5.
  dir.write("ok.toml",
            "[upstream]\nrelay = \"ws://r:1\"\nbackoff_initial_ms = 5\nbackoff_max_ms = 2\nstall_timeout_ms = 1500\n"
            "connect_timeout_ms = 1\ntls_handshake_timeout_ms = 2\nwebsocket_handshake_timeout_ms = 3\n"
            "[output]\nsocket_path = \"/tmp/s\"\nqueue_size = 7\nsocket_group_access = false\n"
            "[metrics]\nbind = \"\"\n[logging]\nformat = \"json\"\n");
  const auto loaded = load_config_file(dir.file("ok.toml"));
  ASSERT_TRUE(loaded.ok()) << brinewick::format_error_report(loaded.error());
  const Config& c = *loaded;
  EXPECT_TRUE(c.unknown.empty());
  EXPECT_EQ(c.relay, "ws://r:1");
  EXPECT_EQ(c.backoff_initial_ms, 5u);
  EXPECT_EQ(c.backoff_max_ms, 5u) << "the maximum is never below the start";
  EXPECT_EQ(c.connect_timeout_ms, 1u);
  EXPECT_EQ(c.tls_handshake_timeout_ms, 2u);
  EXPECT_EQ(c.websocket_handshake_timeout_ms, 3u);
  EXPECT_EQ(c.stall_timeout_ms, 1500u);
  EXPECT_EQ(c.socket_path, "/tmp/s");
  EXPECT_EQ(c.queue_size, 7u);
  EXPECT_FALSE(c.socket_group_access);
  EXPECT_EQ(c.metrics_bind, "");
  EXPECT_EQ(c.log_format, "json");
  // The file sets neither the log level nor the state file, so both keep their defaults even
  // though the [logging] and [upstream] tables are present.
  EXPECT_EQ(c.log_level, "info");
  EXPECT_EQ(c.state_file, Config{}.state_file);

  // Covers zero and too small values, wrong types, a plain value where a table belongs, and broken
  // syntax, which is located by line instead of key. 4294967296 is 2^32, one more than 32 unsigned
  // bits can hold.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"[output]\nqueue_size = 0\n", "output.queue_size"},
      {"[upstream]\nstall_timeout_ms = 0\n", "upstream.stall_timeout_ms"},
      {"[upstream]\nconnect_timeout_ms = 4294967296\n", "upstream.connect_timeout_ms"},
      {"[output]\nqueue_size = \"big\"\n", "output.queue_size"},
      {"[upstream]\nrelay = 5\n", "upstream.relay"},
      {"upstream = 1\n", "upstream"},
      {"[upstream\n", "line 1"},
      {"[output]\nredis_lease_ms = 999\n", "output.redis_lease_ms"},
      {"[output]\nredis_retention_minutes = 0\n", "output.redis_retention_minutes"},
      {"[output]\nredis_url = 6379\n", "output.redis_url"},
  };
  for (const auto& [text, key] : bad) {
    dir.write("bad.toml", text);
    const auto r = load_config_file(dir.file("bad.toml"));
    ASSERT_FALSE(r.ok()) << text;
    // The error has two levels: the message names the file, and its single cause names the key.
    EXPECT_EQ(r.error().message(), "load config from " + dir.file("bad.toml"));
    ASSERT_EQ(r.error().causes().size(), 1u);
    EXPECT_NE(r.error().causes()[0].find(key), std::string::npos) << r.error().causes()[0];
  }

  // The example shipped in deploy/ is the defaults, and loads.
  const auto example_loaded = load_config_file(BRINEWICK_SOURCE_DIR "/deploy/translator.toml");
  ASSERT_TRUE(example_loaded.ok()) << brinewick::format_error_report(example_loaded.error());
  const Config& example = *example_loaded;
  EXPECT_TRUE(example.unknown.empty());
  const Config defaults;
  EXPECT_EQ(example.relay, defaults.relay);
  EXPECT_EQ(example.socket_path, defaults.socket_path);
  EXPECT_EQ(example.state_file, defaults.state_file);
  EXPECT_EQ(example.queue_size, defaults.queue_size);
  EXPECT_EQ(example.metrics_bind, defaults.metrics_bind);
  EXPECT_EQ(example.connect_timeout_ms, defaults.connect_timeout_ms);
  EXPECT_EQ(example.tls_handshake_timeout_ms, defaults.tls_handshake_timeout_ms);
  EXPECT_EQ(example.websocket_handshake_timeout_ms, defaults.websocket_handshake_timeout_ms);
  EXPECT_EQ(example.stall_timeout_ms, defaults.stall_timeout_ms);
  EXPECT_FALSE(example.redis()) << "the socket unless Redis is configured";
  EXPECT_EQ(example.redis_lease_ms, defaults.redis_lease_ms);
  EXPECT_EQ(example.redis_retention_minutes, defaults.redis_retention_minutes);
}

// Both Redis settings or neither; the URL must be one.
TEST(TranslatorConfig, RedisKeysAndTheirChecks) {
  testing_support::TempDir dir;
  // A lease of 1000 ms is accepted here, while 999 is refused in the test above.
  dir.write("r.toml",
            "[output]\nredis_url = \"redis://:pw@10.0.0.5:6380/2\"\nredis_stream = \"bw:events\"\n"
            "redis_retention_minutes = 5\nredis_lease_ms = 1000\n");
  const auto loaded = load_config_file(dir.file("r.toml"));
  ASSERT_TRUE(loaded.ok()) << brinewick::format_error_report(loaded.error());
  EXPECT_TRUE(loaded->unknown.empty());
  EXPECT_TRUE(loaded->redis());
  EXPECT_EQ(loaded->redis_stream, "bw:events");
  EXPECT_EQ(loaded->redis_retention_minutes, 5u);
  EXPECT_EQ(loaded->redis_lease_ms, 1000u);
  // check_config returns a description of the problem, or nothing if the settings fit together. It
  // is separate from loading, so it also works on a Config filled in by hand, as below.
  EXPECT_EQ(check_config(*loaded), std::nullopt);
  EXPECT_EQ(Config{}.redis_retention_minutes, 60u);
  EXPECT_EQ(Config{}.redis_lease_ms, 10000u);

  struct Case {
    std::string url, stream;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {"", "", std::nullopt},
      {"redis://127.0.0.1", "s", std::nullopt},
      {"unix:///run/redis.sock", "s", std::nullopt},
      {"redis://127.0.0.1", "", "output.redis_url is set without output.redis_stream"},
      {"", "s", "output.redis_stream is set without output.redis_url"},
      {"127.0.0.1:6379", "s", "output.redis_url: "},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.redis_url = c.url;
    cfg.redis_stream = c.stream;
    const auto problem = check_config(cfg);
    // Stops the test on a mismatch, so that the expected text exists whenever it is dereferenced
    // below.
    ASSERT_EQ(problem.has_value(), c.problem.has_value()) << c.url << " " << c.stream;
    if (problem) {
      // rfind from position 0 tests for a prefix, so the last case can leave open how the URL
      // parser words its complaint.
      EXPECT_EQ(problem->rfind(*c.problem, 0), 0u) << *problem;
    }
  }
}

// Unknown keys are ignored, but named with what they may have been meant to
// be, in the order they are written: a typo, a key under the wrong table, an
// unknown table, a table inside a known one.
TEST(TranslatorConfig, UnknownKeysAreCollectedWithSuggestions) {
  testing_support::TempDir dir;
  dir.write("typos.toml",
            "[upstream]\nrealy = \"ws://127.0.0.1:7480\"\nstall_timout_ms = 5\nbind = \"x\"\n"
            "[output]\nsocket_path = \"/tmp/s\"\nzzz = 1\n[output.extra]\n"
            "[metric]\nbind = \"\"\n");
  const auto r = load_config_file(dir.file("typos.toml"));
  ASSERT_TRUE(r.ok()) << brinewick::format_error_report(r.error());
  EXPECT_EQ(r->relay, Config{}.relay) << "a misspelt key sets nothing";
  EXPECT_EQ(r->socket_path, "/tmp/s");
  struct Expected {
    std::string key, position, suggestion;
  };
  // Columns point at the unknown name itself: 9 is just past "[output." and 2 just past "[". The
  // bind under [metric] has no entry of its own, since the whole table is unknown. An empty
  // suggestion means nothing came close.
  const std::vector<Expected> expected = {
      {"upstream.realy", "line 2 column 1", "upstream.relay"},
      {"upstream.stall_timout_ms", "line 3 column 1", "upstream.stall_timeout_ms"},
      {"upstream.bind", "line 4 column 1", "metrics.bind"},
      {"output.zzz", "line 7 column 1", ""},
      {"output.extra", "line 8 column 9", ""},
      {"metric", "line 9 column 2", "metrics"},
  };
  // Must stop the test on a mismatch, as the loop indexes both lists by the expected size.
  ASSERT_EQ(r->unknown.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(r->unknown[i].key, expected[i].key) << i;
    EXPECT_EQ(r->unknown[i].position, expected[i].position) << expected[i].key;
    EXPECT_EQ(r->unknown[i].suggestion, expected[i].suggestion) << expected[i].key;
  }
}

}  // namespace

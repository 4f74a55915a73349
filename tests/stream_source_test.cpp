// The Redis stream source on its own: what makes an entry an event, when
// deleted entries are a gap, and the reader against a redis-server of the
// test's own (its delays, its place after a lost connection, a trimmed
// resume point).
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/broadcast/channel.h"
#include "core/redis/client.h"
#include "server/event/published_event.h"
#include "server/ipc_client/link_state.h"
#include "server/metrics/metrics.h"
#include "server/stream_source/stream_source.h"
#include "support/hostile.h"
#include "support/redis_server.h"

namespace brinewick {
namespace {

using namespace std::chrono_literals;
using stream_source::Gap;
using testing_support::RedisServer;
using testing_support::hostile::event;
using Ms = std::chrono::milliseconds;

// The first part is signed, as event times are, so take() can use id(-1, 0) as a mark that no
// published entry has.
redis::StreamId id(std::int64_t t, std::uint64_t n) { return redis::StreamId{t, n}; }
// The ID right before <t>-0.
redis::StreamId previous_of(std::int64_t t) { return redis::StreamId{t - 1, UINT64_MAX}; }

// The event in good has time_us 1700000000000001, and decode_entry() must find the same number
// before the dash of the ID. The part after the dash is free: the accepted case has 3 there and
// the decoded event keeps it in stream_id().
TEST(StreamEntry, IsAnEventWhoseTimeIsItsIdsFirstPart) {
  const std::string good = event(1700000000000001);
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> json;
    // A "*" means that decoding must fail but the text of the error is left open.
    std::string error;  // empty: decodes
  } cases[] = {
      {"an entry as the translator writes it", "1700000000000001-3", good, ""},
      {"no event field", "1700000000000001-0", std::nullopt, "the entry has no event field"},
      {"JSON that is not an event", "1700000000000001-0", std::string("{\"did\":1}"), "*"},
      {"not JSON", "1700000000000001-0", std::string("bad"), "expected value at line 1 column 1"},
      {"an ID of another time", "1700000000000002-0", good,
       "the entry's ID does not match the event's time_us 1700000000000001"},
      {"an ID beyond a signed time", "18446744073709551615-0", good,
       "the entry's ID \"18446744073709551615-0\" is not <time_us>-<n>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Here std::nullopt stands for an entry without the event field, which differs from a field
    // that holds bad text. The view points into c, which outlives the call.
    auto ev = stream_source::decode_entry(c.id, c.json ? std::optional<std::string_view>(*c.json) : std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(ev) << ev.error();
      // The expected time and ID are fixed to the one accepted case; a second accepted case needs
      // these same values or columns of its own.
      EXPECT_EQ((*ev)->event().time_us, 1700000000000001);
      EXPECT_EQ((*ev)->stream_id(), id(1700000000000001, 3));
    } else {
      ASSERT_FALSE(ev);
      if (c.error != "*") {
        EXPECT_EQ(ev.error().message(), c.error);
      }
    }
  }
}

// The three figures are, in order, the first entry still in the stream (none when it is empty),
// the last ID it gave out, and how many entries were deleted. A gap runs from the ID right after
// the last one read to the one right before the first left. After 10-0, with 20-3 now first, that
// is 10-1 to 20-2. When the next entry is 10-1 that range is empty, so there is no gap.
TEST(StreamGap, IsATrimPastTheLastEntryRead) {
  using stream_source::StreamFigures;
  // The ID right before 10-0, written out once by hand so that the table does not rest on
  // previous_of() alone.
  const redis::StreamId kMax{9, UINT64_MAX};
  struct Case {
    const char* name;
    redis::StreamId last;
    StreamFigures now;
    // The count of deletions when reading began. Only growth beyond it can mean a loss: with 5
    // before, a count of 5 gives no gap and 6 gives one.
    std::uint64_t deleted_before;
    // The end of what was already reported as lost. With 10-0 read last and 19-0 reported, the
    // next gap starts at 19-1, so no range is reported twice.
    redis::StreamId reported;
    std::optional<Gap> gap;
  } cases[] = {
      {"nothing deleted", id(10, 0), {id(11, 0), id(30, 0), 0}, 0, {}, std::nullopt},
      {"trimmed up to before the last read", id(10, 0), {id(10, 0), id(30, 0), 5}, 0, {}, std::nullopt},
      {"trimmed past it", id(10, 0), {id(20, 3), id(30, 0), 5}, 0, {}, Gap{id(10, 1), id(20, 2)}},
      {"trimmed past it to a new time", id(5, 0), {id(10, 0), id(30, 0), 5}, 0, {}, Gap{id(5, 1), kMax}},
      {"trimmed empty past it", id(10, 0), {std::nullopt, id(30, 0), 5}, 0, {}, Gap{id(10, 1), id(30, 0)}},
      {"the next entry is its neighbour", id(10, 0), {id(10, 1), id(30, 0), 5}, 0, {}, std::nullopt},
      {"deletions from before the start only", id(0, 0), {id(20, 0), id(30, 0), 5}, 5, {}, std::nullopt},
      {"deleted since the start", id(0, 0), {id(20, 0), id(30, 0), 6}, 5, {}, Gap{id(0, 1), previous_of(20)}},
      {"reported already, deleted on since", id(10, 0), {id(40, 0), id(50, 0), 9}, 5, id(19, 0),
       Gap{id(19, 1), previous_of(40)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto gap = stream_source::find_gap(c.last, c.now, c.deleted_before, c.reported);
    // Must stop the test on a mismatch, since c.gap is dereferenced below whenever gap holds a
    // value.
    ASSERT_EQ(gap.has_value(), c.gap.has_value());
    if (gap) {
      EXPECT_EQ(gap->from, c.gap->from);
      EXPECT_EQ(gap->to, c.gap->to);
    }
  }
}

// A reader of the stream on a channel of its own, with the test's hooks.
class StreamSourceTest : public ::testing::Test {
 protected:
  using Sender = broadcast::Sender<PublishedEvent>;

  // As in the server: a write to a connection that stop() has shut down
  // must fail, not end the process.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  // Fills in what the tests share and overwrites those fields in o; the delays and the starting
  // place stay as the test set them. The reader works while the test goes on, so what the hooks
  // touch is guarded by mu_.
  void start(stream_source::Options o) {
    o.url = redis_.tcp_url_parsed();
    o.stream = "events";
    o.block = 100ms;
    o.connect_timeout = 500ms;
    o.link = link_;
    o.on_wait = [this](Ms w) {
      std::function<void()> hook;
      {
        // The hook is taken out under the lock but called after it is released: it talks to Redis,
        // which would hold up waits() meanwhile, and a hook that called waits() itself would
        // deadlock.
        std::lock_guard lock(mu_);
        waits_.push_back(w);
        hook = std::move(on_next_wait_);
        // A moved-from std::function has an unspecified value, so it is cleared by hand to make
        // the hook run once only.
        on_next_wait_ = nullptr;
      }
      if (hook) hook();
    };
    o.on_gap = [this](const Gap& g) {
      std::lock_guard lock(mu_);
      gaps_.push_back(g);
    };
    source_.emplace(std::move(o), tx_);
    source_->start();
  }

  // Adds entry (t, n) holding the event of time t.
  void publish(std::int64_t t, std::uint64_t n = 0) {
    // Redis refuses an explicit ID that is not above the stream's newest, so a test must publish
    // in rising order. A failed ASSERT here leaves only this helper, not the test that called it.
    const std::string entry_id = id(t, n).text(), body = event(t);
    ASSERT_TRUE(client_);
    auto r = client_->command({"XADD", "events", entry_id, "event", body, "seq", "1"});
    ASSERT_TRUE(r && !r->is_error()) << (r ? std::string(r->str()) : r.error().message());
  }

  // The stream IDs of the next n events sent, within the time.
  std::vector<redis::StreamId> take(std::size_t n, Ms timeout = 10s) {
    // Returns fewer than n when the time runs out, so a missing event shows as a failed comparison
    // and not as a hang. A short timeout also serves to show that nothing more comes.
    std::vector<redis::StreamId> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::vector<EventPtr> got;
      std::uint64_t missed = 0;
      if (rx_.try_recv(got, n - out.size(), missed) != broadcast::RecvStatus::Items) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      // An event without a stream ID becomes -1-0, which matches no expected ID and so fails the
      // comparison.
      for (const auto& e : got) out.push_back(e->stream_id().value_or(id(-1, 0)));
    }
    return out;
  }

  // The condition is tested before the deadline in each round, so one that is already true
  // succeeds even with no time left.
  bool wait_for(const std::function<bool()>& done, Ms timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // A copy, since the reader may append further delays while the test looks at them.
  std::vector<Ms> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  // The hooks hold this and use mu_, waits_ and gaps_, so the reader has to be destroyed before
  // those members are.
  ~StreamSourceTest() override { source_.reset(); }

  // The order of the members matters: client_ is made from redis_ and rx_ from tx_, and members
  // are initialised in the order declared.
  RedisServer redis_{RedisServer::Options{.append_only = true}};
  std::unique_ptr<redis::Connection> client_ = redis_.client();
  Sender tx_ = Sender::create(1024);
  // Subscribed before start() is called, so the receiver is in place before the reader can send
  // its first event.
  broadcast::Receiver<PublishedEvent> rx_ = tx_.subscribe();
  std::shared_ptr<ipc_client::LinkState> link_ = std::make_shared<ipc_client::LinkState>();
  std::mutex mu_;
  std::vector<Ms> waits_;
  // Runs at the next delay and is then dropped; set it with mu_ held.
  std::function<void()> on_next_wait_;
  std::vector<Gap> gaps_;
  std::optional<stream_source::StreamSource> source_;
};

TEST_F(StreamSourceTest, RetriesWithDoublingDelaysThenReadsOnFromTheLastEntryRead) {
  client_.reset();
  redis_.stop(true);
  stream_source::Options o;
  o.initial_backoff = 20ms;
  o.max_backoff = 80ms;
  start(std::move(o));
  // From 20 ms the delay doubles to 40 and 80 and then stays at the maximum of 80. Five delays are
  // needed to see it repeat there.
  ASSERT_TRUE(wait_for([&] { return waits().size() >= 5; }));
  const std::vector<Ms> first_waits = waits();
  EXPECT_EQ(std::vector<Ms>(first_waits.begin(), first_waits.begin() + 5),
            (std::vector<Ms>{20ms, 40ms, 80ms, 80ms, 80ms}));
  EXPECT_FALSE(link_->attached());
  EXPECT_EQ(metrics::translator_connected().get(), 0);

  redis_.start();
  client_ = redis_.client();
  // Without a position the reader starts after the newest entry, so entries published before it is
  // attached could be passed over.
  ASSERT_TRUE(wait_for([&] { return link_->attached(); }));
  EXPECT_EQ(metrics::translator_connected().get(), 1);
  publish(100);
  publish(100, 1);
  EXPECT_EQ(take(2), (std::vector<redis::StreamId>{id(100, 0), id(100, 1)}));

  // The connection is cut; before the reader tries again, two entries come.
  // It must read them (not start at the newest), and the lost connection
  // starts the delays again.
  const std::size_t waited = waits().size();
  {
    // The hook runs in place of the test at the first delay after the cut, so both entries are in
    // the stream before the reader connects again. It opens a connection of its own because the
    // test may be using client_ at that moment.
    std::lock_guard lock(mu_);
    on_next_wait_ = [this] {
      auto c = redis_.client();
      for (std::int64_t t : {101, 102}) {
        const std::string entry_id = id(t, 0).text(), body = event(t);
        (void)c->command({"XADD", "events", entry_id, "event", body, "seq", "2"});
      }
    };
  }
  // CLIENT KILL with a filter spares the calling connection by default, so client_ still gets the
  // reply; the count is of the others, the reader's among them.
  auto killed = client_->command({"CLIENT", "KILL", "TYPE", "normal"});
  ASSERT_TRUE(killed && killed->integer() >= 1);
  EXPECT_EQ(take(2), (std::vector<redis::StreamId>{id(101, 0), id(102, 0)}));
  ASSERT_GT(waits().size(), waited);
  // The first delay after the cut is the initial 20 ms again, not the 80 ms reached earlier: a
  // successful connection resets the doubling.
  EXPECT_EQ(waits()[waited], 20ms);
  EXPECT_TRUE(gaps_.empty());
}

// The reader is told that 1-0 was read, but 1-0 to 3-0 are gone. It must report 1-1 up to the ID
// before 4-0 and still deliver 4, 5 and 7.
TEST_F(StreamSourceTest, AResumePointTrimmedAwayIsAGapAndReadingGoesOn) {
  for (std::int64_t t = 1; t <= 5; ++t) publish(t);
  auto trimmed = client_->command({"XTRIM", "events", "MINID", "4-0"});
  ASSERT_TRUE(trimmed && trimmed->integer() == 3);
  // The counter belongs to the whole process, so the test compares its growth and not its value.
  const std::uint64_t bad_before = metrics::ipc_deserialize_errors_total().get();
  // An entry whose JSON is no event: the reader has to count it and go on to 7-0 instead of
  // stopping at it.
  auto bad = client_->command({"XADD", "events", "6-0", "event", "{}", "seq", "1"});
  ASSERT_TRUE(bad && !bad->is_error());
  publish(7);

  stream_source::Options o;
  o.start_after = id(1, 0);
  start(std::move(o));
  EXPECT_EQ(take(3), (std::vector<redis::StreamId>{id(4, 0), id(5, 0), id(7, 0)}));
  EXPECT_EQ(metrics::ipc_deserialize_errors_total().get() - bad_before, 1u);
  std::lock_guard lock(mu_);
  ASSERT_EQ(gaps_.size(), 1u);
  EXPECT_EQ(gaps_[0].from, id(1, 1));
  EXPECT_EQ(gaps_[0].to, previous_of(4));
}

TEST_F(StreamSourceTest, WithoutAPositionStartsAfterTheNewestEntryOrFromTheStart) {
  publish(1);
  publish(2);
  start({});
  // Attaching comes first so that 3-0 is new to the reader, while 1-0 and 2-0 lie before its
  // starting place.
  ASSERT_TRUE(wait_for([&] { return link_->attached(); }));
  publish(3);
  EXPECT_EQ(take(1), (std::vector<redis::StreamId>{id(3, 0)}));
  EXPECT_TRUE(take(1, 200ms).empty());

  // From the start (a history with nothing yet): all the stream holds, and
  // what it had trimmed before is no gap.
  source_.reset();
  // Removes 1-0 alone, while no reader is running, so the deletion is already counted when the
  // next one starts.
  auto trimmed = client_->command({"XTRIM", "events", "MINID", "2-0"});
  ASSERT_TRUE(trimmed && trimmed->integer() == 1);
  stream_source::Options o;
  o.from_start = true;
  start(std::move(o));
  // 3-0 arrives a second time: the new reader keeps nothing of the old one's place, and rx_ is
  // still the same receiver.
  EXPECT_EQ(take(2), (std::vector<redis::StreamId>{id(2, 0), id(3, 0)}));
  std::lock_guard lock(mu_);
  EXPECT_TRUE(gaps_.empty());
}

}  // namespace
}  // namespace brinewick

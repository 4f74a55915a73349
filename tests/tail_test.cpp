// brinewick-tail: the --cursor forms, the cursor file, the time_us scan,
// the catching-up line and the checks of what the server sends, then the
// program itself against a WebSocket server written here and against the
// server itself, on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "cursor.h"
#include "progress.h"
#include "reconnect.h"
#include "support/hostile.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;
namespace tail = brinewick::tail;
namespace fs = std::filesystem;

// A fixed "now", 2023-11-14T22:13:20Z in microseconds, handed to the functions under test so that
// the results do not depend on the clock.
constexpr std::int64_t kNow = 1'700'000'000'000'000;
constexpr std::int64_t kSecond = 1'000'000;

// ---- --cursor

TEST(Cursor, AcceptsATimeUsOrATimeBeforeNow) {
  struct Case {
    const char* text;
    std::int64_t expected;
  };
  // Digits alone are an absolute time up to INT64_MAX; a minus sign, digits and a unit count back
  // from kNow. 19675 days are 1,699,920,000 seconds, which leaves 80,000 seconds after 1970. One
  // day more is refused in the next test.
  const std::vector<Case> cases = {
      {"1700000000123456", 1'700'000'000'123'456},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-30s", kNow - 30 * kSecond},
      {"-5m", kNow - 5 * 60 * kSecond},
      {"-2h", kNow - 2 * 3600 * kSecond},
      {"-1d", kNow - 86'400 * kSecond},
      {"-0s", kNow},
      {"-007m", kNow - 7 * 60 * kSecond},
      {"-19675d", kNow - 19'675LL * 86'400 * kSecond},  // just after 1970
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = tail::parse_cursor(c.text, kNow);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(Cursor, RefusesOtherForms) {
  struct Case {
    const char* text;
    const char* error_has;
  };
  const std::vector<Case> cases = {
      {"", "-5m"},
      {"-", "-5m"},
      {"-5", "-5m"},
      {"5m", "-5m"},
      {"+5m", "-5m"},
      {"-5x", "-5m"},
      {"-5M", "-5m"},
      {"-m", "-5m"},
      {"--5m", "-5m"},
      {"-1h30m", "-5m"},
      {"-1.5h", "-5m"},
      {"-5m ", "-5m"},
      {" 1700000000000000", "-5m"},
      {"1700000000000000 ", "-5m"},
      {"-1700000000000000", "-5m"},
      {"1.7e15", "-5m"},
      {"0x10", "-5m"},
      {"9223372036854775808", "-5m"},  // past int64
      {"-19676d", "before 1970"},
      {"-99999999999999999999d", "-5m"},  // the number itself is past int64
      {"-9223372036854775807s", "before 1970"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    const auto r = tail::parse_cursor(c.text, kNow);
    ASSERT_FALSE(r) << *r;
    EXPECT_NE(r.error().message().find(c.error_has), std::string::npos) << r.error().message();
  }
}

// ---- The cursor of a reconnection

TEST(Cursor, ReconnectionTargetReplacesEveryCursorAndKeepsTheRest) {
  struct Case {
    const char* target;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"/subscribe", "/subscribe?cursor=17"},
      {"/subscribe?", "/subscribe?cursor=17"},
      {"/subscribe?cursor=5", "/subscribe?cursor=17"},
      {"/subscribe?wantedCollections=a&cursor=5&compress=true", "/subscribe?wantedCollections=a&compress=true&cursor=17"},
      {"/subscribe?cursor=1&wantedDids=did%3Aplc%3Ax&cursor=2", "/subscribe?wantedDids=did%3Aplc%3Ax&cursor=17"},
      {"/subscribe?cursor&requireHello=true", "/subscribe?requireHello=true&cursor=17"},
      // Keys that only look like it stay.
      {"/subscribe?cursors=1&xcursor=2&Cursor=3", "/subscribe?cursors=1&xcursor=2&Cursor=3&cursor=17"},
      {"/subscribe?a=1&&b=2&", "/subscribe?a=1&b=2&cursor=17"},
      {"/other/path?wantedCollections=app.bsky.feed.*", "/other/path?wantedCollections=app.bsky.feed.*&cursor=17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(tail::with_cursor(c.target, 17), c.expected);
  }
}

// ---- The waits before reconnecting

TEST(Backoff, DoublesFromHalfASecondToTenAndStartsOverAfterAReset) {
  using ms = std::chrono::milliseconds;
  tail::Backoff b;
  std::vector<ms> steps;
  for (int i = 0; i < 8; ++i) steps.push_back(b.next(0.0));
  EXPECT_EQ(steps, (std::vector<ms>{ms(500), ms(1000), ms(2000), ms(4000), ms(8000), ms(10000), ms(10000), ms(10000)}));
  b.reset();
  // The spread takes up to a quarter off, never more, never adds.
  EXPECT_EQ(b.next(1.0), ms(375));
  EXPECT_EQ(b.next(0.5), ms(875));
  EXPECT_EQ(b.next(7.0), ms(1500));  // clamped to 1
  EXPECT_EQ(b.next(-1.0), ms(4000));  // clamped to 0
}

// ---- The cursor file

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  // The directory is listed in no particular order, which does not matter to the caller, as it
  // expects exactly one name.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(CursorFile, WrittenValueIsReadBackAndReplacesTheOldOne) {
  TempDir dir;
  const std::string path = dir.file("tail.cursor");

  // There are two layers: the outer result says whether reading worked, the inner optional whether
  // there was a value. A file that does not exist is no error, just no value.
  auto absent = tail::read_cursor_file(path);
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_FALSE(*absent);

  // The lengths go from 16 digits to 2 and then to 19. Writing 42 over the longer number would
  // show any digits left behind from the old content.
  for (const std::int64_t value : {std::int64_t{1'700'000'000'123'456}, std::int64_t{42}, INT64_MAX}) {
    SCOPED_TRACE(value);
    const auto written = tail::write_cursor_file(path, value);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_file(path), std::to_string(value) + "\n");
    const auto back = tail::read_cursor_file(path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, value);
    // Nothing is left beside it: the temporary file became the file.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tail.cursor"});
  }
}

TEST(CursorFile, ReadsWhatPeopleWriteAndRefusesTheRest) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::int64_t> value;  // when read
    bool ok;
  };
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt, true},
      {"only white space", " \n\t\n", std::nullopt, true},
      {"no newline", "1700000000000000", 1'700'000'000'000'000, true},
      {"spaces and CRLF", "  1700000000000000\r\n", 1'700'000'000'000'000, true},
      {"two numbers", "1700000000000000\n1700000000000001\n", std::nullopt, false},
      {"negative", "-5\n", std::nullopt, false},
      {"relative form", "-5m\n", std::nullopt, false},
      {"other text", "[server]\nws_bind = \"127.0.0.1:8080\"\n", std::nullopt, false},
      {"long", std::string(300, '1'), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("c", c.content);
    const auto r = tail::read_cursor_file(dir.file("c"));
    ASSERT_EQ(r.ok(), c.ok) << (r ? "read" : r.error().message());
    if (r) {
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_NE(r.error().message().find(dir.file("c")), std::string::npos) << r.error().message();
    }
  }
  // A directory, or a file in a directory that is not there.
  EXPECT_FALSE(tail::read_cursor_file(dir.path()));
  const auto nowhere = tail::write_cursor_file(dir.file("missing/tail.cursor"), 1);
  ASSERT_FALSE(nowhere);
  EXPECT_NE(nowhere.error().message().find("missing/tail.cursor"), std::string::npos) << nowhere.error().message();
}

// ---- The time_us scan

TEST(TimeUs, FoundAtTheTopLevelOnly) {
  struct Case {
    const char* name;
    std::string json;
    std::optional<std::int64_t> expected;
  };
  // The scan has to skip whole values to stay at the top level. In the first case the record's own
  // time_us of 1 is passed over. In "x\\" the backslash is itself escaped, so the quote after it
  // does end the string. Text cut after 17 gives nothing, since more digits might have followed,
  // and 1.5 must not be read as 1.
  const std::vector<Case> cases = {
      {"as the server writes it",
       R"({"did":"did:plc:abc","time_us":1700000000000000,"kind":"commit","commit":{"rev":"3l","operation":"create",)"
       R"("collection":"app.bsky.feed.post","rkey":"3k","record":{"text":"hi","time_us":1},"cid":"bafy"}})",
       1'700'000'000'000'000},
      {"first key, spaces and newlines", "  {\n \"time_us\" : 17 ,\n \"did\":\"x\"}\n", 17},
      {"last key", R"({"did":"x","kind":"identity","identity":{"did":"x","seq":1},"time_us":99})", 99},
      {"after a nested time_us", R"({"commit":{"record":{"time_us":1}},"time_us":2})", 2},
      {"after strings that hold quotes and braces",
       R"({"a":"\"time_us\":9 }","b":"x\\","c":["}",{"d":"]"}],"time_us":3})", 3},
      {"after literals", R"({"a":true,"b":null,"c":-1.5e3,"time_us":4})", 4},
      {"similar keys around it", R"({"time_usx":1,"xtime_us":2,"time_us":5})", 5},
      {"negative", R"({"time_us":-5})", -5},
      {"only nested", R"({"did":"x","commit":{"time_us":7}})", std::nullopt},
      {"inside a string", R"({"did":"{\"time_us\":7}"})", std::nullopt},
      {"a string", R"({"time_us":"1700000000000000"})", std::nullopt},
      {"a fraction", R"({"time_us":1.5})", std::nullopt},
      {"an exponent", R"({"time_us":1e6})", std::nullopt},
      {"past int64", R"({"time_us":9223372036854775808})", std::nullopt},
      {"an array", R"([{"time_us":1}])", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"empty text", "", std::nullopt},
      {"cut in a key", R"({"did":"x","time)", std::nullopt},
      {"cut in the number", R"({"did":"x","time_us":17)", std::nullopt},
      {"cut in a string", R"({"did":"x\")", std::nullopt},
      {"cut after a backslash", "{\"did\":\"x\\", std::nullopt},
      {"a key without a value", R"({"did"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tail::find_time_us(c.json), c.expected);
  }
}

// ---- The catching-up line

TEST(CatchUp, LagAndCountAreWrittenForPeople) {
  // Two units at most, rounded down: 192 seconds are 3m12s, and 2h, 5m and 59s become 2h05m. A
  // negative lag, from an event stamped ahead of the local clock, shows as 0s.
  const std::vector<std::pair<std::int64_t, const char*>> lags = {
      {-3 * kSecond, "0s"},       {0, "0s"},
      {59 * kSecond + 999'999, "59s"}, {60 * kSecond, "1m00s"},
      {192 * kSecond, "3m12s"},   {3599 * kSecond, "59m59s"},
      {3600 * kSecond, "1h00m"},  {(2 * 3600 + 5 * 60 + 59) * kSecond, "2h05m"},
      {86'400 * kSecond, "1d00h"}, {(3 * 86'400 + 4 * 3600) * kSecond, "3d04h"},
  };
  for (const auto& [us, text] : lags) EXPECT_EQ(tail::format_lag(us), text) << us;
  // Groups of three from the right, tried at both sides of 1000 and at the largest 64-bit value.
  const std::vector<std::pair<std::uint64_t, const char*>> counts = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {183'402, "183,402"}, {1'000'000, "1,000,000"},
      {18'446'744'073'709'551'615ULL, "18,446,744,073,709,551,615"},
  };
  for (const auto& [n, text] : counts) EXPECT_EQ(tail::format_count(n), text) << n;
}

using Steady = tail::CatchUp::Clock;
// Four ticks make one second and twenty make five, which the expectations below count on.
constexpr auto kTick = std::chrono::milliseconds(250);

// Events come at rate per second, each tick's newest lag_us behind.
struct Feed {
  tail::CatchUp progress;
  Steady::time_point t;
  std::int64_t wall_us = kNow;
  std::uint64_t events = 0;

  // Steady time starts at zero and moves in tick() alone, so these tests run without sleeping and
  // give the same result each time.
  explicit Feed(bool redraw) : progress(redraw, Steady::time_point{}), t(Steady::time_point{}) {}
  // Moves both clocks by the same quarter second and passes the running total of events, not the
  // new ones. The newest event's time is derived from the wall clock: with a lag of 3 seconds it
  // is wall_us - 3,000,000.
  std::string tick(std::uint64_t new_events, std::int64_t lag_us) {
    t += kTick;
    wall_us += 250'000;
    events += new_events;
    return progress.tick(t, wall_us, events, wall_us - lag_us);
  }
};

TEST(CatchUp, TerminalLineIsRedrawnThenErasedForTheLiveLine) {
  Feed f(/*redraw=*/true);
  EXPECT_EQ(f.progress.clear(), "");  // nothing drawn yet: nothing to erase
  // 100 events a tick is 400 a second, once a second of ticks is in.
  for (int i = 0; i < 3; ++i) f.tick(100, 192 * kSecond);
  // The fourth tick completes the first second: 4 times 100 events is 400 a second. The line
  // starts with a carriage return and the erase sequence and has no newline, so the next one
  // overwrites it in place.
  EXPECT_EQ(f.tick(100, 192 * kSecond), "\r\x1b[Kbrinewick-tail: catching up: 3m12s behind, 400 events/s");
  EXPECT_EQ(f.tick(100, 65 * kSecond), "\r\x1b[Kbrinewick-tail: catching up: 1m05s behind, 400 events/s");
  // Something else is written: the line goes, and comes back at the next tick.
  EXPECT_EQ(f.progress.clear(), "\r\x1b[K");
  // The line is gone already, so a second call has nothing to erase.
  EXPECT_EQ(f.progress.clear(), "");
  // Three seconds behind still counts as catching up, and one second behind counts as live. The
  // live line ends with a newline and so stays on the screen.
  EXPECT_EQ(f.tick(100, 3 * kSecond), "\r\x1b[Kbrinewick-tail: catching up: 3s behind, 400 events/s");
  EXPECT_EQ(f.tick(100, kSecond), "\r\x1b[Kbrinewick-tail: live\n");
  EXPECT_TRUE(f.progress.live());
  // Said once, even if the stream falls behind again.
  EXPECT_EQ(f.tick(100, 60 * kSecond), "");
  EXPECT_EQ(f.progress.clear(), "");
}

TEST(CatchUp, PlainLineEveryFiveSecondsWithoutEscapes) {
  Feed f(/*redraw=*/false);
  std::vector<std::pair<int, std::string>> written;  // tick number, text
  for (int i = 1; i <= 48; ++i) {  // 12 s
    // Keeps the number of the tick with the text, so the comparison below checks when a line came
    // as well as what it said.
    if (auto text = f.tick(1000, 600 * kSecond); !text.empty()) written.emplace_back(i, text);
  }
  const std::string line = "brinewick-tail: catching up: 10m00s behind, 4,000 events/s\n";
  // Ticks 20 and 40 are 5 and 10 seconds; the next line would be due at tick 60, beyond the 48 run
  // here. 1000 events a tick make 4,000 a second.
  EXPECT_EQ(written, (std::vector<std::pair<int, std::string>>{{20, line}, {40, line}}));
  // This is tick 49: the live line does not wait for the five-second rhythm.
  EXPECT_EQ(f.tick(1000, 0), "brinewick-tail: live\n");
  EXPECT_EQ(f.tick(1000, 0), "");
}

TEST(CatchUp, RateCoversTheLastSecondAndLagHoldsWhileNoEventsCome) {
  Feed f(/*redraw=*/true);
  EXPECT_EQ(f.tick(0, 0), "");  // no event yet: nothing to say, not even live
  EXPECT_FALSE(f.progress.live());
  for (int i = 0; i < 8; ++i) f.tick(500, 30 * kSecond);
  // The window holds the last four ticks: 3 times 500 plus 50 is 1,550. An average since the start
  // would give a different number.
  EXPECT_EQ(f.tick(50, 30 * kSecond), "\r\x1b[Kbrinewick-tail: catching up: 30s behind, 1,550 events/s");
  // A pause: the rate falls to nothing within a second, and the lag stays what
  // it was when the last event came instead of growing with the wall clock.
  std::string last;
  // Four empty ticks push the earlier events out of the one-second window. The lag of 0 passed
  // here places the newest time at the wall clock, which must not count, because the total of
  // events has not changed.
  for (int i = 0; i < 4; ++i) last = f.tick(0, 0);
  EXPECT_EQ(last, "\r\x1b[Kbrinewick-tail: catching up: 30s behind, 0 events/s");
  EXPECT_FALSE(f.progress.live());
}

// A stream that goes quiet, or never starts, is live once it has been quiet
// for three seconds, said once; the catching-up line stops with it.
TEST(CatchUp, QuietStreamIsLiveAfterThreeSecondsWithoutEvents) {
  struct Case {
    const char* name;
    bool redraw;
    int ticks_with_events;  // each with one event 53 s old
    int live_at;            // the tick that says live
  };
  const std::vector<Case> cases = {
      {"no event at all, plain", false, 0, 12},
      {"no event at all, redrawn", true, 0, 12},
      {"old events then nothing, plain", false, 4, 16},
      {"old events then nothing, redrawn", true, 4, 16},
      {"old events for longer than a plain line's period", false, 24, 36},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f(c.redraw);
    int live_at = 0;
    int lines = 0;
    for (int i = 1; i <= 400; ++i) {  // 100 s
      const std::string text = f.tick(i <= c.ticks_with_events ? 1 : 0, 53 * kSecond);
      if (text.find("live") != std::string::npos) {
        EXPECT_EQ(live_at, 0) << "said twice";
        live_at = i;
      } else if (text.find("catching up") != std::string::npos) {
        EXPECT_EQ(live_at, 0) << "catching up after live";
        ++lines;
      }
    }
    EXPECT_EQ(live_at, c.live_at);
    EXPECT_TRUE(f.progress.live());
    if (!c.redraw) {
      EXPECT_EQ(lines, c.ticks_with_events >= 20 ? 1 : 0);
    }
  }
}

// ---- What the server sends against what was asked

TEST(Checks, ListsAreSplitAndTrimmedAsTheServerDoes) {
  EXPECT_EQ(tail::split_list({"app.bsky.feed.post, app.bsky.feed.like", " ,app.bsky.feed.post,", ""}),
            (std::vector<std::string>{"app.bsky.feed.post", "app.bsky.feed.like"}));
  EXPECT_EQ(tail::split_list({}), std::vector<std::string>{});
}

TEST(Checks, FilterLeavesOutWhatTheServerWouldNotSend) {
  const tail::EventFacts post{"commit", "did:plc:a", "app.bsky.feed.post", 300};
  const tail::EventFacts follow{"commit", "did:plc:a", "app.bsky.graph.follow", 300};
  const tail::EventFacts feedx{"commit", "did:plc:a", "app.bsky.feedx", 300};
  const tail::EventFacts no_body{"commit", "did:plc:a", std::nullopt, 100};
  const tail::EventFacts identity{"identity", "did:plc:a", std::nullopt, 150};
  const tail::EventFacts other_did{"commit", "did:plc:b", "app.bsky.feed.post", 300};
  using By = tail::Exclusion::By;
  struct Case {
    const char* name;
    tail::Wanted wanted;
    tail::EventFacts event;
    std::optional<By> by;  // nullopt: passes
    const char* what;
  };
  const std::vector<Case> cases = {
      {"no filter", {}, identity, std::nullopt, ""},
      {"exact collection", {{"app.bsky.feed.post"}, {}, 0}, post, std::nullopt, ""},
      {"other collection", {{"app.bsky.feed.post"}, {}, 0}, follow, By::collection, "a commit of app.bsky.graph.follow"},
      {"prefix takes its collections", {{"app.bsky.feed.*"}, {}, 0}, post, std::nullopt, ""},
      {"prefix stops at the dot", {{"app.bsky.feed.*"}, {}, 0}, feedx, By::collection, "a commit of app.bsky.feedx"},
      {"prefix is not the bare name", {{"app.bsky.feed"}, {}, 0}, post, By::collection, "a commit of app.bsky.feed.post"},
      {"collections leave out identity", {{"app.bsky.feed.*"}, {}, 0}, identity, By::collection, "an identity event"},
      {"collections leave out a bodiless commit", {{"app.bsky.feed.post"}, {}, 0}, no_body, By::collection,
       "a commit without a body"},
      {"wanted did", {{}, {"did:plc:a"}, 0}, identity, std::nullopt, ""},
      {"other did", {{}, {"did:plc:a"}, 0}, other_did, By::did, "an event of did:plc:b"},
      {"size at the limit", {{}, {}, 300}, post, std::nullopt, ""},
      {"size past the limit", {{}, {}, 299}, post, By::size, "an event of 300 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = tail::excluded_by(c.wanted, c.event);
    ASSERT_EQ(out.has_value(), c.by.has_value());
    if (out) {
      EXPECT_EQ(out->by, *c.by);
      EXPECT_EQ(out->what, c.what);
    }
  }
  EXPECT_EQ((tail::Wanted{{"app.bsky.feed.post", "app.bsky.graph.*"}, {}, 0}.prefix()), "app.bsky.graph.*");
  EXPECT_EQ((tail::Wanted{{"app.bsky.feed.post"}, {}, 0}.prefix()), std::nullopt);
}

TEST(Checks, CursorNoticeOnlyWhenHistoryEvidentlyFallsShort) {
  const std::int64_t start = kNow;
  struct Case {
    const char* name;
    std::int64_t cursor;
    std::int64_t first_event;
    const char* notice;  // empty: none
  };
  const std::vector<Case> cases = {
      {"history from the cursor on", start - 600 * kSecond, start - 600 * kSecond + 1, ""},
      {"first event within the margin", start - 600 * kSecond, start - 591 * kSecond, ""},
      {"cursor too recent to tell", start - 5 * kSecond, start, ""},
      {"cursor in the future", start + 60 * kSecond, start + 61 * kSecond, ""},
      {"first event long after the cursor", start - 600 * kSecond, start - 53 * kSecond,
       "the server sent no events from before 2023-11-14T22:12:27Z (9m07s after the cursor): it may keep no history "
       "that far back, or none at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tail::cursor_notice(c.cursor, start, c.first_event), c.notice);
  }
  EXPECT_EQ(tail::format_utc(kNow), "2023-11-14T22:13:20Z");
  EXPECT_EQ(tail::format_utc(0), "1970-01-01T00:00:00Z");
}

// ---- The program

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

const std::string kTail = std::string(BRINEWICK_TOOLS_DIR) + "/brinewick-tail";

// Wall-clock time, not steady time, since the program compares event times with the current time
// to find its lag.
std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Nothing but time_us varies, so a test can rebuild the exact bytes of an event and compare them
// with the program's output.
std::string event(std::int64_t time_us) {
  return R"({"did":"did:plc:abc","time_us":)" + std::to_string(time_us) +
         R"(,"kind":"identity","identity":{"did":"did:plc:abc","handle":"a.test","seq":1,"time":"2023-11-14T22:13:20Z"}})";
}

// How the server below ends after the old events, when not with a polite
// close: live events until the client closes (or nothing at all while it
// waits), or its own Close frame followed at once by the end of the
// connection (code 0: no Close frame, only the end).
struct Then {
  bool live_events = true;
  std::optional<std::pair<std::uint16_t, std::string>> close_and_go;
};

// A WebSocket server on 127.0.0.1 for one subscriber. It records the upgrade
// request's target and every message the client sends, sends the old events,
// then either closes, or keeps sending an event stamped with the current time
// every 100 ms until the client closes. Everything ends within 20 s.
class OneSubscriberServer {
 public:
  // Filled in by the server's thread, so a test may read it only through join(). done stays false
  // when serve() ends early, for instance because a write failed.
  struct Seen {
    std::string target;
    std::vector<std::string> messages;  // from the client, in order
    std::vector<std::int64_t> sent;     // the time_us of every event sent
    bool closed_by_client = false;
    bool done = false;
  };

  OneSubscriberServer(std::vector<std::int64_t> old_events, bool then_close, bool wait_for_message, Then then = {})
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    net::co_spawn(ioc_, serve(std::move(old_events), then_close, wait_for_message, std::move(then)), net::detached);
    thread_ = std::thread([this] { ioc_.run_for(std::chrono::seconds(20)); });
  }
  ~OneSubscriberServer() { join(); }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()); }

  // Blocks until the server has finished, at most the 20 seconds of run_for(). It may be called
  // more than once. The reference is valid as long as the server object.
  const Seen& join() {
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  // Lives in members, not in serve()'s frame, since it may wake once more
  // after serve() has returned.
  net::awaitable<void> send_now_events() {
    auto& ws = *ws_;
    net::steady_timer timer(co_await net::this_coro::executor);
    // 150 rounds of 100 ms take about 15 seconds, which stays below the limit of run_for().
    // reading_ needs no lock, since both coroutines run on the one thread of ioc_.
    for (int i = 0; i < 150 && reading_; ++i) {
      const std::int64_t t = now_us();
      beast::error_code ec;
      // The text from event(t) is a temporary that lives until this whole co_await expression is
      // done, which keeps the buffer valid during the write. An error means the client has gone
      // and ends the loop quietly.
      co_await ws.async_write(net::buffer(event(t)), net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      // Recorded after the write succeeded, so sent lists no event that failed to go out.
      seen_.sent.push_back(t);
      timer.expires_after(std::chrono::milliseconds(100));
      co_await timer.async_wait(net::use_awaitable);
    }
  }

  net::awaitable<void> serve(std::vector<std::int64_t> old_events, bool then_close, bool wait_for_message, Then then) {
    tcp::socket socket = co_await acceptor_.async_accept(net::use_awaitable);
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(socket, buf, req, net::use_awaitable);
    seen_.target = std::string(req.target());
    auto& ws = ws_.emplace(std::move(socket));
    co_await ws.async_accept(req, net::use_awaitable);
    ws.text(true);

    beast::error_code ec;
    auto read_message = [&]() -> net::awaitable<bool> {
      beast::flat_buffer in;
      co_await ws.async_read(in, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return false;
      seen_.messages.push_back(beast::buffers_to_string(in.data()));
      co_return true;
    };
    if (wait_for_message && !co_await read_message()) co_return;
    for (const std::int64_t t : old_events) {
      co_await ws.async_write(net::buffer(event(t)), net::use_awaitable);
      seen_.sent.push_back(t);
    }
    if (then.close_and_go) {
      const auto& [code, reason] = *then.close_and_go;
      if (code != 0) {  // written by hand: Beast would wait for the client's answer
        std::string frame = {'\x88', static_cast<char>(2 + reason.size()), static_cast<char>(code >> 8),
                             static_cast<char>(code & 0xff)};
        frame += reason;
        co_await net::async_write(ws.next_layer(), net::buffer(frame), net::use_awaitable);
      }
      ws.next_layer().close();
    } else if (then_close) {
      co_await ws.async_close(websocket::close_code::normal, net::use_awaitable);
    } else {
      reading_ = true;
      if (then.live_events) net::co_spawn(ioc_, send_now_events(), net::detached);
      for (int i = 0; i < 100 && co_await read_message(); ++i) {
      }
      reading_ = false;
      seen_.closed_by_client = ec == websocket::error::closed;
    }
    seen_.done = true;
  }

  // Declared first and so destroyed last: acceptor_ and ws_ depend on it.
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  // Empty until a client has connected, since the stream takes over the accepted socket.
  std::optional<websocket::stream<tcp::socket>> ws_;
  bool reading_ = false;
  std::thread thread_;
  Seen seen_;
};

// A multimap keeps repeated keys, so a parameter sent twice would break the comparison, while the
// order in the URL does not matter. "?a=1&b" gives a with "1" and b with an empty value. Percent
// escapes are not decoded.
std::multimap<std::string, std::string> query_of(const std::string& target) {
  std::multimap<std::string, std::string> q;
  const auto mark = target.find('?');
  if (mark == std::string::npos) return q;
  std::string rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    q.emplace(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
    rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
  }
  return q;
}

// Reads the captured standard error anew every 20 ms until the text appears, and gives false at
// the deadline.
bool wait_for_err(const Process& p, const std::string& text, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (p.err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string resume_line(std::int64_t t) {
  const auto s = std::to_string(t);
  return "brinewick-tail: last time_us " + s + " (resume with --cursor " + s + ")\n";
}

// One run with the options message, stopped by a signal once live, then a
// second run that resumes from the file the first one wrote.
TEST(TailProgram, SendsItsOptionsAndResumesFromTheCursorFile) {
  TempDir dir;
  const std::string cursor_file = dir.file("tail.cursor");
  const std::string options = R"({"wantedDids":["did:plc:abc"],"maxMessageSizeBytes":5000})";
  const std::int64_t old = 1'700'000'000'000'000;

  std::int64_t saved = 0;
  {
    OneSubscriberServer server({old + 1, old + 2, old + 3}, /*then_close=*/false, /*wait_for_message=*/true);
    Process p(kTail, {"--url", server.url(), "--cursor", std::to_string(old), "--hello", "--options", options,
                      "--max-message-size", "1000", "--cursor-file", cursor_file});
    ASSERT_TRUE(wait_for_err(p, "brinewick-tail: live\n")) << p.err();
    ASSERT_TRUE(p.wait_until_catching(SIGINT));
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(10s), 0) << p.err();
    const auto& seen = server.join();
    EXPECT_TRUE(seen.done);
    EXPECT_TRUE(seen.closed_by_client);

    EXPECT_EQ(query_of(seen.target), (std::multimap<std::string, std::string>{
                                         {"cursor", std::to_string(old)},
                                         {"requireHello", "true"},
                                         {"maxMessageSizeBytes", "1000"},
                                     }))
        << seen.target;
    EXPECT_EQ(seen.messages, std::vector<std::string>{R"({"type":"options_update","payload":)" + options + "}"});

    // The file holds the time_us the closing line names, one of the events
    // sent after the old ones.
    const std::string file = read_file(cursor_file);
    ASSERT_FALSE(file.empty());
    saved = std::stoll(file);
    EXPECT_EQ(file, std::to_string(saved) + "\n");
    ASSERT_GT(seen.sent.size(), 3u);
    EXPECT_NE(std::find(seen.sent.begin() + 3, seen.sent.end(), saved), seen.sent.end()) << saved;
    const std::string err = p.err();
    EXPECT_NE(err.find(resume_line(saved)), std::string::npos) << err;
    // A server that did all it was asked: nothing to say about it.
    EXPECT_EQ(err.find("the server sent"), std::string::npos) << err;
    EXPECT_EQ(err.find("hello"), std::string::npos) << err;
  }
  {
    // The server closes after two events; the program ends by itself.
    OneSubscriberServer server({old + 500, old + 600}, /*then_close=*/true, /*wait_for_message=*/false);
    Process p(kTail, {"--url", server.url(), "--cursor-file", cursor_file});
    EXPECT_EQ(p.wait(10s), 0) << p.err();
    const auto& seen = server.join();
    EXPECT_TRUE(seen.done);
    EXPECT_EQ(query_of(seen.target), (std::multimap<std::string, std::string>{{"cursor", std::to_string(saved)}}))
        << seen.target;
    EXPECT_TRUE(seen.messages.empty());
    EXPECT_EQ(p.out(), event(old + 500) + "\n" + event(old + 600) + "\n");
    const std::string err = p.err();
    EXPECT_NE(err.find("brinewick-tail: closed by the server: 1000\n"), std::string::npos) << err;
    EXPECT_NE(err.find(resume_line(old + 600)), std::string::npos) << err;
    // Far behind, but over before a plain line is due.
    EXPECT_EQ(err.find("live"), std::string::npos) << err;
    EXPECT_EQ(read_file(cursor_file), std::to_string(old + 600) + "\n");
  }
}

// A given --cursor (here one that looks like an option) wins over the file;
// without events the file is left alone.
TEST(TailProgram, CursorOptionWinsAndNoEventsLeavesTheFile) {
  TempDir dir;
  dir.write("tail.cursor", "1700000000000000\n");
  OneSubscriberServer server({}, /*then_close=*/true, /*wait_for_message=*/false);
  // The program takes its own "now" somewhere between the two readings, so its cursor has to lie
  // between both, less 5 times 60 seconds.
  const std::int64_t before = now_us();
  Process p(kTail, {"--url", server.url(), "--cursor", "-5m", "--cursor-file", dir.file("tail.cursor")});
  EXPECT_EQ(p.wait(10s), 0) << p.err();
  const std::int64_t after = now_us();
  const auto query = query_of(server.join().target);
  ASSERT_EQ(query.size(), 1u) << p.err();
  ASSERT_EQ(query.begin()->first, "cursor");
  const std::int64_t cursor = std::stoll(query.begin()->second);
  EXPECT_GE(cursor, before - 300 * kSecond);
  EXPECT_LE(cursor, after - 300 * kSecond);
  // With no event received there is no time to resume from, so there is neither a closing line nor
  // a write to the file.
  EXPECT_EQ(p.err().find("last time_us"), std::string::npos) << p.err();
  EXPECT_EQ(read_file(dir.file("tail.cursor")), "1700000000000000\n");
}

TEST(TailProgram, RefusesBadCommandLinesWithStatus2) {
  TempDir dir;
  dir.write("notes.txt", "not a cursor\n");
  struct Case {
    std::vector<std::string> args;
    std::string err_has;
  };
  // Each text has to point at the option at fault. 18446744073709551616 is 2 to the power of 64,
  // one more than 64 bits hold, and a million days reach far past 1970.
  const std::vector<Case> cases = {
      {{"--cursor", "5m"}, "bad --cursor 5m"},
      {{"--cursor", "-1h30m"}, "-30s, -5m, -2h or -1d"},
      {{"--cursor", "-1000000d"}, "before 1970"},
      {{"--cursor", ""}, "bad --cursor"},
      {{"--hello"}, "--options"},
      {{"--options", "[\"app.bsky.feed.post\"]"}, "JSON object"},
      {{"--options", "wantedDids=did:plc:abc"}, "JSON object"},
      {{"--max-message-size", "-1"}, "--max-message-size"},
      {{"--max-message-size", "18446744073709551616"}, "--max-message-size"},  // past 64 bits
      {{"--cursor-file", dir.file("notes.txt")}, "does not hold a time_us"},
      {{"--cursor-file", dir.path()}, "bad --cursor-file"},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    // Port 1 refuses at once, should a bad line get as far as connecting.
    std::vector<std::string> args = {"--url", "ws://127.0.0.1:1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process p(kTail, args);
    // A timeout gives nullopt, which is unequal to 2, so a program that hangs fails here as well.
    EXPECT_EQ(p.wait(10s), 2);
    EXPECT_NE(p.err().find(c.err_has), std::string::npos) << p.err();
  }
  // A refused cursor file has to keep its content, since the user may have named the wrong file.
  EXPECT_EQ(read_file(dir.file("notes.txt")), "not a cursor\n");
}

// The server's Close frame is what the program reports, even when the server
// ends the connection without waiting for the answer; the socket's error
// only when no Close frame came.
TEST(TailProgram, SaysHowTheServerEndedTheSubscription) {
  struct Case {
    const char* name;
    std::uint16_t code;  // 0: no Close frame
    std::string reason;
    int status;
    std::string err_has;
  };
  const std::vector<Case> cases = {
      {"policy, with a reason", 1008, "wantedCollections: a * only at the end", 1,
       "brinewick-tail: closed by the server: 1008 wantedCollections: a * only at the end\n"},
      {"going away, no reason", 1001, "", 1, "brinewick-tail: closed by the server: 1001\n"},
      {"no Close frame", 0, "", 1, "brinewick-tail: connection lost: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneSubscriberServer server({kNow, kNow + 1}, /*then_close=*/false, /*wait_for_message=*/false,
                               {.live_events = false, .close_and_go = std::make_pair(c.code, c.reason)});
    Process p(kTail, {"--url", server.url()});
    EXPECT_EQ(p.wait(10s), c.status) << p.err();
    const std::string err = p.err();
    EXPECT_NE(err.find(c.err_has), std::string::npos) << err;
    if (c.code != 0) {
      EXPECT_EQ(err.find("connection lost"), std::string::npos) << err;
    }
    EXPECT_EQ(p.out(), event(kNow) + "\n" + event(kNow + 1) + "\n");
  }
}

// Old events, then a stream with nothing more: live once, by the clock,
// before the first plain catching-up line would be due (5 s).
TEST(TailProgram, QuietStreamGoesLiveOnce) {
  const std::int64_t old = now_us() - 53 * kSecond;
  OneSubscriberServer server({old, old + 1, old + 2}, /*then_close=*/false, /*wait_for_message=*/false,
                             {.live_events = false, .close_and_go = std::nullopt});
  Process p(kTail, {"--url", server.url(), "--cursor", "-10m", "--duration", "6"});
  EXPECT_EQ(p.wait(15s), 0) << p.err();
  const std::string err = p.err();
  EXPECT_EQ(hostile::count_of(err, "brinewick-tail: live\n"), 1u) << err;
  EXPECT_EQ(hostile::count_of(err, "catching up"), 0u) << err;
  EXPECT_TRUE(server.join().closed_by_client);
}

// A fake server that ignores everything but the cursor's history: a collection
// prefix that lets other events through is named.
TEST(TailProgram, SaysWhenACollectionPrefixLetsOtherEventsThrough) {
  OneSubscriberServer server({kNow}, /*then_close=*/true, /*wait_for_message=*/false);
  Process p(kTail, {"--url", server.url(), "--collection", "app.bsky.feed.*", "--collection", "app.bsky.graph.follow"});
  EXPECT_EQ(p.wait(10s), 0) << p.err();
  const std::string err = p.err();
  EXPECT_EQ(hostile::count_of(err, "brinewick-tail: the server sent an identity event, outside the collection prefix "
                          "app.bsky.feed.*: it may not take collection prefixes\n"),
            1u)
      << err;
}

// A WebSocket server for a tail with --reconnect: it answers connections
// one after another as its script says, records the target of each request,
// and once the script is done accepts no more (connections are refused).
// Everything ends within 20 s.
class ScriptedServer {
 public:
  struct Answer {
    unsigned refuse = 0;  // an HTTP status other than 101, with the body
    std::string body;
    std::vector<std::int64_t> events;  // after the upgrade
    std::uint16_t close = 0;           // then a Close frame with this code; 0: open until the client closes
  };
  static Answer upgrade(std::vector<std::int64_t> events, std::uint16_t close) {
    return {0, "", std::move(events), close};
  }
  static Answer refusal(unsigned status, std::string body) { return {status, std::move(body), {}, 0}; }

  explicit ScriptedServer(std::vector<Answer> script)
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)), port_(acceptor_.local_endpoint().port()) {
    // Kept out of the tail, which is forked from here: the port is to be
    // closed once the script is done.
    ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
    net::co_spawn(ioc_, serve(std::move(script)), net::detached);
    thread_ = std::thread([this] { ioc_.run_for(std::chrono::seconds(20)); });
  }
  ~ScriptedServer() { join(); }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  bool done() const { return done_; }
  const std::vector<std::string>& join() {
    if (thread_.joinable()) thread_.join();
    return targets_;
  }

 private:
  net::awaitable<void> serve(std::vector<Answer> script) {
    for (const auto& a : script) {
      tcp::socket socket = co_await acceptor_.async_accept(net::use_awaitable);
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      co_await http::async_read(socket, buf, req, net::use_awaitable);
      targets_.emplace_back(req.target());
      if (a.refuse != 0) {
        http::response<http::string_body> res{static_cast<http::status>(a.refuse), 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = a.body + "\n";
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(socket, res, net::use_awaitable);
        socket.shutdown(tcp::socket::shutdown_send);
        continue;
      }
      websocket::stream<tcp::socket> ws(std::move(socket));
      co_await ws.async_accept(req, net::use_awaitable);
      ws.text(true);
      for (const std::int64_t t : a.events) co_await ws.async_write(net::buffer(event(t)), net::use_awaitable);
      beast::error_code ec;
      if (a.close != 0) {
        co_await ws.async_close(static_cast<websocket::close_code>(a.close), net::redirect_error(net::use_awaitable, ec));
      } else {
        beast::flat_buffer in;
        for (int i = 0; i < 100 && !ec; ++i) co_await ws.async_read(in, net::redirect_error(net::use_awaitable, ec));
      }
    }
    acceptor_.close();
    done_ = true;
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::thread thread_;
  std::vector<std::string> targets_;
  std::atomic<bool> done_{false};
};

// --reconnect takes up a subscription that was open, with cursor= the last
// time_us, as long as the answers may pass with time (a 5xx); a 4xx, a
// first connection that fails, or the user's stop while it is away end it
// with status 1 and one line on what it could not recover from.
TEST(TailProgram, ReconnectsAfterDropsThatMayPass) {
  using S = ScriptedServer;
  const std::string query = "/subscribe?wantedDids=did%3Aplc%3Aabc";
  const std::string resumed = query + "&cursor=" + std::to_string(kNow + 1);
  struct Case {
    const char* name;
    std::vector<ScriptedServer::Answer> script;
    bool stop_once_done;  // SIGINT a while after the script's end
    std::vector<std::string> targets;
    std::vector<std::string> says;  // each exactly once
    std::size_t events;
  };
  const std::vector<Case> cases = {
      {"a 5xx is tried again, a 4xx ends it",
       {S::upgrade({kNow, kNow + 1}, 1001), S::refusal(503, "at subscriber capacity"),
        S::refusal(400, "wantedCollections: bad")},
       false,
       {query, resumed, resumed},
       {"\nrefused: HTTP 400: wantedCollections: bad\n",
        "brinewick-tail: not reconnected after closed by the server: 1001 (2 attempts in ",
        " s; the last: refused: HTTP 503: at subscriber capacity)\n"},
       2},
      {"stopped while the server is away",
       {S::upgrade({kNow, kNow + 1}, 1000)},
       true,
       {query},
       {"brinewick-tail: not reconnected after closed by the server: 1000 (",
        "; the last: cannot subscribe to 127.0.0.1:"},
       2},
      {"a first connection that fails is not tried again",
       {S::refusal(503, "at subscriber capacity")},
       false,
       {query},
       {"refused: HTTP 503: at subscriber capacity\n"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    Process p(kTail, {"--url", server.url(), "--reconnect", "--did", "did:plc:abc"});
    if (c.stop_once_done) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!server.done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(1s);  // an attempt or two against the closed port
      ASSERT_TRUE(p.wait_until_catching(SIGINT));
      p.signal(SIGINT);
    }
    EXPECT_EQ(p.wait(10s), 1) << p.err();
    EXPECT_EQ(server.join(), c.targets);
    const std::string err = p.err();
    for (const auto& text : c.says) EXPECT_EQ(hostile::count_of(err, text), 1u) << text << "\n" << err;
    EXPECT_EQ(err.find("reconnected to"), std::string::npos) << err;
    EXPECT_EQ(hostile::count_of(p.out(), "\n"), c.events);
  }
}

// One run of the program for 4 s against the server itself.
struct ServerCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> says;  // each exactly once
  std::vector<std::string> never;
};

std::unique_ptr<Process> start_tail(hostile::Server& server, std::vector<std::string> extra) {
  std::vector<std::string> args = {"--url", "ws://127.0.0.1:" + std::to_string(server.ws_port()), "--duration", "4"};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<Process>(kTail, args);
}

// Starts every case at once, feeds the server 50 events a second while they
// run, and checks each one's standard error.
void run_against(hostile::Server& server, const std::vector<ServerCase>& cases) {
  std::vector<std::unique_ptr<Process>> runs;
  for (const auto& c : cases) runs.push_back(start_tail(server, c.args));
  hostile::PacedFeed feed(server.translator(), 50, 300);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    Process& p = *runs[i];
    EXPECT_EQ(p.wait(15s), 0) << p.err();
    const std::string err = p.err();
    EXPECT_NE(p.out(), "") << err;
    for (const auto& text : c.says) EXPECT_EQ(hostile::count_of(err, text), 1u) << text << "\n" << err;
    for (const auto& text : c.never) EXPECT_EQ(err.find(text), std::string::npos) << text << "\n" << err;
  }
}

// The server itself with its extensions off: a cursor, an options message, a
// hello and a size limit are accepted and do nothing, and the program says
// so, once each; what the server does do draws no remark. All the runs share
// one server and one feed.
TEST(TailProgram, SaysWhatAServerWithoutExtensionsIgnored) {
  hostile::Server server{hostile::ServerSettings{}};
  ASSERT_TRUE(server.ready()) << server.err();
  using Case = ServerCase;
  const std::string sent_no_events = "brinewick-tail: the server sent no events from before ";
  const std::string no_history = "after the cursor): it may keep no history that far back, or none at all\n";
  const std::string before_hello =
      "brinewick-tail: events came before the hello (the --options message) was sent: the server ignores "
      "requireHello; it may not take options by message\n";
  const std::vector<Case> cases = {
      {"cursor", {"--cursor", "-10m"}, {sent_no_events, no_history, "brinewick-tail: live\n"}, {"catching up"}},
      {"hello and options",
       {"--hello", "--options", R"({"wantedCollections":["app.bsky.feed.like"]})"},
       {before_hello, "brinewick-tail: the server sent a commit of app.bsky.feed.post, which the --options message "
                      "leaves out: it may not take options by message\n"},
       {}},
      {"options without hello",
       {"--options", R"({"wantedDids":["did:plc:other"]})"},
       {"brinewick-tail: the server sent an event of did:plc:hostile, which the --options message leaves out"},
       {"hello"}},
      {"size limit",
       {"--max-message-size", "10"},
       {"which --max-message-size leaves out: it ignores that option\n"},
       {}},
      {"filter it does apply",
       {"--collection", "app.bsky.feed.post", "--did", "did:plc:hostile", "--cursor", "-1s"},
       {},
       {"the server sent", "events came", "catching up"}},
  };
  // With --quiet nothing but the summary, though as much is ignored.
  auto quiet = start_tail(server, {"--quiet", "--cursor", "-10m", "--max-message-size", "10"});
  run_against(server, cases);
  EXPECT_EQ(quiet->wait(15s), 0) << quiet->err();
  EXPECT_EQ(quiet->out(), "");
  const std::string err = quiet->err();
  std::size_t lines = 0;
  for (std::size_t at = 0; at < err.size(); ++lines) {
    const auto end = err.find('\n', at);
    const std::string line = err.substr(at, end - at);
    EXPECT_TRUE(line.starts_with("brinewick-tail: received ") || line.starts_with("brinewick-tail: last time_us "))
        << line;
    at = end == std::string::npos ? err.size() : end + 1;
  }
  EXPECT_EQ(lines, 2u) << err;
}

// A prefix that a server without the extensions takes as an exact name
// brings nothing at all: after ten quiet seconds the program says what that
// may mean.
TEST(TailProgram, SaysWhenAPrefixBringsNothing) {
  hostile::Server server{hostile::ServerSettings{}};
  ASSERT_TRUE(server.ready()) << server.err();
  Process tail(kTail, {"--url", "ws://127.0.0.1:" + std::to_string(server.ws_port()), "--duration", "11",
                       "--collection", "app.bsky.feed.*"});
  hostile::PacedFeed feed(server.translator(), 50, 600);
  EXPECT_EQ(tail.wait(20s), 0) << tail.err();
  EXPECT_EQ(hostile::count_of(tail.err(), "brinewick-tail: no event in 10 s for the collection prefix "
                                          "app.bsky.feed.*: a server that does not take collection prefixes reads "
                                          "it as an exact collection name, which nothing matches\n"),
            1u)
      << tail.err();
}

// The same requests to a server that takes them: no remark at all.
TEST(TailProgram, SaysNothingOfAServerThatDoesWhatItIsAsked) {
  TempDir store;
  hostile::ServerSettings settings;
  settings.extensions = "history = true\nlive_options = true\nhistory_path = \"" + store.file("history") + "\"\n";
  hostile::Server server{settings};
  ASSERT_TRUE(server.ready()) << server.err();
  const std::vector<std::string> remarks = {"the server sent", "events came", "closed by the server"};
  const std::vector<ServerCase> cases = {
      {"hello and a prefix by message",
       {"--hello", "--options", R"({"wantedCollections":["app.bsky.feed.*"]})"},
       {},
       remarks},
      {"options by message", {"--options", R"({"wantedDids":["did:plc:hostile"],"maxMessageSizeBytes":100000})"}, {},
       remarks},
      {"a prefix in the query", {"--collection", "app.bsky.feed.*"}, {}, remarks},
      {"a size limit", {"--max-message-size", "100000"}, {}, remarks},
      {"a recent cursor", {"--cursor", "-1s"}, {"brinewick-tail: live\n"}, remarks},
  };
  run_against(server, cases);
}

}  // namespace

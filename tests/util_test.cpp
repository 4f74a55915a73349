// The shared helpers under src/core/util.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/json_escape.h"
#include "core/util/quote.h"
#include "core/util/token_bucket.h"
#include "core/util/utf8.h"

namespace {

namespace util = brinewick::util;
constexpr std::size_t npos = std::string_view::npos;

// Two different positions are expected per text: where the first bad sequence starts, and how many
// bytes a piecewise check needs to be sure. For E0 9F BF these are 0 and 2, because E0 alone could
// still begin a valid character.
struct Utf8Case {
  const char* name;
  std::string text;
  std::size_t first_invalid;  // npos: valid
  std::size_t refused_after;  // bytes after which a piecewise check must refuse; 0: never
};

// The valid rows sit at the edges of each encoded length and on both sides of the surrogates, the
// invalid ones just past those edges. Texts cut at the end have a first_invalid but a
// refused_after of 0, since more bytes could still complete them. The texts are built from plain
// literals, so a row cannot contain a NUL byte.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", npos, 0},
    {"ascii longer than a word", "0123456789abcdefghij", npos, 0},
    {"U+0080", "\xC2\x80", npos, 0},
    {"U+07FF", "\xDF\xBF", npos, 0},
    {"U+0800", "\xE0\xA0\x80", npos, 0},
    {"U+D7FF", "\xED\x9F\xBF", npos, 0},
    {"U+E000", "\xEE\x80\x80", npos, 0},
    {"U+FFFF", "\xEF\xBF\xBF", npos, 0},
    {"U+10000", "\xF0\x90\x80\x80", npos, 0},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", npos, 0},
    {"mixed after a long ascii run", "abcdefghij\xC3\xA9klmnopqr\xE2\x82\xAC" "s\xF0\x9F\x98\x80", npos, 0},
    {"lone continuation byte", "ab\x80", 2, 3},
    {"overlong NUL", "\xC0\x80", 0, 1},
    {"overlong two-byte", "\xC1\xBF", 0, 1},
    {"overlong three-byte", "\xE0\x9F\xBF", 0, 2},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0, 2},
    {"high surrogate", "\xED\xA0\x80", 0, 2},
    {"low surrogate", "x\xED\xBF\xBF", 1, 3},
    {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 2},
    {"lead byte F5", "\xF5\x80\x80\x80", 0, 1},
    {"byte FF after a long ascii run", "0123456789abcdefg\xFF", 17, 18},
    {"two-byte lead before ascii", "\xC3(", 0, 2},
    {"three-byte, bad last byte", "\xE2\x82(", 0, 3},
    {"four-byte, bad third byte", "\xF0\x9F(\x80", 0, 3},
    {"cut two-byte at the end", "ab\xC3", 2, 0},
    {"cut three-byte at the end", "\xE2\x82", 0, 0},
    {"cut four-byte at the end", "0123456789\xF0\x9F\x98", 10, 0},
    {"bad after valid", "\xC3\xA9\xE2\x82\xAC\xC3", 5, 0},
};

// Feeds the text in pieces split at the given offsets; false as soon as a
// piece is refused.
bool write_split(util::Utf8Validator& v, std::string_view s, std::size_t a, std::size_t b) {
  // Needs a <= b <= s.size(). Equal offsets give empty pieces, which must be accepted too, and &&
  // stops writing after the first refusal.
  return v.write(s.substr(0, a)) && v.write(s.substr(a, b - a)) && v.write(s.substr(b));
}

TEST(Utf8, WholeBufferChecks) {
  for (const auto& c : kUtf8Cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::first_invalid_utf8(c.text), c.first_invalid);
    EXPECT_EQ(util::valid_utf8(c.text), c.first_invalid == npos);
  }
}

TEST(Utf8, PiecewiseAgreesWithWholeBufferAtEverySplit) {
  for (const auto& c : kUtf8Cases) {
    SCOPED_TRACE(c.name);
    const std::string_view s = c.text;
    const bool valid = c.first_invalid == npos;
    for (std::size_t a = 0; a <= s.size(); ++a) {
      // A text of n bytes is split in (n + 1)(n + 2) / 2 ways: 10 for a three-byte character.
      for (std::size_t b = a; b <= s.size(); ++b) {
        SCOPED_TRACE(testing::Message() << "split at " << a << " and " << b);
        util::Utf8Validator v;
        const bool written = write_split(v, s, a, b);
        // write() cannot know that no more bytes follow, so a cut text such as "ab\xC3" passes
        // every write and only finish() reports it.
        EXPECT_EQ(written && v.finish(), valid);
        // Without a refused byte the pieces are all taken; a refusal shows up
        // no later than the piece that holds the refused byte.
        EXPECT_EQ(written, c.refused_after == 0);
      }
    }
  }
}

TEST(Utf8, PiecewiseRefusesAtTheFirstImpossibleByte) {
  for (const auto& c : kUtf8Cases) {
    SCOPED_TRACE(c.name);
    util::Utf8Validator v;
    std::size_t refused = 0;
    // refused counts bytes from 1, which leaves 0 for "never": in "ab\x80" the byte at index 2 is
    // refused and gives 3.
    for (std::size_t i = 0; i < c.text.size() && refused == 0; ++i)
      if (!v.write(std::string_view(c.text).substr(i, 1))) refused = i + 1;
    EXPECT_EQ(refused, c.refused_after);
  }
}

TEST(Utf8, EveryCutOfAValidTextIsAnOpenSequence) {
  for (const auto& c : kUtf8Cases) {
    if (c.first_invalid != npos) continue;
    SCOPED_TRACE(c.name);
    for (std::size_t k = 0; k <= c.text.size(); ++k) {
      const std::string_view prefix = std::string_view(c.text).substr(0, k);
      // Take U+0800, E0 A0 80, cut at k = 2: the open sequence starts at 0, its length is 0 in the
      // prefix and 3 in the whole text, and 0 + 3 lies beyond the cut.
      const std::size_t bad = util::first_invalid_utf8(prefix);
      util::Utf8Validator v;
      EXPECT_TRUE(v.write(prefix)) << k;
      EXPECT_EQ(v.finish(), bad == npos) << k;
      if (bad == npos) continue;
      // Only the last sequence can be open, and it is cut, not ill-formed.
      EXPECT_EQ(util::utf8_sequence_length(prefix, bad), 0U) << k;
      EXPECT_GT(util::utf8_sequence_length(c.text, bad), 0U) << k;
      EXPECT_GT(bad + util::utf8_sequence_length(c.text, bad), k) << k;
    }
  }
}

TEST(Utf8, ValidatorStartsOverAfterReset) {
  util::Utf8Validator v;
  EXPECT_FALSE(v.write(std::string_view("\xC0\x80")));
  EXPECT_FALSE(v.finish());
  EXPECT_FALSE(v.write(std::string_view("a")));  // stays refused until reset
  v.reset();
  EXPECT_TRUE(v.write(std::string_view("\xE2\x82")));
  EXPECT_FALSE(v.finish());
  // An open sequence has to be dropped as well: otherwise "o" would arrive where a continuation
  // byte is due and be refused.
  v.reset();
  EXPECT_TRUE(v.write(std::string_view("ok")));
  EXPECT_TRUE(v.finish());
}

// The JSON string writers differ only in which controls get a letter escape
// and in what they do with bytes that are not UTF-8.
struct JsonEscapeCase {
  const char* name;
  std::string raw;
  std::string all;             // \b \t \n \f \r by letter (event JSON, logs, translator)
  std::string tabs_and_lines;  // \t \n \r by letter (bench reports)
  std::string none;            // no letter escapes (attack summaries)
  std::string lossy;           // bad bytes as \ufffd; "" when it equals `all`
};

const JsonEscapeCase kJsonEscapeCases[] = {
    {"empty", "", R"("")", R"("")", R"("")", ""},
    {"quote and backslash past a vector's width", R"(0123456789abcdef "q" C:\d /)",
     R"("0123456789abcdef \"q\" C:\\d /")", R"("0123456789abcdef \"q\" C:\\d /")",
     R"("0123456789abcdef \"q\" C:\\d /")", ""},
    {"letter controls", "\b\t\n\f\r", R"("\b\t\n\f\r")", R"("\u0008\t\n\u000c\r")",
     R"("\u0008\u0009\u000a\u000c\u000d")", ""},
    {"other controls and DEL", std::string("\0\x01\x1b\x1f\x7f", 5), "\"\\u0000\\u0001\\u001b\\u001f\x7f\"",
     "\"\\u0000\\u0001\\u001b\\u001f\x7f\"", "\"\\u0000\\u0001\\u001b\\u001f\x7f\"", ""},
    {"control after UTF-8 in a long text", "\xC3\xA9t\xC3\xA9 \xE2\x80\xA8 0123456789\x01",
     "\"\xC3\xA9t\xC3\xA9 \xE2\x80\xA8 0123456789\\u0001\"", "\"\xC3\xA9t\xC3\xA9 \xE2\x80\xA8 0123456789\\u0001\"",
     "\"\xC3\xA9t\xC3\xA9 \xE2\x80\xA8 0123456789\\u0001\"", ""},
    {"four-byte UTF-8", "\xF0\x9F\x90\x9F", "\"\xF0\x9F\x90\x9F\"", "\"\xF0\x9F\x90\x9F\"", "\"\xF0\x9F\x90\x9F\"",
     ""},
    {"bad byte and a cut sequence", "bad\xFF\n\xC3", "\"bad\xFF\\n\xC3\"", "\"bad\xFF\\n\xC3\"", "\"bad\xFF\\u000a\xC3\"",
     R"("bad\ufffd\n\ufffd")"},
    {"encoded surrogate", "\xED\xA0\x80", "\"\xED\xA0\x80\"", "\"\xED\xA0\x80\"", "\"\xED\xA0\x80\"",
     R"("\ufffd\ufffd\ufffd")"},
};

TEST(JsonEscape, EachWriterEscapesAsItsReadersExpect) {
  for (const auto& c : kJsonEscapeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::json_string(c.raw), c.all);
    EXPECT_EQ(util::json_string<util::JsonLetters::kTabsAndLines>(c.raw), c.tabs_and_lines);
    EXPECT_EQ(util::json_string<util::JsonLetters::kNone>(c.raw), c.none);
    std::string lossy = "x";
    util::append_json_string_lossy(lossy, c.raw);
    EXPECT_EQ(lossy, "x" + (c.lossy.empty() ? c.all : c.lossy));
    std::string checked = "x";
    const bool valid = c.lossy.empty();
    EXPECT_EQ(util::append_json_string_if_utf8(checked, c.raw), valid);
    EXPECT_EQ(checked, valid ? "x" + c.all : "x");
  }
}

TEST(Utf8, LossyReplacesEachBadByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"ok\xE2\x82", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut by the end: each byte on its own
  };
  for (const auto& [raw, want] : cases) {
    std::string out;
    util::append_utf8_lossy(out, raw);
    EXPECT_EQ(out, want) << raw;
    EXPECT_TRUE(util::valid_utf8(out));
  }
}

TEST(DebugQuoted, ControlsStayOnOneLine) {
  struct Case {
    std::string raw;
    std::string backslash_zero;
    std::string braced;
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {R"(say "hi" C:\d)", R"("say \"hi\" C:\\d")", R"("say \"hi\" C:\\d")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")", R"("a\nb\tc\rd")"},
      {std::string("\0\x01\x1b\x7f\b", 5), R"("\0\u{1}\u{1b}\u{7f}\u{8}")", R"("\u{0}\u{1}\u{1b}\u{7f}\u{8}")"},
      {"caf\xC3\xA9 \xFF", "\"caf\xC3\xA9 \xFF\"", "\"caf\xC3\xA9 \xFF\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::debug_quoted(c.raw), c.backslash_zero);
    std::string braced;
    util::append_debug_quoted(braced, c.raw, util::QuotedNul::kBraced);
    EXPECT_EQ(braced, c.braced);
  }
}

// Token bucket: each step is a try_take at a time after the start; times are
// exact binary fractions of a second so that token counts are exact.
struct BucketStep {
  double at;                // seconds after the start
  std::uint64_t max;        // events asked for
  std::uint64_t granted;    // events let out
  double next_batch;        // seconds_to_next_batch() afterwards
};

struct BucketCase {
  const char* name;
  // Tokens per second; 0 turns pacing off, and each request is then granted in full.
  double rate;
  std::vector<BucketStep> steps;
};

// In the first row one token is there at time 0, but a batch needs two, so nothing is granted and
// the other is 1/2000 s = 0.0005 s away. By 0.125 s 250 tokens would have arrived, but only 100
// are kept: 30 go out, then the other 70, and the next two take 0.001 s. At 1/s the bucket holds a
// single token, so asking for 5 after seven idle seconds still gives 1.
const BucketCase kBucketCases[] = {
    {"starts with one token; a batch is two at 2000/s",
     2000,
     {{0, UINT64_MAX, 0, 0.0005}, {0.125, 30, 30, 0}, {0.125, UINT64_MAX, 70, 0.001}, {0.125, UINT64_MAX, 0, 0.001}}},
    {"refill stops at 50 ms worth", 2000, {{0.5, UINT64_MAX, 100, 0.001}, {1, UINT64_MAX, 100, 0.001}}},
    {"slow rate lets single events out", 1,
     {{0, UINT64_MAX, 1, 1}, {0.5, UINT64_MAX, 0, 0.5}, {1, UINT64_MAX, 1, 1}, {8, 5, 1, 1}}},
    {"no rate does not pace", 0, {{0, 5, 5, 0}, {0, 5, 5, 0}, {0, UINT64_MAX, UINT64_MAX, 0}}},
};

TEST(TokenBucket, GrantsFromTheTokensThatArrived) {
  using Clock = brinewick::util::TokenBucket::Clock;
  // Time comes from the table alone, so a slow machine cannot change the counts.
  const Clock::time_point start{};
  for (const auto& c : kBucketCases) {
    SCOPED_TRACE(c.name);
    util::TokenBucket bucket(c.rate, start);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(testing::Message() << "at " << step.at << " s");
      const auto at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step.at));
      EXPECT_EQ(bucket.try_take(step.max, at), step.granted);
      // Read after the take: the wait depends on the tokens that are left.
      EXPECT_DOUBLE_EQ(bucket.seconds_to_next_batch(), step.next_batch);
    }
  }
}

TEST(TokenBucket, RestartGivesOneTokenBack) {
  using Clock = brinewick::util::TokenBucket::Clock;
  const Clock::time_point start{};
  util::TokenBucket bucket(1, start);
  EXPECT_EQ(bucket.try_take(10, start), 1U);
  EXPECT_EQ(bucket.try_take(10, start), 0U);
  // No time has passed since the bucket ran empty, so the next token can only come from the
  // restart.
  bucket.restart(start);
  EXPECT_EQ(bucket.try_take(10, start), 1U);
}

// As a limit: a full burst at first, then the rate, never more than the
// burst however long it rested; a refused spend takes nothing.
TEST(TokenBucket, LimitSpendsTheBurstThenTheRate) {
  using Clock = brinewick::util::TokenBucket::Clock;
  const Clock::time_point start{};
  struct Step {
    double at;
    double n;
    bool allowed;
  };
  const std::vector<Step> steps = {
      {0, 10, true},     // the burst
      {0, 1, false},     // spent
      {0.5, 6, false},   // 5 arrived: too few, and nothing is taken
      {0.5, 5, true},
      {100, 11, false},  // a long rest refills up to the burst only
      {100, 10, true},
  };
  util::TokenBucket bucket(10, 10, start);
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::Message() << step.n << " at " << step.at << " s");
    const auto at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step.at));
    EXPECT_EQ(bucket.try_spend(step.n, at), step.allowed);
  }
  util::TokenBucket unlimited(0, 0, start);
  EXPECT_TRUE(unlimited.try_spend(1e12, start));
}

TEST(TokenBucket, TakeReturnsAtOnceWhenItNeedNotWait) {
  util::TokenBucket unpaced(0);
  EXPECT_EQ(unpaced.take(7, [] { return false; }, 0.1), 7U);
  util::TokenBucket slow(0.001);  // the next token is a thousand seconds away
  // The bucket starts with one token, so the call gets that one at once instead of waiting for all
  // 7.
  EXPECT_EQ(slow.take(7, [] { return false; }, 0.1), 1U);
  // Only the stop callback ends this wait early; 0 tells the caller that nothing was granted.
  EXPECT_EQ(slow.take(7, [] { return true; }, 0.1), 0U);  // empty and told to stop
  EXPECT_EQ(slow.take(0, [] { return false; }, 0.1), 0U);
}

}  // namespace

// The synthetic event source: determinism, well-formed events in the
// translator's input form, and a mix close to the intended one.
#include "synthetic/synthetic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using brinewick::synth::Generator;

// A small strict JSON reader, enough to check the generator's output without
// leaning on the server's decoder. Objects keep their members in input order.
struct Json {
  // Null is the default, so the reader only has to match the word "null" and sets no type for it.
  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  bool b = false;
  std::string text;  // String: decoded value; Number: the literal
  std::vector<Json> items;
  // A vector of pairs keeps order and duplicates, which a map would lose; the tests compare the
  // order of keys.
  std::vector<std::pair<std::string, Json>> members;

  // Returns the first member with this key, or null, also when the value is not an object. The
  // pointer is good as long as this Json lives.
  const Json* get(std::string_view key) const {
    for (const auto& [k, v] : members)
      if (k == key) return &v;
    return nullptr;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& m : members) out.push_back(m.first);
    return out;
  }
};

// A recursive descent reader: i_ is the next unread byte, and the methods move it forward as they
// match. After a false result the value may be half filled, and document then drops it. The text
// must outlive the reader, but the Json it returns holds copies.
class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}

  // The single document in s, or nothing when s is not exactly one valid document.
  std::optional<Json> document() {
    Json v;
    if (!value(v, 0)) return std::nullopt;
    // White space may follow the value, but a second value, as in "{} {}", makes the whole text
    // invalid.
    skip_ws();
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // On a mismatch the position stays, so object and array can try a comma first and then the
  // closing bracket.
  bool lit(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool value(Json& v, int depth) {
    // Bounds the recursion. The outermost value has depth 0, so 200 levels below it are still
    // read.
    if (depth > 200) return false;
    skip_ws();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v.type = Json::Type::String;
      return string(v.text);
    }
    if (c == 't' || c == 'f') {
      v.type = Json::Type::Bool;
      v.b = c == 't';
      return lit(v.b ? "true" : "false");
    }
    if (c == 'n') return lit("null");
    // Whatever starts with no other known character is tried as a number, and fails there for lack
    // of digits.
    return number(v);
  }
  bool object(Json& v, int depth) {
    v.type = Json::Type::Object;
    ++i_;
    skip_ws();
    // The empty object is handled before the loop, because the loop demands a key. That is also
    // why "{"a":1,}" is refused: after the comma a quote has to follow.
    if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
    for (;;) {
      skip_ws();
      std::string key;
      if (i_ >= s_.size() || s_[i_] != '"' || !string(key)) return false;
      skip_ws();
      if (!lit(":")) return false;
      Json child;
      if (!value(child, depth + 1)) return false;
      v.members.emplace_back(std::move(key), std::move(child));
      skip_ws();
      if (lit(",")) continue;
      return lit("}");
    }
  }
  bool array(Json& v, int depth) {
    v.type = Json::Type::Array;
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
    for (;;) {
      Json child;
      if (!value(child, depth + 1)) return false;
      v.items.push_back(std::move(child));
      skip_ws();
      // After a comma another value has to follow, so "[1,]" fails when value meets the bracket.
      if (lit(",")) continue;
      return lit("]");
    }
  }
  // Expects i_ on the opening quote, which both callers have checked. The decoded text is appended
  // to out.
  bool string(std::string& out) {
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      // An escaped quote never gets here, since the escape branch consumes it along with its
      // backslash. UTF-8 is checked on the decoded text.
      if (c == '"') return valid_utf8(out);
      // JSON allows control characters in a string only in escaped form, so a raw newline is an
      // error.
      if (c < 0x20) return false;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (i_ + 4 > s_.size()) return false;
          unsigned cp = 0;
          for (int k = 0; k < 4; ++k) {
            const char h = s_[i_++];
            // Each hex digit adds four bits at the low end: "001f" goes through 0, 0, 1 and ends
            // at 0x1f, 31.
            cp <<= 4;
            if (h >= '0' && h <= '9') cp |= unsigned(h - '0');
            else if (h >= 'a' && h <= 'f') cp |= unsigned(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') cp |= unsigned(h - 'A' + 10);
            else return false;
          }
          if (cp >= 0x80) return false;  // the generator only escapes control characters
          out.push_back(static_cast<char>(cp));
          break;
        }
        default: return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }
  static bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      // The high bits of the lead byte give the length: 0xE3 >> 4 is 14, so three bytes. A
      // continuation byte in lead position matches no case and gives 0, which is refused.
      std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (n == 0 || i + n > s.size()) return false;
      for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
      i += n;
    }
    return true;
  }
  bool number(Json& v) {
    v.type = Json::Type::Number;
    const std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    const std::size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    // Refuses a lone minus sign and leading zeros such as "007", while "0" passes. For "1.5" the
    // reader stops at the point, and the caller fails on it.
    if (i_ == digits || (s_[digits] == '0' && i_ - digits > 1)) return false;
    v.text = std::string(s_.substr(start, i_ - start));
    return true;  // the generator writes integers only
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

std::optional<Json> parse(std::string_view s) { return JsonReader(s).document(); }

// In microseconds, the unit of time_us in the events.
constexpr std::int64_t kStart = 1'730'000'000'000'000;

// Events for times kStart, kStart+step, ...
std::vector<std::string> events(std::uint64_t seed, int n, std::int64_t step = 37) {
  Generator g(seed);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(g.next(kStart + i * step));
  return out;
}

// True for an empty string, so the callers check the length as well.
bool all_of(std::string_view s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string_view::npos;
}
// The characters stand in ASCII order, so comparing two strings of equal length compares the
// numbers they encode. kBase32 has the same characters in another order; tid_time needs this one,
// because a character's index is its value.
constexpr std::string_view kSortable = "234567abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";

// Thirteen characters of five bits make 65 bits. 'j' has index 15, so a first character up to 'j'
// keeps the number within 64 bits.
bool is_tid(std::string_view s) { return s.size() == 13 && all_of(s, kSortable) && s[0] <= 'j'; }

// The microseconds held in a record key or revision.
std::int64_t tid_time(std::string_view s) {
  std::uint64_t v = 0;
  // Five bits per character, high end first. The low ten bits, the last two characters, are not
  // part of the time and are shifted out below: "2222222222322" is 1 << 10 and gives 1
  // microsecond.
  for (char c : s) v = v << 5 | kSortable.find(c);
  return static_cast<std::int64_t>(v >> 10);
}

bool is_did(std::string_view s) {
  // The prefix has 8 characters and the identifier 24, which makes 32.
  if (s.starts_with("did:plc:")) return s.size() == 32 && all_of(s.substr(8), kBase32);
  return s.starts_with("did:web:") && s.size() > 8 && s.find('.') != std::string_view::npos;
}

// A leading letter and 58 base32 characters, enough for 36 bytes, make 59. The prefix passed in
// has to be seven characters long, because the alphabet check starts at offset 7.
bool is_cid(std::string_view s, std::string_view prefix = "bafyrei") {
  return s.size() == 59 && s.starts_with(prefix) && all_of(s.substr(7), kBase32);
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ"
bool is_iso(std::string_view s) {
  if (s.size() != 24) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // In the pattern 'd' stands for a digit and other characters for themselves. Only the shape is
    // checked, so month 13 would pass; TimestampsAreCalendarTimes checks real dates.
    const char want = "dddd-dd-ddTdd:dd:dd.dddZ"[i];
    if (want == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != want) return false;
  }
  return true;
}

// Gives a readable placeholder for a null pointer or a value of another type, so a check on a
// missing field fails with a message instead of crashing. The reference points into the Json,
// which has to stay alive.
const std::string& str(const Json* v) {
  static const std::string none = "<missing or not a string>";
  return v && v->type == Json::Type::String ? v->text : none;
}

TEST(SyntheticGenerator, SameSeedSameSequenceOtherSeedsDiffer) {
  const auto a = events(7, 3000);
  EXPECT_EQ(a, events(7, 3000));
  for (std::uint64_t other : {8ULL, 0ULL, ~0ULL}) {
    const auto b = events(other, 3000);
    std::size_t same = 0;
    for (std::size_t i = 0; i < a.size(); ++i) same += a[i] == b[i];
    // Events are compared position by position, at equal times; up to 9 chance matches in 3000 are
    // allowed.
    EXPECT_LT(same, 10U) << "seed " << other;
  }
}

TEST(SyntheticGenerator, NextIntoAppendsTheSameTextAsNext) {
  // Two generators with one seed run in step. buf keeps growing, so the comparison starts at the
  // old end.
  Generator a(3), b(3);
  std::string buf = "prefix|";
  for (int i = 0; i < 200; ++i) {
    const std::size_t before = buf.size();
    b.next_into(buf, kStart + i);
    EXPECT_EQ(buf.substr(before), a.next(kStart + i));
  }
  EXPECT_TRUE(buf.starts_with("prefix|{\"did\":"));
}

// Every event is one compact JSON object in the input form the server reads,
// with lifelike identifiers.
TEST(SyntheticGenerator, EveryEventIsWellFormed) {
  const auto evs = events(11, 10000);
  for (std::size_t i = 0; i < evs.size(); ++i) {
    const std::string& text = evs[i];
    SCOPED_TRACE(text);
    // A newline inside a text must be written as an escape, so a raw one means the event is not on
    // a single line.
    ASSERT_EQ(text.find('\n'), std::string::npos);
    const auto doc = parse(text);
    ASSERT_TRUE(doc) << "not valid JSON";
    ASSERT_EQ(doc->type, Json::Type::Object);
    const auto keys = doc->keys();
    ASSERT_EQ(keys.size(), 4U);
    EXPECT_EQ(keys[0], "did");
    EXPECT_EQ(keys[1], "time_us");
    EXPECT_EQ(keys[2], "kind");
    const std::string& did = str(doc->get("did"));
    EXPECT_TRUE(is_did(did)) << did;
    // The number is compared as text, without rounding. 37 has to match the default step of
    // events: event 2 is expected at kStart + 74.
    EXPECT_EQ(doc->get("time_us")->text, std::to_string(kStart + static_cast<std::int64_t>(i) * 37));
    const std::string& kind = str(doc->get("kind"));
    ASSERT_EQ(keys[3], kind) << "the body is named after the kind";
    const Json& body = doc->members[3].second;
    ASSERT_EQ(body.type, Json::Type::Object);

    if (kind == "commit") {
      const auto ck = body.keys();
      // An ASSERT, because the range of four keys below would otherwise run past the end.
      ASSERT_GE(ck.size(), 4U);
      EXPECT_EQ((std::vector<std::string>(ck.begin(), ck.begin() + 4)),
                (std::vector<std::string>{"rev", "operation", "collection", "rkey"}));
      EXPECT_TRUE(is_tid(str(body.get("rev"))));
      const std::string& op = str(body.get("operation"));
      const std::string& coll = str(body.get("collection"));
      const std::string& rkey = str(body.get("rkey"));
      EXPECT_TRUE(coll.starts_with("app.bsky.")) << coll;
      EXPECT_TRUE(coll == "app.bsky.actor.profile" ? rkey == "self" : is_tid(rkey)) << rkey;
      if (op == "delete") {
        EXPECT_EQ(ck.size(), 4U) << "a delete carries neither record nor cid";
      } else {
        ASSERT_TRUE(op == "create" || op == "update") << op;
        ASSERT_EQ(ck.size(), 6U);
        EXPECT_EQ(ck[4], "cid");
        EXPECT_EQ(ck[5], "record");
        EXPECT_TRUE(is_cid(str(body.get("cid"))));
        const Json* rec = body.get("record");
        ASSERT_TRUE(rec && rec->type == Json::Type::Object && !rec->members.empty());
        EXPECT_EQ(rec->members[0].first, "$type");
        EXPECT_EQ(str(rec->get("$type")), coll);
        if (const Json* created = rec->get("createdAt")) {
          EXPECT_TRUE(is_iso(str(created)));
        }
        // A subject can also be an object; only the string form is checked as a DID.
        if (const Json* subject = rec->get("subject"); subject && subject->type == Json::Type::String) {
          EXPECT_TRUE(is_did(subject->text));
        }
      }
    } else if (kind == "identity" || kind == "account") {
      const auto bk = body.keys();
      ASSERT_GE(bk.size(), 3U);
      EXPECT_EQ(bk[0], "seq");
      EXPECT_EQ(bk[1], "did");
      EXPECT_EQ(bk[2], "time");
      EXPECT_EQ(body.get("seq")->type, Json::Type::Number);
      EXPECT_EQ(str(body.get("did")), did);
      EXPECT_TRUE(is_iso(str(body.get("time"))));
      if (kind == "account") {
        const Json* active = body.get("active");
        ASSERT_TRUE(active && active->type == Json::Type::Bool);
        // Both sides are booleans: an inactive account must have a status, and an active one must
        // not.
        EXPECT_EQ(body.get("status") != nullptr, !active->b) << "status only when inactive";
      } else if (const Json* handle = body.get("handle")) {
        EXPECT_NE(str(handle).find('.'), std::string::npos);
      }
    } else {
      ADD_FAILURE() << "unexpected kind " << kind;
    }
  }
}

// Revisions and new record keys are TIDs of (about) the event time, so they
// sort with time.
TEST(SyntheticGenerator, RevisionsCarryTheEventTime) {
  const auto evs = events(5, 2000, 1000);
  std::string last_rev;
  for (std::size_t i = 0; i < evs.size(); ++i) {
    const auto doc = parse(evs[i]);
    ASSERT_TRUE(doc);
    const Json* commit = doc->get("commit");
    if (!commit) continue;
    const std::string& rev = str(commit->get("rev"));
    const std::int64_t t = kStart + static_cast<std::int64_t>(i) * 1000;
    EXPECT_EQ(tid_time(rev), t);
    // The comparison is strict, so two commits may not share a revision. Plain string order works
    // because of the sortable alphabet, and the first revision is compared with an empty string.
    EXPECT_GT(rev, last_rev);
    last_rev = rev;
    // "self" is a fixed key that holds no time. The other new keys must lie less than 60 seconds
    // before the event and not after it.
    if (str(commit->get("operation")) == "create" && str(commit->get("rkey")) != "self") {
      const std::int64_t k = tid_time(str(commit->get("rkey")));
      EXPECT_LE(k, t);
      EXPECT_GT(k, t - 60'000'000);
    }
  }
}

// Timestamps are UTC calendar times of the event time (a little earlier).
TEST(SyntheticGenerator, TimestampsAreCalendarTimes) {
  struct Case {
    std::int64_t time_us;
    // The prefix leaves out the last digit of the seconds. Each time ends in second 5, so 12:00:35
    // accepts 12:00:30 up to 12:00:39 and leaves room for five seconds earlier.
    std::string_view prefix;  // createdAt/time are at most a few seconds earlier
  } const cases[] = {
      {1'709'208'035'000'000, "2024-02-29T12:00:3"},  // leap day
      {946'684'795'000'000, "1999-12-31T23:59:5"},    // just before a year change
      {951'825'635'000'000, "2000-02-29T12:00:3"},    // leap day of a century year
      {1'700'000'005'000'000, "2023-11-14T22:13:2"},
  };
  for (const auto& c : cases) {
    Generator g(9);
    int checked = 0;
    for (int i = 0; i < 300; ++i) {
      const auto doc = parse(g.next(c.time_us));
      ASSERT_TRUE(doc);
      const Json& body = doc->members[3].second;
      // Identity and account bodies have their own time; for a commit it is the record's
      // createdAt. Events with neither, such as deletes, are skipped.
      const Json* t = body.get("time");
      if (!t) {
        const Json* rec = body.get("record");
        t = rec ? rec->get("createdAt") : nullptr;
      }
      if (!t) continue;
      EXPECT_TRUE(str(t).starts_with(c.prefix)) << str(t) << " for " << c.time_us;
      ++checked;
    }
    // Without this the test would pass even if no event had a timestamp.
    EXPECT_GT(checked, 100);
  }
}

// Facet indexes are byte offsets into the UTF-8 text and cover what they describe.
TEST(SyntheticGenerator, FacetsPointAtTheirText) {
  int facets = 0;
  for (const auto& text : events(21, 20000)) {
    // A cheap search of the raw text saves parsing the events that have no facets.
    if (text.find("\"facets\"") == std::string::npos) continue;
    const auto doc = parse(text);
    ASSERT_TRUE(doc);
    const Json* rec = doc->get("commit")->get("record");
    const std::string& body = str(rec->get("text"));
    for (const Json& f : rec->get("facets")->items) {
      const Json* index = f.get("index");
      ASSERT_TRUE(index);
      const auto start = std::stoul(index->get("byteStart")->text);
      const auto end = std::stoul(index->get("byteEnd")->text);
      ASSERT_LT(start, end);
      ASSERT_LE(end, body.size());
      // substr counts bytes, as the indexes do. In "ü #tag" the letter ü takes two bytes, so the
      // tag starts at byte 3 and ends at 7.
      const std::string covered = body.substr(start, end - start);
      const Json& feature = f.get("features")->items.at(0);
      const std::string& type = str(feature.get("$type"));
      if (type == "app.bsky.richtext.facet#mention") {
        // covered is not empty here, because start < end was asserted above.
        EXPECT_EQ(covered[0], '@') << covered;
        EXPECT_TRUE(is_did(str(feature.get("did"))));
      } else if (type == "app.bsky.richtext.facet#link") {
        EXPECT_EQ(covered, str(feature.get("uri")));
      } else {
        EXPECT_EQ(type, "app.bsky.richtext.facet#tag");
        EXPECT_EQ(covered, "#" + str(feature.get("tag")));
      }
      ++facets;
    }
  }
  EXPECT_GT(facets, 100);
}

// Over 10k events the shares are near the intended mix, and every kind of
// content shows up.
TEST(SyntheticGenerator, MixIsLikeTheLiveNetwork) {
  const int n = 10000;
  std::map<std::string, int> by;  // collection, or "<kind>"
  std::map<std::string, int> ops;
  std::set<std::string> dids;
  std::map<std::string, int> seen;  // content features
  // The seed is fixed, so the counts repeat from run to run and the ranges below do not fail by
  // chance.
  for (const auto& text : events(1, n)) {
    const auto doc = parse(text);
    ASSERT_TRUE(doc);
    dids.insert(str(doc->get("did")));
    const std::string& kind = str(doc->get("kind"));
    if (kind != "commit") {
      // The angle brackets keep kinds apart from collection names in the same map.
      ++by["<" + kind + ">"];
      continue;
    }
    const Json* c = doc->get("commit");
    ++by[str(c->get("collection"))];
    ++ops[str(c->get("operation"))];
    if (const Json* rec = c->get("record")) {
      if (const Json* embed = rec->get("embed")) ++seen[str(embed->get("$type"))];
      if (rec->get("reply")) ++seen["reply"];
      if (rec->get("langs")) ++seen["langs"];
      if (const Json* t = rec->get("text")) {
        // t->text is already decoded, so a quote, backslash or newline found here was written as
        // an escape in the event.
        for (std::string_view needle : {"\"", "\\", "\n"})
          if (t->text.find(needle) != std::string::npos) ++seen["escaped " + std::string(needle)];
        for (std::string_view needle : {"ございます", "ã", "ü", "\xF0\x9F"})  // ja, pt, de, emoji
          if (t->text.find(needle) != std::string::npos) ++seen[std::string(needle)];
      }
    }
    // Searching the raw text finds a blob at whatever depth it is nested. The pattern relies on
    // compact output with the keys in this order.
    if (text.find("\"$type\":\"blob\",\"ref\":{\"$link\":\"bafkrei") != std::string::npos) ++seen["blob"];
  }
  // A count of 4500 in 10000 is 45 percent, inside the range for likes. A missing key counts as 0
  // and fails its lower bound.
  auto share = [&](const std::string& k) { return 100.0 * by[k] / n; };
  struct Want {
    const char* key;
    double lo, hi;  // percent of all events
  } const wants[] = {
      {"app.bsky.feed.like", 38, 52},    {"app.bsky.graph.follow", 11, 19},
      {"app.bsky.feed.post", 11, 19},    {"app.bsky.feed.repost", 7, 13},
      {"app.bsky.graph.block", 1, 7},    {"app.bsky.actor.profile", 0.5, 5},
      {"app.bsky.graph.listitem", 1, 6}, {"app.bsky.feed.threadgate", 0.2, 3},
      {"app.bsky.feed.postgate", 0.2, 3}, {"app.bsky.feed.generator", 0.05, 2},
      {"app.bsky.graph.list", 0.2, 3},   {"app.bsky.graph.starterpack", 0.05, 2},
      {"<identity>", 1, 3.5},            {"<account>", 1, 3.5},
  };
  double listed = 0;
  for (const auto& w : wants) {
    EXPECT_GE(share(w.key), w.lo) << w.key;
    EXPECT_LE(share(w.key), w.hi) << w.key;
    listed += by[w.key];
  }
  // Each event was counted under exactly one key, so a sum equal to n leaves no room for an
  // unlisted one.
  EXPECT_EQ(listed, n) << "only the listed collections and kinds occur";

  const int commits = n - by["<identity>"] - by["<account>"];
  // Measured against commits, not all events: 3 to 7 percent have to be deletes.
  EXPECT_NEAR(100.0 * ops["delete"] / commits, 5, 2);
  EXPECT_GT(ops["update"], 0);
  EXPECT_GT(ops["create"], commits * 8 / 10);

  // A few thousand authors, some much busier than others.
  EXPECT_GT(dids.size(), 1000U);
  // With fewer than 5000 authors for 10000 events, an author has more than two events on average.
  EXPECT_LT(dids.size(), 5000U);

  // These names have to match the keys built in the loop above, including the "escaped " prefix; a
  // misspelled one would read as 0 and fail.
  for (const char* feature : {"app.bsky.embed.images", "app.bsky.embed.external", "app.bsky.embed.record",
                              "app.bsky.embed.recordWithMedia", "reply", "langs", "escaped \"",
                              "escaped \\", "escaped \n", "ございます", "ã", "ü", "\xF0\x9F", "blob"})
    EXPECT_GT(seen[feature], 0) << feature;
}

}  // namespace

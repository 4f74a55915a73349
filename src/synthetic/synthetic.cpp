// The synthetic event source. Everything is drawn from one xoshiro256** stream
// seeded with splitmix64, and every event is appended straight into the
// caller's string: no streams, no temporary JSON trees, no allocation per
// event once the scratch buffers have grown.
//
// The mix follows the shape of the live network: about 96% commits (likes
// first, then follows, posts and reposts, then the rarer collections), about
// 2% identity and 2% account events; about 5% of commits are deletes, which
// carry neither record nor cid. Authors come from a fixed pool of DIDs drawn
// with a strong skew, so a few accounts are very busy and most are quiet.
//
// The event around the record is written by EventWriter, the translator's own
// writer, so the two cannot drift apart; only records are built here.
#include "synthetic/synthetic.h"

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/event_writer.h"
#include "core/util/json_escape.h"

namespace brinewick::synth {

namespace {

using std::string_view_literals::operator""sv;

// ---------------------------------------------------------------------------
// Random numbers

std::uint64_t splitmix64(std::uint64_t& x) {
  // Steps the caller's counter through the reference, so each call returns the next word of the
  // sequence. The mixing is one-to-one: different counter values always give different results.
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The single source of randomness for a generator. Each draw moves the state on, so a draw added
// or removed anywhere shifts all that follows for the same seed.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    // `seed` is a by-value copy that splitmix64 advances, so the four words come from four
    // different counter values and differ from each other. At most one can be zero, which matters
    // because an all-zero state would yield zeros forever.
    for (auto& w : s_) w = splitmix64(seed);
  }

  std::uint64_t next() {
    // The result is taken from the state before it is stepped. The xor lines below feed on each
    // other's results, so their order is part of the algorithm.
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // Uniform in [0, n), n > 0.
  std::uint32_t below(std::uint32_t n) {
    // Scales the upper 32 bits by n instead of taking a remainder, which avoids a division. An
    // upper half of 0x80000000 with n = 1000 gives 500; the product of two 32-bit numbers cannot
    // overflow 64 bits.
    return static_cast<std::uint32_t>(((next() >> 32) * n) >> 32);
  }

  // Uniform in [lo, hi].
  std::int64_t range(std::int64_t lo, std::int64_t hi) {
    // Both ends count, so range(1, 999) has a span of 999 and adds a remainder of 0 to 998. `hi`
    // must not be below `lo`: with hi = lo - 1 the span would be 0 and the remainder a division by
    // zero.
    const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
    return lo + static_cast<std::int64_t>(next() % span);
  }

  // True with probability per_mille / 1000.
  bool chance(std::uint32_t per_mille) { return below(1000) < per_mille; }

  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  // Every entry is equally likely, so a list gives a value more weight by repeating it. The result
  // refers into the array, which must outlive its use.
  template <class T, std::size_t N>
  const T& pick(const std::array<T, N>& a) {
    return a[below(static_cast<std::uint32_t>(N))];
  }

 private:
  // `k` must be 1 to 63, since a shift by 64 is undefined; the callers pass 7 and 45.
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<std::uint64_t, 4> s_{};
};

// ---------------------------------------------------------------------------
// Small appenders

constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";
// In ascending ASCII order, digits before letters, so comparing two keys as text gives the same
// answer as comparing their numbers. kBase32 puts the letters first and would not do.
constexpr std::string_view kSortable = "234567abcdefghijklmnopqrstuvwxyz";

void append_int(std::string& out, std::int64_t v) {
  // The longest 64-bit value, sign included, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A JSON string literal with the minimal escapes, as the event JSON has them.
void append_str(std::string& out, std::string_view s) { util::append_json_string(out, s); }

// Passed to EventWriter as a type, so strings in the envelope get the same escaping as strings in
// the records.
struct QuoteJson {
  void operator()(std::string& out, std::string_view s) const { append_str(out, s); }
};

// A record key or revision: 53 bits of microseconds and 10 bits of clock id,
// written as 13 characters of the sortable base32 alphabet, so that later
// times sort later.
void write_tid(char* buf, std::int64_t time_us, std::uint32_t clock_id) {
  // Both parts are masked, so a clock id of 1024 or more wraps instead of spilling into the time.
  // The value has 63 bits; twelve characters take the low 60, which leaves 3 for the first
  // character, so it is one of '2' to '7', 'a' or 'b'.
  std::uint64_t v = ((static_cast<std::uint64_t>(time_us) & ((1ULL << 53) - 1)) << 10) | (clock_id & 1023U);
  // Filled from the back, because the lowest five bits belong in the last character. `buf` needs
  // room for 13 characters and gets no terminator.
  for (int i = 12; i >= 0; --i) {
    buf[i] = kSortable[v & 31];
    v >>= 5;
  }
}

void append_tid(std::string& out, std::int64_t time_us, std::uint32_t clock_id) {
  char buf[13];
  write_tid(buf, time_us, clock_id);
  out.append(buf, 13);
}

void append_random_base32(std::string& out, Rng& rng, std::size_t n) {
  while (n > 0) {
    // One draw yields 12 characters of 5 bits, and the 4 bits left over are dropped. The 52
    // characters of a digest therefore take five draws, and the 24 of a DID take two.
    std::uint64_t bits = rng.next();
    for (int k = 0; k < 12 && n > 0; ++k, --n) {
      out.push_back(kBase32[bits & 31]);
      bits >>= 5;
    }
  }
}

// Content ids: "bafyrei" for records, "bafkrei" for blobs, then 52 base32
// characters of (random) digest.
void append_cid_text(std::string& out, Rng& rng, std::string_view prefix = "bafyrei") {
  // 59 characters in all, from an alphabet that needs no JSON escaping, so callers can put it
  // between quotes as it is.
  out += prefix;
  append_random_base32(out, rng, 52);
}

// The same, quoted.
void append_cid(std::string& out, Rng& rng, std::string_view prefix = "bafyrei") {
  out.push_back('"');
  append_cid_text(out, rng, prefix);
  out.push_back('"');
}

// Writes two digits in place at `p`, with a leading zero. `v` must be below 100, or the first
// character is no longer a digit.
void append_2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// ISO 8601 UTC with milliseconds, e.g. 2024-11-05T09:41:07.123Z, written into
// buf.
std::string_view iso_text(std::array<char, 24>& buf, std::int64_t time_us) {
  // Rounds towards minus infinity, where plain division would round towards zero. For time_us = -1
  // this gives -1 ms, not 0.
  std::int64_t ms = time_us >= 0 ? time_us / 1000 : -((-time_us + 999) / 1000);
  // Floored again, so in_day stays within 0 to 86399999 even before 1970: -1 ms is day -1 at
  // 23:59:59.999.
  std::int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  std::int64_t in_day = ms - days * 86400000;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  std::int64_t z = days + 719468;
  // Years here begin on 1 March, which puts the leap day last, and are grouped in eras of 400
  // years or 146097 days. For 2024-11-05, days is 20032 and z is 739500, so era is 5, doe 9015,
  // yoe 24 and doy 249.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0, and 153 is the length of five months in a row, such as March to
  // July. With doy 249, mp is 8, so d = 249 - 245 + 1 = 5 and m = 11.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February still belong to the March-based year before, hence the 1 added for them.
  // In the example, 24 + 5 * 400 + 0 = 2024.
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);

  char* p = buf.data();
  // The field has room for four digits: years before 0 are written as 0000, and years past 9999
  // keep their last four digits.
  const auto yy = static_cast<unsigned>(y < 0 ? 0 : y % 10000);
  append_2(p, yy / 100);
  append_2(p + 2, yy % 100);
  p[4] = '-';
  append_2(p + 5, m);
  p[7] = '-';
  append_2(p + 8, d);
  p[10] = 'T';
  const auto msd = static_cast<unsigned>(in_day);
  append_2(p + 11, msd / 3600000);
  p[13] = ':';
  append_2(p + 14, msd / 60000 % 60);
  p[16] = ':';
  append_2(p + 17, msd / 1000 % 60);
  p[19] = '.';
  const unsigned milli = msd % 1000;
  p[20] = static_cast<char>('0' + milli / 100);
  append_2(p + 21, milli % 100);
  p[23] = 'Z';
  // The view points into the caller's buffer, so it is good only as long as that buffer is. There
  // is no terminator.
  return {buf.data(), buf.size()};
}

// The same, quoted.
void append_iso(std::string& out, std::int64_t time_us) {
  // Left uninitialized because iso_text fills all 24 characters.
  std::array<char, 24> buf;
  out.push_back('"');
  out += iso_text(buf, time_us);
  out.push_back('"');
}

// ---------------------------------------------------------------------------
// Word lists

constexpr std::array kSyllables = {
    "ka"sv,  "ri"sv, "mo"sv,  "to"sv,  "na"sv, "be"sv, "lu"sv, "sa"sv, "vi"sv, "de"sv, "jo"sv,
    "an"sv,  "el"sv, "mi"sv,  "ra"sv,  "zo"sv, "ne"sv, "fi"sv, "yu"sv, "ha"sv, "ki"sv, "po"sv,
    "tan"sv, "mar"sv, "lin"sv, "sol"sv, "ber"sv, "kat"sv, "ron"sv, "gel"sv};

// Six of the twelve entries are the same domain, so half of the handles built from this list end
// in it.
constexpr std::array kHandleDomains = {".bsky.social"sv, ".bsky.social"sv, ".bsky.social"sv,
                                       ".bsky.social"sv, ".bsky.social"sv, ".bsky.social"sv,
                                       ".com"sv,         ".dev"sv,         ".net"sv,
                                       ".jp"sv,          ".com.br"sv,      ".de"sv};

// Serves both the did:web authors and the DIDs in generator records. Entries are written into JSON
// unescaped there, so they must hold no quotes, backslashes or control characters.
constexpr std::array kWebHosts = {"example.com"sv, "pds.example.net"sv, "blog.example.org"sv,
                                  "feeds.example.dev"sv, "social.example.jp"sv};

// display_name copies first names, last names and decorations between quotes without escaping, so
// these three lists must stay free of characters that JSON escapes.
constexpr std::array kFirstNames = {
    "Alice"sv, "Sam"sv,    "Jordan"sv, "Priya"sv,  "Yuki"sv,   "Haruto"sv, "Sakura"sv,
    "João"sv,  "Ana"sv,    "Beatriz"sv, "Lukas"sv, "Jürgen"sv, "Anna"sv,  "Mia"sv,
    "Omar"sv,  "Chloé"sv,  "Mateus"sv, "Ren"sv,    "Emily"sv,  "Noah"sv};
constexpr std::array kLastNames = {"Smith"sv,  "Tanaka"sv, "Silva"sv, "Müller"sv, "Nguyen"sv,
                                   "Santos"sv, "Schmidt"sv, "Sato"sv, "Brown"sv, "Oliveira"sv,
                                   "Weber"sv,  "Kobayashi"sv};
// Four of the ten entries are empty, so 40% of display names carry no decoration.
constexpr std::array kNameDecor = {""sv, ""sv, ""sv, ""sv, " 🌸"sv, " 🦋"sv, " ✨"sv, " (she/her)"sv,
                                   " (he/him)"sv, " 🏳️‍🌈"sv};

constexpr std::array kEnglish = {
    "Good morning everyone!"sv,
    "Just finished reading a great book and I have thoughts."sv,
    "Can't believe it's already Friday"sv,
    "this is the best thing I've seen all week"sv,
    "hot take: pineapple on pizza is fine actually"sv,
    "anyone else watching the game tonight?"sv,
    "New blog post is up, would love feedback."sv,
    "The sunset today was unreal."sv,
    "coffee first, then everything else"sv,
    "Shipping a new release today. Fingers crossed."sv,
    "I miss the old days of the internet sometimes"sv,
    "ok but who decided meetings should be an hour by default"sv,
    "my cat has decided the keyboard is her bed now"sv,
    "Reminder to drink some water and stretch."sv,
};
constexpr std::array kJapanese = {
    "おはようございます！"sv,       "今日はいい天気ですね。"sv, "新しいカメラを買いました"sv,
    "猫がかわいすぎる"sv,           "ラーメン食べたい"sv,       "週末は京都に行ってきました。"sv,
    "この本、めちゃくちゃ面白い"sv, "仕事終わった〜"sv,         "桜が咲き始めましたね"sv,
};
constexpr std::array kPortuguese = {
    "Bom dia, pessoal!"sv,          "Alguém mais acordado a essa hora?"sv,
    "Que dia incrível!"sv,          "não acredito nisso"sv,
    "saudade do verão"sv,           "Hoje tem jogo do Flamengo, bora!"sv,
    "Acabei de ver um filme ótimo."sv, "café é vida"sv,
};
constexpr std::array kGerman = {
    "Guten Morgen!"sv,
    "Das Wetter ist heute wirklich schön."sv,
    "Schönes Wochenende euch allen"sv,
    "Ich habe gerade ein neues Buch angefangen."sv,
    "Warum ist die Bahn schon wieder zu spät?"sv,
    "Frühstück mit Brötchen und Kaffee, perfekt."sv,
};
constexpr std::array kEmoji = {"🎉"sv, "😂"sv, "🔥"sv, "❤️"sv, "🌸"sv, "🙏"sv, "✨"sv, "😭"sv, "👀"sv, "🐱"sv};
// Text that needs escaping in JSON.
constexpr std::array kAwkward = {
    "she said \"no\" and left"sv,
    "path is C:\\Users\\me\\Desktop"sv,
    "first line\nsecond line"sv,
    "list:\n- one\n- two\n\n\"quoted\""sv,
    "tab\tseparated\tvalues"sv,
    "a backslash \\ and a \"quote\""sv,
};
// Stored without the '#': compose_text puts it in the text, while the facet's tag value goes
// without it.
constexpr std::array kTags = {"caturday"sv, "photography"sv, "art"sv, "booksky"sv, "gamedev"sv,
                              "爱猫"sv,     "fotografia"sv,  "Wanderlust"sv};
// Each entry ends in a slash because random characters are appended to it. The external embed
// writes these unescaped, so new entries must need no escaping.
constexpr std::array kLinkHosts = {"https://example.com/"sv, "https://news.example.org/article/"sv,
                                   "https://blog.example.net/posts/"sv, "https://www.example.jp/"sv};
constexpr std::array kLinkTitles = {"A long read about the future of the open web"sv,
                                    "Ten photos from this year's festival"sv,
                                    "Release notes: version 2.4"sv, "Receita de pão caseiro"sv,
                                    "東京の新しいカフェ特集"sv};
// The empty entry gives some images an empty alt text, and the quoted word in the last one
// exercises escaping.
constexpr std::array kAlts = {""sv,
                              "A cat sleeping on a keyboard"sv,
                              "Sunset over the sea, orange and purple sky"sv,
                              "Screenshot of a code editor"sv,
                              "夕焼けの写真"sv,
                              "Um prato de feijoada"sv,
                              "A hand-drawn sketch of a \"robot\""sv};
constexpr std::array kDescriptions = {
    ""sv,
    "Writer, reader, coffee drinker."sv,
    "Software developer. Opinions my own.\nhe/him"sv,
    "写真とコーヒーが好きです 📷"sv,
    "Artista e ilustradora 🎨 | commissions open"sv,
    "Ich poste über Bücher, Katzen und Politik."sv,
    "just here for the \"vibes\""sv,
};
constexpr std::array kListNames = {"Artists I like"sv,  "Tech people"sv, "Fotógrafos"sv,
                                   "Spam accounts"sv,   "Moots"sv,       "日本語話者"sv};
constexpr std::array kFeedNames = {"Cat Pics"sv, "Science"sv, "Quiet Posters"sv, "Gaming News"sv,
                                   "Brasil"sv,   "Art Feed"sv};

// ---------------------------------------------------------------------------
// Collections and their share of commits (per mille)

enum class Coll {
  // Names the cases for record()'s switch. The values are not used as indexes into kCollections,
  // whose rows stand in another order.
  Like, Follow, Post, Repost, Block, Profile, ListItem, Threadgate, Postgate, Generator, List,
  Starterpack
};

struct CollInfo {
  Coll coll;
  std::string_view nsid;
  // The weights add up to exactly 1000, which pick_collection relies on. A heavier or new row must
  // take its share from others, or the last rows lose theirs.
  std::uint32_t weight;        // per mille of commits
  // Rolled only when the operation is not a delete, so 700 for profiles means 95% of 70%, or 66.5%
  // of profile commits.
  std::uint32_t update_share;  // per mille of non-delete operations that are updates
};

// A table of data, one row a collection: alike in shape by design.
constexpr std::array kCollections = {
    CollInfo{Coll::Like, "app.bsky.feed.like", 460, 0},
    CollInfo{Coll::Follow, "app.bsky.graph.follow", 150, 0},
    CollInfo{Coll::Post, "app.bsky.feed.post", 150, 3},
    CollInfo{Coll::Repost, "app.bsky.feed.repost", 100, 0},
    CollInfo{Coll::Block, "app.bsky.graph.block", 40, 0},
    CollInfo{Coll::ListItem, "app.bsky.graph.listitem", 35, 0},
    CollInfo{Coll::Profile, "app.bsky.actor.profile", 25, 700},
    CollInfo{Coll::Threadgate, "app.bsky.feed.threadgate", 10, 250},
    CollInfo{Coll::Postgate, "app.bsky.feed.postgate", 10, 250},
    CollInfo{Coll::List, "app.bsky.graph.list", 10, 300},
    CollInfo{Coll::Generator, "app.bsky.feed.generator", 5, 300},
    CollInfo{Coll::Starterpack, "app.bsky.graph.starterpack", 5, 300},
};

constexpr std::int64_t kDayUs = 86'400'000'000LL;

// Both are kept as plain text without quotes. They are built from lists and alphabets that need no
// escaping, which at_uri relies on when it copies a DID raw.
struct Actor {
  std::string did;
  std::string handle;
};

}  // namespace

// ---------------------------------------------------------------------------

struct Generator::State {
  // `rng` has to be ready before the body runs, because make_actor draws the whole pool from it.
  // The sequence starts between 1000000000 and 1999999999: seed 42 starts it at 1000000042.
  State(std::uint64_t seed, std::uint32_t authors)
      : rng(seed), seq(1'000'000'000 + static_cast<std::int64_t>(seed % 1'000'000'000)), pool_size(authors) {
    // The pool is filled here and not changed afterwards, so references from pick_actor and
    // any_actor stay valid through an event.
    actors.reserve(pool_size);
    for (std::uint32_t i = 0; i < pool_size; ++i) actors.push_back(make_actor());
    text.reserve(1024);
  }

  Rng rng;
  std::int64_t seq;
  std::uint32_t pool_size;
  std::vector<Actor> actors;
  // Reused from post to post: compose_text clears it but the capacity stays, so it stops
  // allocating once it has seen the longest post.
  std::string text;  // scratch for post text

  // A marked stretch of `text`, from byte `start` up to but not including byte `end`. `value` is
  // set for tags alone and views a static list; `actor` is an index into `actors`.
  struct Facet {
    std::size_t start, end;
    int kind;  // 0 mention, 1 link, 2 tag
    std::string_view value;
    std::uint32_t actor;  // for mentions
  };
  std::vector<Facet> facets;
  std::string link_scratch;

  // Builds a name of two or three syllables, with a number after it in 30% of cases, and then the
  // identity around it. Names are drawn without a look at the actors made before.
  Actor make_actor() {
    Actor a;
    std::string name;
    const auto parts = 2 + rng.below(2);
    for (std::uint32_t k = 0; k < parts; ++k) name += rng.pick(kSyllables);
    if (rng.chance(300)) append_int(name, rng.range(1, 999));
    if (rng.chance(25)) {
      a.did = "did:web:";
      a.did += name;
      a.did += '.';
      a.did += rng.pick(kWebHosts);
      // Skips the 8 characters of "did:web:", so the handle is the host name that the DID itself
      // holds.
      a.handle = a.did.substr(8);
    } else {
      a.did = "did:plc:";
      append_random_base32(a.did, rng, 24);
      a.handle = name;
      a.handle += rng.pick(kHandleDomains);
    }
    return a;
  }

  // Busy accounts first: the square of a uniform number puts about a tenth
  // of all activity on the first 1% of the pool and half of it on the first
  // quarter.
  const Actor& pick_actor() {
    // Squaring pulls the index towards the front: in a pool of 1000, u = 0.1 gives index 10 and u
    // = 0.5 gives index 250.
    const double u = rng.unit();
    auto i = static_cast<std::uint32_t>(u * u * pool_size);
    // `u` is below 1, so the index should be in range already; the clamp guards against the
    // product being rounded up to pool_size.
    return actors[i < pool_size ? i : pool_size - 1];
  }
  // Even odds for the whole pool, without pick_actor's skew. It picks whom a record points at, so
  // being busy does not make an account more often followed or liked.
  const Actor& any_actor() { return actors[rng.below(pool_size)]; }

  // A time somewhat before now: seconds to weeks, for references to older records.
  std::int64_t earlier(std::int64_t now) {
    const double u = rng.unit();
    // The square favours the recent past: u = 0.5 goes back 7.5 days, and the limit is 30 days.
    // The extra 1 to 60 seconds keep the result at least one second before `now`.
    return now - static_cast<std::int64_t>(u * u * 30.0 * static_cast<double>(kDayUs)) - rng.range(1'000'000, 60'000'000);
  }

  // "at://<did>/<collection>/<tid>"
  void at_uri(std::string& out, const Actor& owner, std::string_view collection, std::int64_t t) {
    // The quotes are part of the output, and the parts go in unescaped. The key is made up from
    // `t` on the spot, so nothing ties the URI to a record generated earlier.
    out += "\"at://";
    out += owner.did;
    out.push_back('/');
    out += collection;
    out.push_back('/');
    append_tid(out, t, rng.below(1024));
    out.push_back('"');
  }

  // {"cid":..,"uri":..} pointing at someone's post.
  void strong_ref(std::string& out, std::int64_t now, std::string_view collection = "app.bsky.feed.post") {
    // The content id and the URI are drawn independently, so two calls point at different posts. A
    // caller that needs the same reference twice has to copy the text, as post_record does for
    // replies.
    out += "{\"cid\":";
    append_cid(out, rng);
    out += ",\"uri\":";
    at_uri(out, any_actor(), collection, earlier(now));
    out.push_back('}');
  }

  // The size is drawn from `lo` to `hi` bytes, both included. No blob exists behind the reference;
  // its link is random as well.
  void blob(std::string& out, std::string_view mime, std::int64_t lo, std::int64_t hi) {
    out += "{\"$type\":\"blob\",\"ref\":{\"$link\":";
    append_cid(out, rng, "bafkrei");
    out += "},\"mimeType\":";
    append_str(out, mime);
    out += ",\"size\":";
    append_int(out, rng.range(lo, hi));
    out.push_back('}');
  }

  void display_name(std::string& out) {
    std::string_view first = rng.pick(kFirstNames);
    std::string_view last = rng.pick(kLastNames);
    std::string_view decor = rng.pick(kNameDecor);
    out.push_back('"');
    out += first;
    out.push_back(' ');
    out += last;
    out += decor;
    out.push_back('"');
  }

  // Builds the text of a post into `text` and its facets into `facets`;
  // returns the language tag.
  std::string_view compose_text() {
    // clear() drops the last post's content but keeps the capacity. Both must be emptied together,
    // since the facets hold offsets into the text.
    text.clear();
    facets.clear();
    std::string_view lang;
    const auto r = rng.below(100);
    // Appends one to three phrases separated by spaces. They are drawn independently, so a phrase
    // can repeat within a post.
    auto phrases = [&](auto const& pool) {
      const auto n = 1 + rng.below(3);
      for (std::uint32_t k = 0; k < n; ++k) {
        if (!text.empty()) text.push_back(' ');
        text += rng.pick(pool);
      }
    };
    // Out of 100 posts, about 55 are English, 20 Japanese, 12 Portuguese, 8 German and 5 emoji
    // only.
    if (r < 55) {
      lang = "en";
      phrases(kEnglish);
    } else if (r < 75) {
      lang = "ja";
      phrases(kJapanese);
    } else if (r < 87) {
      lang = "pt";
      phrases(kPortuguese);
    } else if (r < 95) {
      lang = "de";
      phrases(kGerman);
    } else {
      // An empty tag makes post_record leave out "langs", as a post of emoji has no language.
      lang = "";
      const auto n = 1 + rng.below(4);
      for (std::uint32_t k = 0; k < n; ++k) text += rng.pick(kEmoji);
    }
    if (rng.chance(40)) {
      // Joins with a newline half of the time, so that line breaks occur in posts beyond those in
      // the list itself.
      text.push_back(rng.chance(500) ? '\n' : ' ');
      text += rng.pick(kAwkward);
    }
    if (rng.chance(200)) {
      text.push_back(' ');
      text += rng.pick(kEmoji);
    }
    if (rng.chance(80)) {  // mention
      const auto who = rng.below(pool_size);
      text.push_back(' ');
      // Taken after the space and before the '@', so the facet covers "@handle" alone. Offsets
      // count UTF-8 bytes, not characters: after a phrase of eight Japanese characters, 24 bytes,
      // the mention starts at 25.
      const std::size_t start = text.size();
      text.push_back('@');
      text += actors[who].handle;
      facets.push_back({start, text.size(), 0, {}, who});
    }
    if (rng.chance(70)) {  // link
      text.push_back(' ');
      const std::size_t start = text.size();
      text += rng.pick(kLinkHosts);
      append_random_base32(text, rng, 8);
      // The value stays empty on purpose. A view into `text` could dangle when the hashtag below
      // makes the string grow, so post_record cuts the link out of the finished text.
      facets.push_back({start, text.size(), 1, {}, 0});
    }
    if (rng.chance(40)) {  // hashtag
      text.push_back(' ');
      const std::size_t start = text.size();
      text.push_back('#');
      const std::string_view tag = rng.pick(kTags);
      text += tag;
      // The range includes the '#' and the value does not: "#art" covers 4 bytes and has the value
      // "art". Mention, link and tag are appended in turn, so the facets are in text order and do
      // not overlap.
      facets.push_back({start, text.size(), 2, tag, 0});
    }
    return lang;
  }

  void post_record(std::string& out, std::int64_t now) {
    // Has to come first: it fills `text` and `facets`, which the rest of the record is written
    // from.
    const std::string_view lang = compose_text();
    out += "{\"$type\":\"app.bsky.feed.post\",\"text\":";
    // Escaping happens on the way out, while facet offsets refer to the unescaped text. A newline
    // counts as one byte there, though it takes two characters in the JSON.
    append_str(out, text);
    if (!facets.empty()) {
      out += ",\"facets\":[";
      bool first = true;
      for (const auto& f : facets) {
        if (!first) out.push_back(',');
        first = false;
        out += "{\"$type\":\"app.bsky.richtext.facet\",\"index\":{\"byteStart\":";
        append_int(out, static_cast<std::int64_t>(f.start));
        out += ",\"byteEnd\":";
        append_int(out, static_cast<std::int64_t>(f.end));
        out += "},\"features\":[{\"$type\":";
        // Each case continues the feature object opened above with its type and its one value; the
        // "}]}" after the switch closes the feature, the list and the facet.
        switch (f.kind) {
          case 0:
            out += "\"app.bsky.richtext.facet#mention\",\"did\":";
            append_str(out, actors[f.actor].did);
            break;
          case 1:
            out += "\"app.bsky.richtext.facet#link\",\"uri\":";
            append_str(out, std::string_view(text).substr(f.start, f.end - f.start));
            break;
          default:
            out += "\"app.bsky.richtext.facet#tag\",\"tag\":";
            append_str(out, f.value);
        }
        out += "}]}";
      }
      out.push_back(']');
    }
    if (rng.chance(200)) {  // reply
      out += ",\"reply\":{\"root\":";
      // Remembers offsets, not pointers, because the appends that follow may move the string's
      // buffer.
      const std::size_t root_at = out.size();
      strong_ref(out, now);
      const std::size_t root_end = out.size();
      out += ",\"parent\":";
      if (rng.chance(500)) {  // a direct reply to the thread's first post
        // Copies the root reference already written, so root and parent match in both cid and URI.
        // Another strong_ref call would draw a different post.
        out.append(out, root_at, root_end - root_at);
      } else {
        strong_ref(out, now);
      }
      out.push_back('}');
    }
    if (rng.chance(300)) {  // embed
      // Of the embeds, 55% are images, 20% external links, 18% quoted records and 7% a record with
      // images.
      const auto e = rng.below(100);
      out += ",\"embed\":";
      if (e < 55) {
        images(out);
      } else if (e < 75) {
        out += "{\"$type\":\"app.bsky.embed.external\",\"external\":{\"uri\":\"";
        out += rng.pick(kLinkHosts);
        append_random_base32(out, rng, 10);
        out += "\",\"title\":";
        append_str(out, rng.pick(kLinkTitles));
        out += ",\"description\":";
        append_str(out, rng.pick(kDescriptions));
        // The thumbnail goes inside the "external" object, so it must be written before the "}}"
        // that closes that object and the embed.
        if (rng.chance(600)) {
          out += ",\"thumb\":";
          blob(out, "image/jpeg", 20'000, 900'000);
        }
        out += "}}";
      } else if (e < 93) {
        out += "{\"$type\":\"app.bsky.embed.record\",\"record\":";
        strong_ref(out, now);
        out.push_back('}');
      } else {
        out += "{\"$type\":\"app.bsky.embed.recordWithMedia\",\"media\":";
        images(out);
        out += ",\"record\":{\"$type\":\"app.bsky.embed.record\",\"record\":";
        strong_ref(out, now);
        out += "}}";
      }
    }
    if (!lang.empty() && rng.chance(950)) {
      out += ",\"langs\":[\"";
      out += lang;
      out += "\"]";
    }
    out += ",\"createdAt\":";
    append_iso(out, now - rng.range(0, 2'000'000));
    out.push_back('}');
  }

  void images(std::string& out) {
    out += "{\"$type\":\"app.bsky.embed.images\",\"images\":[";
    // One image in 77.5% of cases: the 70% roll, plus a quarter of the remaining 30%. Two, three
    // and four images get 7.5% each.
    const auto n = 1 + (rng.chance(700) ? 0 : rng.below(4));
    for (std::uint32_t k = 0; k < n; ++k) {
      if (k) out.push_back(',');
      out += "{\"alt\":";
      append_str(out, rng.pick(kAlts));
      out += ",\"aspectRatio\":{\"height\":";
      append_int(out, rng.range(400, 2000));
      out += ",\"width\":";
      append_int(out, rng.range(400, 2000));
      out += "},\"image\":";
      blob(out, rng.chance(850) ? "image/jpeg"sv : "image/png"sv, 30'000, 1'000'000);
      out.push_back('}');
    }
    out += "]}";
  }

  // Writes one complete JSON object with "$type" first. Every later field brings its own leading
  // comma, so optional fields can be left out without breaking the syntax.
  void record(std::string& out, const CollInfo& c, const Actor& author, std::string_view rkey,
              std::int64_t now) {
    const auto created = [&] {
      out += ",\"createdAt\":";
      append_iso(out, now - rng.range(0, 2'000'000));
    };
    // `key` and then one of `texts`, as a JSON string.
    const auto picked = [&](std::string_view key, const auto& texts) {
      out += key;
      append_str(out, rng.pick(texts));
    };
    // ,"post":"at://<author>/app.bsky.feed.post/<rkey>": the author's post of the same key.
    const auto own_post = [&] {
      out += ",\"post\":\"at://";
      out += author.did;
      out += "/app.bsky.feed.post/";
      out += rkey;
      out.push_back('"');
    };
    // post_record opens and closes its own object, so a post must return here, before the shared
    // opening below is written.
    if (c.coll == Coll::Post) {
      post_record(out, now);
      return;
    }
    out += "{\"$type\":\"";
    out += c.nsid;
    out.push_back('"');
    switch (c.coll) {
      case Coll::Like:
      case Coll::Repost:
        out += ",\"subject\":";
        strong_ref(out, now);
        created();
        break;
      case Coll::Follow:
      case Coll::Block:
        out += ",\"subject\":";
        append_str(out, any_actor().did);
        created();
        break;
      case Coll::ListItem:
        out += ",\"subject\":";
        append_str(out, any_actor().did);
        out += ",\"list\":";
        // The list belongs to the event's author, while the account put on it can be anyone in the
        // pool.
        at_uri(out, author, "app.bsky.graph.list", earlier(now));
        created();
        break;
      case Coll::Post:  // written above
        break;
      case Coll::Profile:
        out += ",\"displayName\":";
        display_name(out);
        picked(",\"description\":", kDescriptions);
        if (rng.chance(800)) {
          out += ",\"avatar\":";
          blob(out, "image/jpeg", 10'000, 400'000);
        }
        if (rng.chance(400)) {
          out += ",\"banner\":";
          blob(out, "image/jpeg", 50'000, 900'000);
        }
        // Profiles carry a creation time in only half of the cases, unlike the other collections,
        // which always have one.
        if (rng.chance(500)) created();
        break;
      case Coll::Threadgate:
        own_post();
        out += ",\"allow\":[";
        if (rng.chance(500)) out += "{\"$type\":\"app.bsky.feed.threadgate#mentionRule\"}";
        else out += "{\"$type\":\"app.bsky.feed.threadgate#followingRule\"}";
        out += "],\"hiddenReplies\":[]";
        created();
        break;
      case Coll::Postgate:
        own_post();
        out += ",\"detachedEmbeddingUris\":[],\"embeddingRules\":[{\"$type\":\"app.bsky.feed.postgate#disableRule\"}]";
        created();
        break;
      case Coll::Generator:
        out += ",\"did\":\"did:web:";
        out += rng.pick(kWebHosts);
        out.push_back('"');
        picked(",\"displayName\":", kFeedNames);
        picked(",\"description\":", kDescriptions);
        created();
        break;
      case Coll::List:
        picked(",\"name\":", kListNames);
        out += ",\"purpose\":";
        out += rng.chance(800) ? "\"app.bsky.graph.defs#curatelist\""sv : "\"app.bsky.graph.defs#modlist\""sv;
        picked(",\"description\":", kDescriptions);
        created();
        break;
      case Coll::Starterpack:
        picked(",\"name\":", kListNames);
        out += ",\"list\":";
        at_uri(out, author, "app.bsky.graph.list", earlier(now));
        out += ",\"feeds\":[]";
        created();
        break;
    }
    out.push_back('}');
  }

  const CollInfo& pick_collection() {
    // Walks the table, taking each row's weight off the number drawn. A draw of 700 passes likes
    // (240 left) and follows (90 left) and lands in posts, as 90 is below 150. The final return is
    // not reached while the weights add up to 1000.
    auto r = rng.below(1000);
    for (const auto& c : kCollections) {
      if (r < c.weight) return c;
      r -= c.weight;
    }
    return kCollections[0];
  }

  void event(std::string& out, std::int64_t now) {
    const Actor& author = pick_actor();
    // Steps by 1 to 3, so sequence numbers always rise but leave gaps.
    seq += 1 + rng.below(3);
    // The writer and record() append to the same string, so the order of the calls below is the
    // order of the JSON.
    EventWriter<QuoteJson> w(out);
    const auto r = rng.below(1000);
    if (r < 40) {  // an identity event below 20, an account event from 20
      std::array<char, 24> time_buf;
      // A view into time_buf, which is declared outside the branches so that it outlives the
      // writer calls in both.
      const std::string_view time = iso_text(time_buf, now - rng.range(0, 500'000));
      if (r < 20) {
        std::optional<std::string_view> handle;
        // The other 5% of identity events are written with no handle.
        if (rng.chance(950)) handle = author.handle;
        w.open_with_body(author.did, now, EventKind::Identity);
        w.identity(seq, author.did, time, handle);
      } else {
        // Three quarters report an active account and carry no status; the repeated entry below
        // makes half of the inactive ones "deactivated".
        const bool active = rng.chance(750);
        std::optional<std::string_view> status;
        if (!active) {
          static constexpr std::array kStatus = {"deactivated"sv, "deactivated"sv, "deactivated"sv,
                                                 "takendown"sv,   "suspended"sv,   "deleted"sv};
          status = rng.pick(kStatus);
        }
        w.open_with_body(author.did, now, EventKind::Account);
        w.account(seq, author.did, time, active, status);
      }
      w.close();
      return;
    }

    const CollInfo& c = pick_collection();
    CommitOperation op = CommitOperation::Create;
    // Deletes are rolled first, at 5% for every collection, and the update share applies to what
    // is left. Whatever passes both stays a create.
    if (rng.chance(50)) op = CommitOperation::Delete;
    else if (rng.chance(c.update_share)) op = CommitOperation::Update;

    // `rkey` views this buffer, so it has to live until record() is done: the gate records repeat
    // the key in their post URI.
    char rkey_buf[16];
    std::string_view rkey;
    if (c.coll == Coll::Profile) {
      // A profile has the one fixed key, so its creates, updates and deletes all name the same
      // record.
      rkey = "self";
    } else {
      // A new record's key is from a moment ago; an updated or deleted one is older.
      write_tid(rkey_buf, op == CommitOperation::Create ? now - rng.range(0, 3'000'000) : earlier(now), rng.below(1024));
      rkey = std::string_view(rkey_buf, 13);
    }
    char rev_buf[13];
    // Made from `now` itself, so revisions of later events sort later. Events with the same
    // time_us differ only in the random clock id and can sort either way.
    write_tid(rev_buf, now, rng.below(1024));

    w.open_with_body(author.did, now, EventKind::Commit);
    w.open_commit(std::string_view(rev_buf, 13), op, c.nsid, rkey);
    if (op != CommitOperation::Delete) {
      w.cid_text([&](std::string& o) { append_cid_text(o, rng); });
      // record() appends the value straight to `out`, past the writer, so it must follow the key
      // at once with nothing written in between.
      w.record_key();
      record(out, c, author, rkey, now);
    }
    w.close_commit();
    w.close();
  }
};

// An empty pool is raised to one author, because pick_actor and any_actor index into the pool
// without checking for emptiness.
Generator::Generator(std::uint64_t seed, std::uint32_t authors)
    : s_(std::make_unique<State>(seed, authors == 0 ? 1 : authors)) {}
// Defined here because destroying the State needs its full definition, which this file holds. The
// moves below hand over the State pointer; a moved-from generator has none, so it must not be
// asked for events.
Generator::~Generator() = default;
Generator::Generator(Generator&&) noexcept = default;
Generator& Generator::operator=(Generator&&) noexcept = default;

// Shares its state with next_into: calls to either advance the same random stream and sequence
// number.
std::string Generator::next(std::int64_t time_us) {
  std::string out;
  out.reserve(512);
  s_->event(out, time_us);
  return out;
}

// Appends without clearing, so the caller empties the string between events or gathers several in
// one buffer.
void Generator::next_into(std::string& out, std::int64_t time_us) { s_->event(out, time_us); }

std::size_t Generator::authors() const { return s_->actors.size(); }

// `i` is not checked and must be below authors(). The reference stays valid as long as the State
// does, even when the generator is moved, since the pool itself stays in place.
const std::string& Generator::author_did(std::size_t i) const { return s_->actors[i].did; }

}  // namespace brinewick::synth

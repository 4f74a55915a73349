/*
 * Checks how a subscriber's options become a decision about each event. A query string is parsed
 * into raw lists and numbers, the lists are split into sets, entries ending in `.*` are moved to a
 * set of prefixes, and the resulting filter is matched against events. The same options can later
 * be changed by a JSON message, which is parsed first and then applied to the current settings.
 * The tests are mostly tables with one row per case and share no state, so each can run alone.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/event/event.h"
#include "server/delivery/filter.h"
#include "server/delivery/live_options.h"
#include "server/ws_server/http/subscribe_request.h"

namespace {

using namespace brinewick;
using ws::parse_subscribe_query;

// An empty value counts as not given, and unknown keys and empty pairs are passed over. A repeated
// option is refused even when both values are the same, as in cursor=1&cursor=1.
TEST(SubscribeQuery, ValuesAndErrors) {
  struct Case {
    std::string query;
    std::string error;  // empty: accepted
  };
  // The cursor is a signed 64-bit number: -9223372036854775808 is the lowest taken, and one less
  // is "too small". Booleans are exactly `true` or `false`, so TRUE and 1 are refused.
  const Case cases[] = {
      {"", ""},
      {"cursor=", ""},
      {"cursor=-5", ""},
      {"cursor=+5", ""},
      {"cursor=-9223372036854775808", ""},
      {"cursor=abc", "invalid digit found in string"},
      {"cursor=1.5", "invalid digit found in string"},
      {"cursor=-", "invalid digit found in string"},
      {"cursor=9223372036854775808", "number too large to fit in target type"},
      {"cursor=-9223372036854775809", "number too small to fit in target type"},
      {"compress=TRUE", "provided string was not `true` or `false`"},
      {"compress=1", "provided string was not `true` or `false`"},
      {"compress", ""},
      {"compress=", ""},
      {"requireHello=yes", "provided string was not `true` or `false`"},
      {"compress=true&compress=false", "unsupported value"},
      {"cursor=1&cursor=1", "unsupported value"},
      {"foo=bar&&=&wantedDids", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_subscribe_query(c.query);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.query << ": " << (r.ok() ? std::string() : r.error().message());
    } else {
      ASSERT_FALSE(r.ok()) << c.query;
      EXPECT_EQ(r.error().message(), c.error) << c.query;
    }
  }
}

// maxMessageSizeBytes is an option only with options by message on; off, it
// is an unknown key like any other.
TEST(SubscribeQuery, MaxMessageSizeWithLiveOptions) {
  struct Case {
    std::string query;
    bool live;
    // No value means that the option is absent, empty or not recognised; 0 is a value of its own
    // and must not be confused with that.
    std::optional<std::uint64_t> size;
    std::string error;
  };
  // The size is unsigned, so the limit is 18446744073709551615 and a minus sign is an invalid
  // digit, not a number too small. With live off even "x" passes, since the value is not looked
  // at.
  const Case cases[] = {
      {"maxMessageSizeBytes=1000", false, std::nullopt, ""},
      {"maxMessageSizeBytes=x", false, std::nullopt, ""},
      {"maxMessageSizeBytes=1000", true, 1000, ""},
      {"maxMessageSizeBytes=0", true, 0, ""},
      {"maxMessageSizeBytes=", true, std::nullopt, ""},
      {"maxMessageSizeBytes=18446744073709551615", true, UINT64_MAX, ""},
      {"maxMessageSizeBytes=18446744073709551616", true, std::nullopt, "number too large to fit in target type"},
      {"maxMessageSizeBytes=-1", true, std::nullopt, "invalid digit found in string"},
      {"maxMessageSizeBytes=1&maxMessageSizeBytes=2", true, std::nullopt, "unsupported value"},
  };
  for (const auto& c : cases) {
    auto r = parse_subscribe_query(c.query, c.live);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.query;
      EXPECT_EQ(r.error().message(), c.error) << c.query;
      // A refused query has no result to look at, so the checks below are for accepted ones only.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.query;
    EXPECT_EQ(r->max_message_size, c.size) << c.query;
  }
}

// Keys are decoded as well as values: %77 is "w", so the second DID key is wantedDids again and
// adds to the same list. An escape that is not valid, such as %zz, stays as it is. A decoded comma
// does not split the value here; that is left to build_filter_set().
TEST(SubscribeQuery, DecodesFormEncoding) {
  auto r = parse_subscribe_query("wantedCollections=a%2Cb+c&wantedDids=did%3Aplc%3Ax&%77antedDids=%zz&compress=true");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->wanted_collections, std::vector<std::string>{"a,b c"});
  EXPECT_EQ(r->wanted_dids, (std::vector<std::string>{"did:plc:x", "%zz"}));
  EXPECT_EQ(r->compress, true);
}

TEST(FilterSets, SplitTrimDropCollapse) {
  // In the third case the commas give three pieces: one is empty and dropped, the other two are
  // equal after trimming, and one entry remains. A final `.*` passes through unchanged, as
  // wildcards are not interpreted at this step.
  const std::pair<std::vector<std::string>, delivery::StringSet> cases[] = {
      {{"app.bsky.feed.post", "app.bsky.feed.like"}, {"app.bsky.feed.post", "app.bsky.feed.like"}},
      {{"app.bsky.feed.post,app.bsky.feed.like"}, {"app.bsky.feed.post", "app.bsky.feed.like"}},
      {{" app.bsky.feed.post , ,app.bsky.feed.post"}, {"app.bsky.feed.post"}},
      {{""}, {}},
      {{"\xe3\x80\x80x\xc2\xa0\t"}, {"x"}},  // ideographic space, no-break space, tab
      {{"app.bsky.feed.*"}, {"app.bsky.feed.*"}},
  };
  for (const auto& [values, expected] : cases) EXPECT_EQ(delivery::build_filter_set(values), expected);
}

// The kind and the commit body are set independently, so the tables can build a commit without a
// body or an identity event that carries one.
Event make(EventKind kind, std::string did, std::optional<std::string> collection) {
  Event e;
  e.did = std::move(did);
  e.kind = kind;
  if (collection) {
    Commit c;
    c.collection = *collection;
    e.commit = c;
  }
  return e;
}

// An entry ending in `.*` is stored as a prefix without the star but with its dot: app.bsky.feed.*
// becomes "app.bsky.feed.". Prefixes that cover each other, like "app." and "app.bsky.", are both
// kept. One bad entry refuses the whole filter, even beside a good one.
TEST(FilterSets, CollectionPrefixes) {
  struct Case {
    delivery::StringSet entries;
    delivery::StringSet exact, prefixes;
    bool ok;
  };
  const Case cases[] = {
      {{"app.bsky.feed.post"}, {"app.bsky.feed.post"}, {}, true},
      {{"app.bsky.feed.*", "app.bsky.graph.follow"}, {"app.bsky.graph.follow"}, {"app.bsky.feed."}, true},
      {{"app.*", "app.bsky.*"}, {}, {"app.", "app.bsky."}, true},
      {{"*"}, {}, {}, false},
      {{"app.bsky.feed*"}, {}, {}, false},
      {{"app.*.post"}, {}, {}, false},
      {{"app.bsky.feed.**"}, {}, {}, false},
      {{"app.bsky.feed.post", ".*x"}, {}, {}, false},
  };
  for (const auto& c : cases) {
    auto r = delivery::with_collection_prefixes(delivery::SubscriberFilter{c.entries, {}, {}});
    // The message prints the first entry, so each case needs at least one; an empty set has
    // nothing to dereference.
    ASSERT_EQ(r.ok(), c.ok) << *c.entries.begin();
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "wantedCollections: `*` is allowed only as a final `.*`");
      continue;
    }
    EXPECT_EQ(r->collections, c.exact);
    EXPECT_EQ(r->collection_prefixes, c.prefixes);
  }
}

// An event must pass both the DID part and the collection part, and a part with nothing in it lets
// everything through. The collection part is met by an exact name or by a prefix, and once either
// set has entries only commits can pass.
TEST(Filter, DecisionTable) {
  const std::string post = "app.bsky.feed.post", like = "app.bsky.feed.like";
  const Event commit_post = make(EventKind::Commit, "did:a", post);
  const Event commit_like = make(EventKind::Commit, "did:a", like);
  const Event commit_other_did = make(EventKind::Commit, "did:b", post);
  // Has no collection to compare, so it passes only while there is no collection filter.
  const Event commit_no_body = make(EventKind::Commit, "did:a", std::nullopt);
  const Event identity = make(EventKind::Identity, "did:a", std::nullopt);
  // Carries a wanted collection but is not a commit: the kind decides, so a collection filter
  // refuses it.
  const Event identity_with_commit = make(EventKind::Identity, "did:a", post);
  // DIDs are compared with case, so a filter on did:a does not take this one.
  const Event account_upper = make(EventKind::Account, "DID:A", std::nullopt);

  const Event commit_feedx = make(EventKind::Commit, "did:a", "app.bsky.feedx");
  const Event commit_deeper = make(EventKind::Commit, "did:a", "app.bsky.feed.post.v2");

  struct Case {
    delivery::StringSet collections, prefixes, dids;
    // Needs exactly nine values, because the loop below reads one for each event.
    std::vector<bool> expected;  // for the nine events above, in order
  };
  // In the row with all three sets, the first event passes by prefix and app.bsky.feedx by its
  // exact name, while the post by did:b fails on the DID although its collection matches. The name
  // "app.bsky.feed" alone takes nothing, as an exact name does not cover what lies below it.
  const Case cases[] = {
      {{}, {}, {}, {true, true, true, true, true, true, true, true, true}},
      {{post}, {}, {}, {true, false, true, false, false, false, false, false, false}},
      {{"app.bsky.feed"}, {}, {}, {false, false, false, false, false, false, false, false, false}},
      {{}, {}, {"did:a"}, {true, true, false, true, true, true, false, true, true}},
      {{post}, {}, {"did:a"}, {true, false, false, false, false, false, false, false, false}},
      // A prefix ends at a dot: app.bsky.feed.* does not take app.bsky.feedx.
      {{}, {"app.bsky.feed."}, {}, {true, true, true, false, false, false, false, false, true}},
      {{"app.bsky.feedx"}, {"app.bsky.feed."}, {"did:a"}, {true, true, false, false, false, false, false, true, true}},
      {{}, {"app."}, {}, {true, true, true, false, false, false, false, true, true}},
  };
  // The order here is the order of the columns in expected; a new event goes at the same place in
  // both.
  const Event* events[] = {&commit_post,          &commit_like,   &commit_other_did, &commit_no_body, &identity,
                           &identity_with_commit, &account_upper, &commit_feedx,     &commit_deeper};
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    delivery::SubscriberFilter f{cases[c].collections, cases[c].prefixes, cases[c].dids};
    for (std::size_t i = 0; i < std::size(events); ++i) {
      EXPECT_EQ(delivery::matches(f, *events[i]), cases[c].expected[i]) << "case " << c << " event " << i;
    }
  }
}

// One options message against the settings it replaces: the reason for a
// refusal, or what the settings become.
TEST(OptionsMessage, ParsedAndApplied) {
  // What a message leaves out must come through unchanged, so these values reappear in the
  // accepted rows: the like collection, did:a and 500.
  delivery::LiveSettings start;
  start.filter.collections = {"app.bsky.feed.like"};
  start.filter.dids = {"did:a"};
  start.max_message_size = 500;

  struct Case {
    std::string message;
    std::string error;  // empty: taken
    // Read only for accepted messages; in the refused rows they are fillers.
    delivery::StringSet collections, prefixes, dids;
    std::uint64_t size;
  };
  // A list that is present replaces the old one whole, prefixes included, and an empty list clears
  // it. Its strings are split and trimmed as in a query: " x , y" gives x and y. Unknown payload
  // keys are ignored. The last row is balanced but nested 40 deep and is refused as not valid
  // JSON, whereas "[1]" parses and is refused for not being an object.
  const Case cases[] = {
      {R"({"type":"options_update","payload":{}})", "", {"app.bsky.feed.like"}, {}, {"did:a"}, 500},
      {R"({"type":"options_update","payload":{"wantedCollections":["app.bsky.feed.*"," x , y"]}})", "",
       {"x", "y"}, {"app.bsky.feed."}, {"did:a"}, 500},
      {R"({"payload":{"wantedDids":[],"maxMessageSizeBytes":0},"type":"options_update"})", "",
       {"app.bsky.feed.like"}, {}, {}, 0},
      {R"({"type":"options_update","payload":{"wantedDids":["did:b,did:c"],"extra":1}})", "",
       {"app.bsky.feed.like"}, {}, {"did:b", "did:c"}, 500},
      {"not json", "options message is not valid JSON", {}, {}, {}, 0},
      {"[1]", "options message must be a JSON object", {}, {}, {}, 0},
      {R"({"type":"hello","payload":{}})", "unknown message type; expected options_update", {}, {}, {}, 0},
      {R"({"payload":{}})", "unknown message type; expected options_update", {}, {}, {}, 0},
      {R"({"type":"options_update"})", "options_update needs a payload object", {}, {}, {}, 0},
      {R"({"type":"options_update","payload":{"wantedDids":"did:a"}})", "wantedDids must be a list of strings", {},
       {}, {}, 0},
      {R"({"type":"options_update","payload":{"wantedCollections":[1]}})",
       "wantedCollections must be a list of strings", {}, {}, {}, 0},
      {R"({"type":"options_update","payload":{"maxMessageSizeBytes":-1}})",
       "maxMessageSizeBytes must be a whole number from 0", {}, {}, {}, 0},
      {R"({"type":"options_update","payload":{"maxMessageSizeBytes":1.5}})",
       "maxMessageSizeBytes must be a whole number from 0", {}, {}, {}, 0},
      {R"({"type":"options_update","payload":{"wantedCollections":["app.*.post"]}})",
       "wantedCollections: `*` is allowed only as a final `.*`", {}, {}, {}, 0},
      {std::string(40, '[') + std::string(40, ']'), "options message is not valid JSON", {}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    auto update = delivery::parse_options_update(c.message);
    // A message can be refused in either step, so both errors are brought into one result. Each
    // row is applied to the same start, not to the outcome of the row before.
    Result<delivery::LiveSettings> after = update ? delivery::apply_options_update(start, *update)
                                                  : Result<delivery::LiveSettings>(unexpected(update.error()));
    if (!c.error.empty()) {
      ASSERT_FALSE(after.ok()) << c.message;
      EXPECT_EQ(after.error().message(), c.error) << c.message;
      // A WebSocket control frame carries at most 125 bytes and the status code takes 2 of them,
      // which leaves 123 for the reason. A longer error text would not fit.
      EXPECT_LE(after.error().message().size(), 123u);  // fits a Close frame
      continue;
    }
    ASSERT_TRUE(after.ok()) << c.message << ": " << after.error();
    EXPECT_EQ(after->filter.collections, c.collections) << c.message;
    EXPECT_EQ(after->filter.collection_prefixes, c.prefixes) << c.message;
    EXPECT_EQ(after->filter.dids, c.dids) << c.message;
    EXPECT_EQ(after->max_message_size, c.size) << c.message;
  }
}

}  // namespace

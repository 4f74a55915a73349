#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "event/event.h"
#include "ws_server/filter.h"
#include "ws_server/subscribe_request.h"

namespace {

using namespace brinewick;
using ws::parse_subscribe_query;

TEST(SubscribeQuery, ValuesAndErrors) {
  struct Case {
    std::string query;
    std::string error;  // empty: accepted
  };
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
      EXPECT_TRUE(r.ok()) << c.query << ": " << (r.ok() ? std::string() : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.query;
      EXPECT_EQ(r.error(), c.error) << c.query;
    }
  }
}

TEST(SubscribeQuery, DecodesFormEncoding) {
  auto r = parse_subscribe_query("wantedCollections=a%2Cb+c&wantedDids=did%3Aplc%3Ax&%77antedDids=%zz&compress=true");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->wanted_collections, std::vector<std::string>{"a,b c"});
  EXPECT_EQ(r->wanted_dids, (std::vector<std::string>{"did:plc:x", "%zz"}));
  EXPECT_EQ(r->compress, true);
}

TEST(FilterSets, SplitTrimDropCollapse) {
  const std::pair<std::vector<std::string>, ws::StringSet> cases[] = {
      {{"app.bsky.feed.post", "app.bsky.feed.like"}, {"app.bsky.feed.post", "app.bsky.feed.like"}},
      {{"app.bsky.feed.post,app.bsky.feed.like"}, {"app.bsky.feed.post", "app.bsky.feed.like"}},
      {{" app.bsky.feed.post , ,app.bsky.feed.post"}, {"app.bsky.feed.post"}},
      {{""}, {}},
      {{"\xe3\x80\x80x\xc2\xa0\t"}, {"x"}},  // ideographic space, no-break space, tab
      {{"app.bsky.feed.*"}, {"app.bsky.feed.*"}},
  };
  for (const auto& [values, expected] : cases) EXPECT_EQ(ws::build_filter_set(values), expected);
}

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

TEST(Filter, DecisionTable) {
  const std::string post = "app.bsky.feed.post", like = "app.bsky.feed.like";
  const Event commit_post = make(EventKind::Commit, "did:a", post);
  const Event commit_like = make(EventKind::Commit, "did:a", like);
  const Event commit_other_did = make(EventKind::Commit, "did:b", post);
  const Event commit_no_body = make(EventKind::Commit, "did:a", std::nullopt);
  const Event identity = make(EventKind::Identity, "did:a", std::nullopt);
  const Event identity_with_commit = make(EventKind::Identity, "did:a", post);
  const Event account_upper = make(EventKind::Account, "DID:A", std::nullopt);

  struct Case {
    ws::StringSet collections, dids;
    std::vector<bool> expected;  // for the seven events above, in order
  };
  const Case cases[] = {
      {{}, {}, {true, true, true, true, true, true, true}},
      {{post}, {}, {true, false, true, false, false, false, false}},
      {{"app.bsky.feed"}, {}, {false, false, false, false, false, false, false}},
      {{}, {"did:a"}, {true, true, false, true, true, true, false}},
      {{post}, {"did:a"}, {true, false, false, false, false, false, false}},
  };
  const Event* events[] = {&commit_post, &commit_like,          &commit_other_did, &commit_no_body,
                           &identity,    &identity_with_commit, &account_upper};
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    ws::SubscriberFilter f{cases[c].collections, cases[c].dids};
    for (std::size_t i = 0; i < std::size(events); ++i) {
      EXPECT_EQ(ws::matches(f, *events[i]), cases[c].expected[i]) << "case " << c << " event " << i;
    }
  }
}

}  // namespace

// The metrics registry and its Prometheus text page. The exact page form is
// checked on private registries; the process-wide metrics are checked by
// content that holds whatever else the process has already done with them.
#include "server/metrics/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <latch>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace m = brinewick::metrics;

// getline drops the line feed and adds no empty line for a final one, so "a\n" gives one line and
// "" gives none. "a" gives the same result as "a\n", so a caller that cares about the final line
// feed has to check the page itself.
std::vector<std::string> lines_of(const std::string& page) {
  std::vector<std::string> out;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The sample lines of one family, in page order.
std::vector<std::string> samples_of(const std::string& page, const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(page)) {
    // rfind(x, 0) can match at position 0 only, so it is a prefix test. The character after the
    // name must be "{" (labelled) or a space (unlabelled), so asking for "a_total" does not also
    // collect the samples of "a_total_more". HELP and TYPE lines start with "#" and drop out.
    if (line.rfind(name + "{", 0) == 0 || line.rfind(name + " ", 0) == 0) out.push_back(line);
  }
  return out;
}

// Every family is a HELP line, a TYPE line and at least one sample of that
// name; families come in ascending byte order of name; the page ends with a
// line feed.
void expect_well_formed(const std::string& page) {
  // back() on an empty string is undefined, so this check has to stop the helper. ASSERT returns
  // from this helper, not from the test that called it.
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.back(), '\n');
  const auto lines = lines_of(page);
  // The empty string is less than a non-empty name, so the first family passes the order check
  // below. Because that check is a strict less-than, it also rejects the same family appearing
  // twice in a row.
  std::string previous;
  std::size_t i = 0;
  while (i < lines.size()) {
    ASSERT_EQ(lines[i].rfind("# HELP ", 0), 0U) << lines[i];
    // The name starts at 7, the length of "# HELP ", and ends before the next space. In "# HELP
    // c_gauge A gauge" that space is at 14, so substr(7, 7) gives "c_gauge".
    const std::string name = lines[i].substr(7, lines[i].find(' ', 7) - 7);
    EXPECT_LT(previous, name);
    previous = name;
    ASSERT_LT(i + 1, lines.size());
    EXPECT_TRUE(lines[i + 1] == "# TYPE " + name + " counter" ||
                lines[i + 1] == "# TYPE " + name + " gauge")
        << lines[i + 1];
    i += 2;
    std::size_t samples = 0;
    // The samples end at the next line that starts with "# ". The outer loop then requires that
    // line to be a HELP line, so a stray comment or a second TYPE line fails there.
    while (i < lines.size() && lines[i].rfind("# ", 0) != 0) {
      EXPECT_TRUE(lines[i].rfind(name + "{", 0) == 0 || lines[i].rfind(name + " ", 0) == 0)
          << lines[i];
      ++samples;
      ++i;
    }
    EXPECT_GT(samples, 0U) << name;
  }
}

// --- page form on a private registry ----------------------------------------------

TEST(MetricsPage, ExactForm) {
  // The families are added in the order b, c, a, so the ascending order expected below has to come
  // from render() and not from registration. a_unused_total gets no series and must be missing
  // from the page altogether.
  m::Registry r;
  auto& family = r.add_counter_family("b_family_total", "Help with a \\ and a\nline feed", "kind");
  auto& gauge = r.add_gauge("c_gauge", "A gauge");
  auto& counter = r.add_counter("a_counter_total", "A counter");
  r.add_counter_family("a_unused_total", "Never used", "x");

  family.with("zeta").inc(4096);
  family.with("\xc3\xa9t\xc3\xa9").inc();  // bytes above ASCII sort last
  // with() alone creates the series, so "Alpha" appears with the value 0.
  family.with("Alpha");
  family.with("quote\" back\\ lf\n").inc(2);
  // The second lookup must reach the series made above: 4096 + 1 = 4097. A fresh series here would
  // lose the first count.
  family.with("zeta").inc();
  gauge.set(-3);
  // The largest 64-bit value must be printed in full as 18446744073709551615; passing through a
  // double or a signed type would change it.
  counter.inc(UINT64_MAX);

  // Help text escapes the backslash and the line feed; label values escape the quote as well. The
  // literals are escaped once more for C++, so four backslashes here are two on the page.
  EXPECT_EQ(r.render(),
            "# HELP a_counter_total A counter\n"
            "# TYPE a_counter_total counter\n"
            "a_counter_total 18446744073709551615\n"
            "# HELP b_family_total Help with a \\\\ and a\\nline feed\n"
            "# TYPE b_family_total counter\n"
            "b_family_total{kind=\"Alpha\"} 0\n"
            "b_family_total{kind=\"quote\\\" back\\\\ lf\\n\"} 2\n"
            "b_family_total{kind=\"zeta\"} 4097\n"
            "b_family_total{kind=\"\xc3\xa9t\xc3\xa9\"} 1\n"
            "# HELP c_gauge A gauge\n"
            "# TYPE c_gauge gauge\n"
            "c_gauge -3\n");
}

TEST(MetricsPage, EmptyRegistryAndEmptyFamiliesRenderNothing) {
  m::Registry r;
  EXPECT_EQ(r.render(), "");
  r.add_counter_family("f_total", "F", "l");
  EXPECT_EQ(r.render(), "");
  // f_total is still registered without a series, so this page also shows an empty family being
  // left out beside one that is shown.
  r.add_counter_family("g_total", "G", "l").with("v");
  EXPECT_EQ(r.render(), "# HELP g_total G\n# TYPE g_total counter\ng_total{l=\"v\"} 0\n");
}

TEST(MetricsPage, NameRegisteredTwiceIsRefused) {
  m::Registry r;
  r.add_counter("dup", "first");
  // Names are unique across kinds: a gauge and a counter family both collide with the plain
  // counter.
  EXPECT_THROW(r.add_gauge("dup", "second"), std::logic_error);
  EXPECT_THROW(r.add_counter_family("dup", "third", "l"), std::logic_error);
}

TEST(MetricsPage, SeriesStayPutAndSortedAsTheFamilyGrows) {
  m::Registry r;
  auto& family = r.add_counter_family("grow_total", "Grows", "n");
  constexpr int kLabels = 1000;
  // The addresses are kept while the family grows to 1000 series, and the second pass must find
  // the same ones. Callers rely on this when they hold on to a Counter reference instead of
  // looking it up again.
  std::vector<m::Counter*> first;
  for (int i = 0; i < kLabels; ++i) first.push_back(&family.with("s" + std::to_string(i)));
  for (int i = 0; i < kLabels; ++i) {
    EXPECT_EQ(&family.with("s" + std::to_string(i)), first[static_cast<std::size_t>(i)]);
  }

  const auto samples = samples_of(r.render(), "grow_total");
  ASSERT_EQ(samples.size(), static_cast<std::size_t>(kLabels));
  // Whole lines are compared, not bare labels. That gives the same order here because the quote
  // that closes "s1" (0x22) sorts before the "0" (0x30) that continues "s10".
  EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end()));
}

// Several threads create and bump the same series in different orders while
// another renders and registers; nothing is lost and every page is whole.
TEST(MetricsPage, ConcurrentUseAddsUp) {
  m::Registry r;
  auto& family = r.add_counter_family("conc_total", "Concurrent", "l");
  auto& counter = r.add_counter("plain_total", "Plain");
  auto& gauge = r.add_gauge("level", "Level");
  constexpr int kThreads = 4;
  constexpr int kLabels = 64;
  constexpr int kRounds = 200;

  // The count is one more than the workers because the main thread waits on the latch too, so
  // rendering and registering start together with the updates.
  std::latch start(kThreads + 1);
  // Each worker writes to its own inner vector, and the main thread reads them after the join, so
  // this needs no lock.
  std::vector<std::vector<m::Counter*>> seen(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[static_cast<std::size_t>(t)].resize(kLabels);
      for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < kLabels; ++k) {
          // Even threads walk the labels upwards and odd ones downwards, so series are created
          // from both ends of the sorted order at once. For k = 0 the labels are 0 and 63. Either
          // way a thread visits each label once a round.
          const int label = (t % 2 == 0) ? k : kLabels - 1 - k;
          m::Counter& c = family.with("label-" + std::to_string(label));
          c.inc();
          seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(label)] = &c;
          counter.inc(2);
          // The gauge can stand above 0 in a page rendered meanwhile, but the pairs cancel out, so
          // it must be 0 after the join.
          gauge.inc();
          gauge.dec();
        }
      }
    });
  }
  std::vector<std::string> pages;
  {
    start.arrive_and_wait();
    for (int i = 0; i < 20; ++i) {
      // A new family is added before each render, so the set of families changes while the workers
      // update theirs. In byte order late_10_total comes before late_2_total, which is what
      // expect_well_formed demands.
      r.add_counter("late_" + std::to_string(i) + "_total", "Registered while others run").inc();
      pages.push_back(r.render());
    }
  }
  for (auto& w : workers) w.join();

  for (const std::string& page : pages) expect_well_formed(page);
  // The threads must have received the same Counter for the same label, whichever of them created
  // it.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[static_cast<std::size_t>(t)], seen[0]);
  for (int k = 0; k < kLabels; ++k) {
    // Each label gets 4 threads * 200 rounds = 800. The plain counter gets 2 for each of those
    // over 64 labels, which is 102400.
    EXPECT_EQ(family.with("label-" + std::to_string(k)).get(), std::uint64_t{kThreads * kRounds});
  }
  EXPECT_EQ(counter.get(), std::uint64_t{2 * kThreads * kRounds * kLabels});
  EXPECT_EQ(gauge.get(), 0);
  EXPECT_EQ(samples_of(r.render(), "conc_total").size(), static_cast<std::size_t>(kLabels));
}

// --- the process-wide metrics ----------------------------------------------------

struct Definition {
  std::function<void()> touch;  // registers the metric and gives it a series
  std::string name;
  std::string type;
  std::string help;
};

// The expected texts are written out here apart from the registration, so a change to a name, type
// or help text has to be made in both places. Labelled metrics call with() because a family
// without a series is not rendered; none of the touches raises a count.
std::vector<Definition> definitions() {
  return {
      {[] { m::subscribers_connected(); }, "brinewick_server_subscribers_connected", "gauge",
       "Currently-connected WS subscribers"},
      {[] { m::subscribers_total().with("opened"); }, "brinewick_server_subscribers_total",
       "counter", "Lifetime count of subscriber connections"},
      {[] { m::subscriber_dropouts_total().with("client_closed"); },
       "brinewick_server_subscriber_dropouts_total", "counter",
       "Subscribers disconnected by reason"},
      {[] { m::events_sent_total().with("false"); }, "brinewick_server_events_sent_total",
       "counter", "Events sent to subscribers"},
      {[] { m::bytes_sent_total().with("false"); }, "brinewick_server_bytes_sent_total", "counter",
       "Bytes written to subscribers (post-compression)"},
      {[] { m::relay_events_total().with("app.bsky.feed.post"); }, "brinewick_relay_events_total",
       "counter",
       "Events delivered to subscribers, post-filter, labelled by collection NSID (or "
       "<kind:identity>/<kind:account> for non-commit frames)"},
      {[] { m::relay_bytes_total().with("app.bsky.feed.post"); }, "brinewick_relay_bytes_total",
       "counter",
       "Bytes delivered to subscribers (on-wire size, post-compression when enabled), labelled by "
       "collection NSID"},
      {[] { m::subscriber_events_lagged_total(); },
       "brinewick_server_subscriber_events_lagged_total", "counter",
       "Events a subscriber missed because the broadcast buffer lapped them (slow consumer). The "
       "connection stays open; this counts the gap size."},
      {[] { m::ipc_deserialize_errors_total(); }, "brinewick_server_ipc_deserialize_errors_total",
       "counter", "IPC frames received from the translator that failed JSON deserialisation"},
      {[] { m::translator_connected(); }, "brinewick_server_translator_connected", "gauge",
       "1 if the translator UDS is attached, else 0"},
  };
}

TEST(ProcessMetrics, TheTenMetricsRenderWithTheirNamesKindsAndHelp) {
  const auto defs = definitions();
  // The touches must come before the render, or a metric that nothing has used yet would be
  // missing from the page.
  for (const Definition& d : defs) d.touch();
  const std::string page = m::render_page();
  expect_well_formed(page);
  for (const Definition& d : defs) {
    SCOPED_TRACE(d.name);
    // One search covers both lines, so they must be adjacent and the help must run to the end of
    // its line. The help is compared unescaped, which works because none of these texts holds a
    // backslash or a line feed.
    EXPECT_NE(
        page.find("# HELP " + d.name + " " + d.help + "\n# TYPE " + d.name + " " + d.type + "\n"),
        std::string::npos);
  }
  // Label names as they appear in the samples.
  EXPECT_EQ(samples_of(page, "brinewick_server_subscribers_total")
                .front()
                .rfind("brinewick_server_subscribers_total{outcome=\"", 0),
            0U);
  // The search stops at the space before the value, so the count reached so far in the process
  // does not matter.
  EXPECT_NE(page.find("brinewick_server_subscriber_dropouts_total{reason=\"client_closed\"} "),
            std::string::npos);
  EXPECT_NE(page.find("brinewick_server_events_sent_total{compressed=\"false\"} "),
            std::string::npos);
  EXPECT_NE(page.find("brinewick_server_bytes_sent_total{compressed=\"false\"} "),
            std::string::npos);
  EXPECT_NE(page.find("brinewick_relay_bytes_total{collection=\"app.bsky.feed.post\"} "),
            std::string::npos);
}

// Several threads touch every metric at once; each sees the same handles, and
// each metric is registered once.
TEST(ProcessMetrics, FirstTouchFromManyThreadsRegistersOnce) {
  constexpr int kThreads = 4;
  const auto handles = [] {
    // The handles have different types, so they are compared as plain addresses, in a fixed order
    // that lets whole vectors be compared.
    return std::vector<const void*>{
        &m::subscribers_connected(),
        &m::subscribers_total(),
        &m::subscriber_dropouts_total(),
        &m::events_sent_total(),
        &m::bytes_sent_total(),
        &m::relay_events_total(),
        &m::relay_bytes_total(),
        &m::subscriber_events_lagged_total(),
        &m::ipc_deserialize_errors_total(),
        &m::translator_connected(),
    };
  };
  std::latch start(kThreads);
  std::vector<std::vector<const void*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[static_cast<std::size_t>(t)] = handles();
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[static_cast<std::size_t>(t)], seen[0]);

  // Taking the handles gives the labelled families no series, so they are touched here to make
  // sure that each one is on the page.
  for (const Definition& d : definitions()) d.touch();
  const std::string page = m::render_page();
  for (const Definition& d : definitions()) {
    std::size_t count = 0;
    // The space after the name ends it, so a longer name with the same beginning is not counted.
    // The search resumes one byte on and counts repeats.
    for (std::size_t at = page.find("# HELP " + d.name + " "); at != std::string::npos;
         at = page.find("# HELP " + d.name + " ", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1U) << d.name;
  }
}

// The sixteen labels created in advance.
const std::vector<std::string> kInitialLabels = {
    "<kind:account>",           "<kind:identity>",         "app.bsky.actor.profile",
    "app.bsky.feed.generator",  "app.bsky.feed.like",      "app.bsky.feed.post",
    "app.bsky.feed.postgate",   "app.bsky.feed.repost",    "app.bsky.feed.threadgate",
    "app.bsky.graph.block",     "app.bsky.graph.follow",   "app.bsky.graph.list",
    "app.bsky.graph.listblock", "app.bsky.graph.listitem", "app.bsky.graph.starterpack",
    "app.bsky.labeler.service",
};

TEST(ProcessMetrics, RelaySeriesCreatedInAdvance) {
  const std::vector<std::string>& labels = kInitialLabels;
  // Series this test adds itself are told apart by their "test." prefix.
  const auto relay_samples = [](const std::string& page, const std::string& family) {
    auto all = samples_of(page, family);
    // The metrics outlive the test, so a repeated run in the same process finds the "test." series
    // already there, with counts that are not 0.
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](const std::string& l) {
                               return l.find("{collection=\"test.") != std::string::npos;
                             }),
              all.end());
    return all;
  };

  m::create_relay_series();
  const std::string page = m::render_page();
  expect_well_formed(page);
  for (const std::string family : {"brinewick_relay_events_total", "brinewick_relay_bytes_total"}) {
    std::vector<std::string> expected;
    // The labels are used in the order of kInitialLabels without sorting, so that list must stay
    // in ascending byte order ("<" comes before "a"). The values must be 0, so no other test in
    // this process may count under these labels; calling with() on them does no harm.
    for (const auto& l : labels) expected.push_back(family + "{collection=\"" + l + "\"} 0");
    EXPECT_EQ(relay_samples(page, family), expected);
  }
  EXPECT_EQ(page.find("<kind:commit_no_body>"), std::string::npos);

  m::create_relay_series();
  // A second call must add no series and change no value, so the whole page stays the same.
  EXPECT_EQ(m::render_page(), page);

  // A collection outside the sixteen, holding a quote and a backslash, gets its
  // own series, escaped; a second delivery adds to the same series.
  const std::string odd = "test.odd\"name\\x";
  // with() creates the series at 0 if it is new, and the old value is subtracted out below. Two
  // deliveries of 100 bytes must add 2 events and 200 bytes.
  const std::uint64_t events_before = m::relay_events_total().with(odd).get();
  const std::uint64_t bytes_before = m::relay_bytes_total().with(odd).get();
  for (int i = 0; i < 2; ++i) {
    m::relay_events_total().with(odd).inc();
    m::relay_bytes_total().with(odd).inc(100);
  }
  const std::string after = m::render_page();
  EXPECT_NE(after.find("brinewick_relay_events_total{collection=\"test.odd\\\"name\\\\x\"} " +
                       std::to_string(events_before + 2) + "\n"),
            std::string::npos);
  EXPECT_NE(after.find("brinewick_relay_bytes_total{collection=\"test.odd\\\"name\\\\x\"} " +
                       std::to_string(bytes_before + 200) + "\n"),
            std::string::npos);
}

// --- the limit on collection series ----------------------------------------------


// The relay families on a private registry, with their series limited.
struct LimitedRelay {
  explicit LimitedRelay(std::uint64_t limit)
      : events(r.add_counter_family("relay_events_total", "Events", "collection")),
        bytes(r.add_counter_family("relay_bytes_total", "Bytes", "collection")),
        series(events, bytes, limit) {}

  // Counts one delivery of `size` bytes under the label's series.
  void deliver(const std::string& label, std::uint64_t size = 10) {
    // One lookup picks the series for both counters, so events and bytes of a delivery land under
    // the same label, be it the collection's own or "<other>".
    const m::RelayCounters c = series.counters(label);
    c.events->inc();
    c.bytes->inc(size);
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& line : samples_of(r.render(), "relay_events_total")) {
      // The label lies between =" and the last "}, so relay_events_total{collection="c.a"} 0 gives
      // c.a. Escapes are not undone, so the labels used with this helper must not need any.
      const auto open = line.find("=\"") + 2;
      out.push_back(line.substr(open, line.rfind("\"}") - open));
    }
    return out;
  }

  // Members are initialised in this order, not in the order of the constructor's list. The
  // registry must exist before the families are added to it, and both families before the series
  // object that is built from them.
  m::Registry r;
  m::CounterFamily& events;
  m::CounterFamily& bytes;
  m::CollectionSeries series;
};

// Past the limit, new collections count under "<other>"; collections that
// have a series keep it; the labels created in advance and the one of
// commits without a body never count under "<other>" nor against the limit.
TEST(CollectionSeries, CollectionsPastTheLimitCountUnderOther) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::vector<std::string> delivered;  // in this order
    std::vector<std::string> own;        // collections with a series of their own, sorted
    std::int64_t other_events;           // -1: no "<other>" series
  };
  // In "past it", c.a, c.b and c.c take the three places. c.d, c.e and the second c.d then go to
  // "<other>", which makes 3 events. In the reserved case three deliveries use up nothing, so c.a
  // still gets the one place and c.b goes to "<other>".
  const Case cases[] = {
      {"under the limit", 3, {"c.a", "c.b", "c.a"}, {"c.a", "c.b"}, -1},
      {"past it", 3, {"c.a", "c.b", "c.c", "c.d", "c.e", "c.d"}, {"c.a", "c.b", "c.c"}, 3},
      {"a known one after the limit keeps its series", 2, {"c.a", "c.b", "c.c", "c.a"}, {"c.a", "c.b"}, 1},
      {"reserved labels do not count", 1,
       {"<kind:commit_no_body>", "app.bsky.feed.post", "<kind:identity>", "c.a", "c.b"}, {"c.a"}, 1},
      {"no own series at all", 0, {"c.a", "<kind:commit_no_body>", "c.b"}, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitedRelay relay(c.limit);
    relay.series.create_initial();
    for (const auto& label : c.delivered) relay.deliver(label);
    std::vector<std::string> want = kInitialLabels;
    for (const auto& own : c.own) want.push_back(own);
    const auto& d = c.delivered;
    // Unlike the sixteen labels, this one has no series until a delivery uses it, so it is
    // expected only where the case delivers it.
    if (std::find(d.begin(), d.end(), "<kind:commit_no_body>") != d.end()) want.push_back("<kind:commit_no_body>");
    if (c.other_events >= 0) want.push_back("<other>");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(relay.labels(), want);
    const auto other = relay.events.find("<other>");
    // find() gives null for a missing series, where with() would create it. Turning null into -1
    // keeps "no series" apart from a series that stands at 0.
    EXPECT_EQ(other ? static_cast<std::int64_t>(other->get()) : -1, c.other_events);
    if (other) {
      // deliver() counts 10 bytes by default, so three events under "<other>" must come with 30
      // bytes.
      EXPECT_EQ(relay.bytes.find("<other>")->get(), other->get() * 10);
    }
    for (const auto& label : kInitialLabels) EXPECT_NE(relay.events.find(label), nullptr) << label;
  }
}

// A flood of distinct collections from several threads at once: exactly the
// limit gets series, every delivery is counted once, and the page stays small.
TEST(CollectionSeries, FloodOfCollectionsKeepsThePageBounded) {
  constexpr int kThreads = 4, kEach = 25000;
  constexpr std::uint64_t kLimit = 100;
  LimitedRelay relay(kLimit);
  relay.series.create_initial();
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // The thread number is part of the name, so the 4 * 25000 = 100000 collections are distinct
      // and each is delivered once.
      for (int i = 0; i < kEach; ++i) relay.deliver("com.example.t" + std::to_string(t) + ".c" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  const std::string page = relay.r.render();
  expect_well_formed(page);
  // 16 labels made in advance, 100 collections and "<other>" make 117. Which collections win a
  // place depends on scheduling, so the number is checked and not the names.
  EXPECT_EQ(relay.labels().size(), kInitialLabels.size() + kLimit + 1);
  std::uint64_t events = 0;
  // The 100 winners hold one event each and "<other>" holds the remaining 99900, so a delivery
  // lost or counted twice would show in the sum.
  for (const auto& label : relay.labels()) events += relay.events.find(label)->get();
  EXPECT_EQ(events, std::uint64_t{kThreads} * kEach);
  EXPECT_LT(page.size(), 32u * 1024) << "of " << kThreads * kEach << " collections";
}

TEST(ProcessMetrics, OpenedComesBeforeRejectedCapacity) {
  // The later label is counted first, so a page in order of creation could put it ahead of
  // "opened".
  m::subscribers_total().with("rejected_capacity").inc();
  m::subscribers_total().with("opened").inc();
  const auto samples = samples_of(m::render_page(), "brinewick_server_subscribers_total");
  // The expected lines use the counts read after the render, which match because nothing updates
  // them in between.
  const std::string opened = "brinewick_server_subscribers_total{outcome=\"opened\"} " +
                             std::to_string(m::subscribers_total().with("opened").get());
  const std::string rejected =
      "brinewick_server_subscribers_total{outcome=\"rejected_capacity\"} " +
      std::to_string(m::subscribers_total().with("rejected_capacity").get());
  const auto at_opened = std::find(samples.begin(), samples.end(), opened);
  const auto at_rejected = std::find(samples.begin(), samples.end(), rejected);
  ASSERT_NE(at_opened, samples.end());
  ASSERT_NE(at_rejected, samples.end());
  EXPECT_LT(at_opened, at_rejected);
}

TEST(ProcessMetrics, ConcurrentUpdatesAddUp) {
  constexpr int kThreads = 4;
  constexpr int kIterations = 5000;
  auto& lagged = m::subscriber_events_lagged_total();
  auto& connected = m::subscribers_connected();
  auto& bytes = m::bytes_sent_total().with("true");
  // These metrics are shared by the whole process, so the checks compare differences and not
  // absolute values.
  const std::uint64_t lagged_before = lagged.get();
  const std::int64_t connected_before = connected.get();
  const std::uint64_t bytes_before = bytes.get();

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        lagged.inc(500);
        connected.inc();
        // This looks the series up again each time while the test holds a reference to it; both
        // ways must reach the same counter. The total is 7 * 4 * 5000 = 140000.
        m::bytes_sent_total().with("true").inc(7);
        connected.dec();
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(lagged.get() - lagged_before, std::uint64_t{500} * kThreads * kIterations);
  EXPECT_EQ(connected.get(), connected_before);
  EXPECT_EQ(bytes.get() - bytes_before, std::uint64_t{7} * kThreads * kIterations);
  const std::string page = m::render_page();
  EXPECT_NE(page.find("brinewick_server_subscriber_events_lagged_total " +
                      std::to_string(lagged.get()) + "\n"),
            std::string::npos);
}

}  // namespace

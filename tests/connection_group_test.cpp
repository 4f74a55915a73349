// The connection group of an event loop: its mirror of the ring, and what a
// subscriber connection takes from it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <zstd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "server/broadcast/channel.h"
#include "core/dictionary.h"
#include "server/event/published_event.h"
#include "server/metrics/metrics.h"
#include "server/ws_server/stream/connection_group.h"
#include "server/delivery/filter.h"
#include "server/ws_server/stream/loop_check.h"
#include "server/ws_server/stream/subscriber.h"

namespace {

namespace asio = boost::asio;
using brinewick::EventPtr;
using brinewick::PublishedEvent;
using brinewick::ws::ConnectionGroup;
using brinewick::ws::EventMirror;
using brinewick::ws::RouteIndex;
using brinewick::delivery::SubscriberFilter;
using Sender = brinewick::broadcast::Sender<PublishedEvent>;

EventPtr event(std::int64_t time_us) {
  brinewick::Event e;
  e.did = "did:plc:group";
  e.time_us = time_us;
  e.kind = brinewick::EventKind::Identity;
  e.identity.emplace();
  return std::make_shared<const PublishedEvent>(std::move(e));
}

// A commit whose record is a string of `record_bytes` bytes.
EventPtr large_event(std::int64_t time_us, std::size_t record_bytes) {
  brinewick::Event e;
  e.did = "did:plc:group";
  e.time_us = time_us;
  e.commit.emplace();
  e.commit->collection = "app.bsky.feed.post";
  e.commit->record = brinewick::RecordJson::from_canonical("\"" + std::string(record_bytes, 'x') + "\"");
  return std::make_shared<const PublishedEvent>(std::move(e));
}

brinewick::Event commit_of(std::string did, std::string collection) {
  brinewick::Event e;
  e.did = std::move(did);
  e.kind = brinewick::EventKind::Commit;
  e.commit.emplace();
  e.commit->collection = std::move(collection);
  return e;
}

EventPtr published(brinewick::Event e, std::int64_t time_us) {
  e.time_us = time_us;
  return std::make_shared<const PublishedEvent>(std::move(e));
}

std::int64_t time_us_of(const std::string& json) {
  const auto at = json.find("\"time_us\":");
  return at == std::string::npos ? -1 : std::strtoll(json.c_str() + at + 10, nullptr, 10);
}

TEST(EventMirror, FindsTheOldestHeldEventPastLapsAndHoles) {
  EventMirror m(4);
  m.start_at(10);
  for (int i = 0; i < 3; ++i) m.push(event(i));  // 10, 11, 12
  m.skip(2);                                     // 13, 14 never taken
  m.push(event(15));                             // 15 overwrites 11's slot
  struct Case {
    std::uint64_t from, first_held;
  };
  const Case cases[] = {{10, 12}, {11, 12}, {12, 12}, {13, 15}, {14, 15}, {15, 15}, {16, 16}};
  for (const auto& c : cases) EXPECT_EQ(m.first_held_from(c.from), c.first_held) << c.from;
  EXPECT_EQ(m.at(11), nullptr) << "overwritten";
  EXPECT_EQ(m.at(13), nullptr) << "never taken";
  EXPECT_NE(m.at(15), nullptr);
}

// Events the ring has let go are let go here too, and are not found again.
TEST(EventMirror, ReleasesWhatTheRingNoLongerHolds) {
  EventMirror m(8);
  m.start_at(20);
  std::vector<std::weak_ptr<const PublishedEvent>> pushed;
  for (int i = 0; i < 6; ++i) {  // 20..25
    auto e = event(i);
    pushed.push_back(e);
    m.push(std::move(e));
  }
  m.release_before(23);
  for (std::uint64_t seq = 20; seq < 23; ++seq) EXPECT_EQ(m.at(seq), nullptr) << seq;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pushed[i].expired()) << i;
  EXPECT_NE(m.at(23), nullptr);
  EXPECT_EQ(m.first_held_from(20), 23u);
  m.release_before(21);  // behind what was released: nothing changes
  EXPECT_EQ(m.first_held_from(20), 23u);
  m.release_before(1000);  // past the tail: everything goes, the tail stays
  EXPECT_EQ(m.first_held_from(20), 26u);
  EXPECT_EQ(m.tail(), 26u);
  for (const auto& p : pushed) EXPECT_TRUE(p.expired());
}

// A subscriber connection on a loopback socket, read from the client's end.
class Client {
 public:
  // small_buffers: both ends' socket buffers as small as the kernel allows,
  // so that a large event does not fit until the client reads.
  Client(asio::io_context& io, const Sender& tx, ConnectionGroup& group, bool small_buffers = false,
         brinewick::ws::SubscriberSetup setup = {}) {
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    if (small_buffers) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(acceptor.local_endpoint().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    asio::ip::tcp::socket server_end(io);
    acceptor.accept(server_end);
    if (small_buffers) server_end.set_option(asio::socket_base::send_buffer_size(small));
    auto state = std::make_shared<brinewick::ws::ServerState>(brinewick::ws::ServerState{tx, 10, {}});
    state->live_options = true;
    brinewick::ws::start_subscriber(std::move(server_end), "", std::move(setup), state,
                                    std::move(*state->slots->try_take(1)), group);
  }
  ~Client() { ::close(fd_); }

  // A text message from the client (masked, as clients send).
  void send_text(const std::string& payload) {
    std::string f(1, '\x81');
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xff));
    }
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    ASSERT_EQ(::send(fd_, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
  }

  // Text frames that arrived within the time, as their payloads.
  std::vector<std::string> read(asio::io_context& io, std::size_t n,
                                std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      io.poll();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) != 1) continue;
      char tmp[65536];
      const ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
      if (r <= 0) break;
      buf_.append(tmp, static_cast<std::size_t>(r));
      while (buf_.size() >= 2) {
        std::size_t len = static_cast<std::uint8_t>(buf_[1]) & 0x7f;
        std::size_t head = 2;
        if (len >= 126) {
          head += len == 126 ? 2 : 8;
          if (buf_.size() < head) break;
          len = 0;
          for (std::size_t k = 2; k < head; ++k) len = len << 8 | static_cast<std::uint8_t>(buf_[k]);
        }
        if (buf_.size() < head + len) break;
        got.push_back(buf_.substr(head, len));
        buf_.erase(0, head + len);
      }
    }
    return got;
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// The index's choice for a table of filters and events: every connection
// whose filter accepts the event is filed under one of the event's keys, and
// a key that says it settles the verdict is right. Filters that restrict
// nothing are not filed. The events noted under a key stay for the walk,
// also once the key has gone with its last connection.
TEST(RouteIndex, FindsEveryConnectionWhoseFilterAcceptsAnEvent) {
  const std::string post = "app.bsky.feed.post", like = "app.bsky.feed.like", follow = "app.bsky.graph.follow";
  const std::string alice = "did:plc:alice", bob = "did:plc:bob";
  auto filter = [](std::vector<std::string> collections, std::vector<std::string> prefixes,
                   std::vector<std::string> dids) {
    SubscriberFilter f;
    f.collections.insert(collections.begin(), collections.end());
    f.collection_prefixes.insert(prefixes.begin(), prefixes.end());
    f.dids.insert(dids.begin(), dids.end());
    return f;
  };
  const std::map<std::string, SubscriberFilter> filters = {
      {"nothing", filter({}, {}, {})},
      {"one collection", filter({post}, {}, {})},
      {"two collections", filter({post, like}, {}, {})},
      {"a prefix", filter({}, {"app.bsky.feed."}, {})},
      {"nested prefixes", filter({}, {"app.", "app.bsky.feed."}, {})},
      {"collection inside a prefix", filter({post}, {"app.bsky."}, {})},
      {"a collection that is a prefix", filter({"app.bsky.feed"}, {}, {})},
      {"one DID", filter({}, {}, {alice})},
      {"two DIDs", filter({}, {}, {alice, bob})},
      {"DID and collection", filter({post}, {}, {alice})},
      {"DID and prefix", filter({}, {"app.bsky.graph."}, {alice})},
  };
  auto identity_with_commit = [&] {
    brinewick::Event e = commit_of(alice, post);
    e.kind = brinewick::EventKind::Identity;
    e.identity.emplace();
    return e;
  };
  auto without_body = [&] {
    brinewick::Event e = commit_of(alice, post);
    e.commit.reset();
    return e;
  };
  auto of_kind = [&](brinewick::EventKind k) {
    brinewick::Event e;
    e.did = alice;
    e.kind = k;
    return e;
  };
  const std::vector<std::pair<std::string, brinewick::Event>> events = {
      {"alice post", commit_of(alice, post)},
      {"alice like", commit_of(alice, like)},
      {"bob post", commit_of(bob, post)},
      {"bob follow", commit_of(bob, follow)},
      {"Alice post", commit_of("did:plc:Alice", post)},
      {"carol post", commit_of("did:plc:carol", post)},
      {"alice commit without body", without_body()},
      {"alice identity", of_kind(brinewick::EventKind::Identity)},
      {"alice account", of_kind(brinewick::EventKind::Account)},
      {"alice identity with a post commit", identity_with_commit()},
      {"alice app.bsky.feed", commit_of(alice, "app.bsky.feed")},
      {"alice app.bsky.feedx", commit_of(alice, "app.bsky.feedx")},
      {"alice no dots", commit_of(alice, "post")},
  };

  RouteIndex index;
  std::map<std::string, RouteIndex::Filed> slots;
  for (const auto& [name, f] : filters) {
    EXPECT_EQ(RouteIndex::files(f), !brinewick::delivery::accepts_every_event(f)) << name;
    if (RouteIndex::files(f)) index.add(slots[name], f);
  }
  // Refiled under another filter: found only by its new keys.
  index.remove(slots["one collection"], filters.at("one collection"));
  index.add(slots["one collection"], filters.at("one DID"));

  for (const auto& [event_name, e] : events) {
    std::map<const RouteIndex::Filed*, bool> settled;  // found, and whether a key settled it
    index.buckets_of(e, [&](RouteIndex::Bucket& b) {
      b.each([&](const RouteIndex::Filed& slot) {
        // A collection settles it, and so does an exact DID for a filter of DIDs alone.
        const bool dids_only = slot.filter->collections.empty() && slot.filter->collection_prefixes.empty();
        settled[&slot] = settled[&slot] || b.by_collection || (b.exact_did && dids_only);
      });
    });
    for (const auto& [name, slot] : slots) {
      SCOPED_TRACE(event_name + " / " + name);
      const SubscriberFilter& f = name == "one collection" ? filters.at("one DID") : filters.at(name);
      const bool verdict = brinewick::delivery::matches(f, e);
      const auto it = settled.find(&slot);
      const bool found = it != settled.end();
      if (found && it->second) {
        EXPECT_TRUE(verdict);
      }
      EXPECT_EQ(found && (it->second || verdict), verdict);
    }
  }
  index.note(events.front().second, 7, 1);  // alice post: under alice, the post collection and its prefixes
  const std::vector<std::uint32_t> fresh = index.fresh();
  EXPECT_EQ(fresh.size(), 5u);
  for (auto& [name, slot] : slots)
    index.remove(slot, name == "one collection" ? filters.at("one DID") : filters.at(name));
  EXPECT_TRUE(index.empty());
  for (const std::uint32_t h : fresh) {
    EXPECT_EQ(index.hit(h).seqs, std::vector<std::uint64_t>{7});
    EXPECT_EQ(index.hit(h).bucket, nullptr);
  }
  index.end_walk();
}

// A DID's key compares events with a text from one of its connections'
// filters: when that connection leaves, the key takes the text of one that
// stays, and still finds exactly that DID.
TEST(RouteIndex, ADidKeyKeepsItsTextWhenTheConnectionItCameFromLeaves) {
  const std::string alice = "did:plc:alice", post = "app.bsky.feed.post";
  RouteIndex index;
  RouteIndex::Filed first, second;
  auto leaving = std::make_unique<SubscriberFilter>();
  leaving->dids.insert(alice);
  SubscriberFilter staying;
  staying.dids.insert(alice);
  staying.collections.insert(post);
  index.add(first, *leaving);
  index.add(second, staying);
  index.remove(first, *leaving);
  leaving.reset();
  auto found = [&](const brinewick::Event& e) {
    std::vector<const RouteIndex::Filed*> slots;
    index.buckets_of(e, [&](RouteIndex::Bucket& b) {
      EXPECT_TRUE(b.exact_did);
      b.each([&](const RouteIndex::Filed& s) { slots.push_back(&s); });
    });
    return slots;
  };
  EXPECT_EQ(found(commit_of(alice, post)), std::vector<const RouteIndex::Filed*>{&second});
  EXPECT_TRUE(found(commit_of("did:plc:bob", post)).empty());
  index.remove(second, staying);
  EXPECT_TRUE(index.empty());
}

// A client on a loopback socket with the given settings.
std::unique_ptr<Client> subscriber(asio::io_context& io, const Sender& tx, ConnectionGroup& group,
                                   brinewick::delivery::LiveSettings settings, bool small_buffers = false) {
  brinewick::ws::SubscriberSetup setup;
  setup.settings = std::move(settings);
  return std::make_unique<Client>(io, tx, group, small_buffers, std::move(setup));
}

brinewick::delivery::LiveSettings wanting(std::vector<std::string> collections, std::vector<std::string> dids,
                                    std::uint64_t max_message_size = 0) {
  brinewick::delivery::LiveSettings s;
  s.filter.collections.insert(collections.begin(), collections.end());
  s.filter.dids.insert(dids.begin(), dids.end());
  auto with_prefixes = brinewick::delivery::with_collection_prefixes(std::move(s.filter));
  s.filter = std::move(*with_prefixes);
  s.max_message_size = max_message_size;
  return s;
}

// Connections of one loop, filed in its index or not, each get exactly the
// events their filter and size limit accept, in order, and nothing else.
TEST(ConnectionGroup, EachConnectionGetsWhatItsFilterAcceptsInOrder) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);  // polls only, never stopped for lack of work
  auto tx = Sender::create(1024);
  ConnectionGroup group(io.get_executor(), tx);
  group.start();
  const std::string post = "app.bsky.feed.post", like = "app.bsky.feed.like";
  brinewick::Event big = commit_of("did:plc:a", post);
  big.commit->record = brinewick::RecordJson::from_canonical("\"" + std::string(2000, 'x') + "\"");
  std::vector<brinewick::Event> events = {
      commit_of("did:plc:a", post), commit_of("did:plc:b", like), big,
      commit_of("did:plc:c", "app.bsky.graph.follow"), commit_of("did:plc:a", like), commit_of("did:plc:b", post),
  };
  for (std::size_t i = 0; i < events.size(); ++i) events[i].time_us = static_cast<std::int64_t>(i);
  const std::vector<brinewick::delivery::LiveSettings> settings = {
      wanting({}, {}),
      wanting({post}, {}),
      wanting({"app.bsky.feed.*"}, {}),
      wanting({}, {"did:plc:a"}),
      wanting({}, {"did:plc:a", "did:plc:b"}, 1000),
      wanting({like}, {"did:plc:b"}),
      wanting({}, {"did:plc:b", "did:plc:c", "did:plc:a"}),
      wanting({post, "app.bsky.*", "app.bsky.feed.*"}, {}),
      wanting({}, {}, 1000),
      wanting({"app.bsky.nothing"}, {}),
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (const auto& s : settings) clients.push_back(subscriber(io, tx, group, s));
  io.poll();
  // Some go together in one walk, the rest one by one.
  for (std::size_t i = 0; i < events.size(); ++i) {
    tx.send(std::make_shared<const PublishedEvent>(brinewick::Event(events[i])));
    if (i >= 3) io.poll();
  }
  for (std::size_t c = 0; c < settings.size(); ++c) {
    SCOPED_TRACE(c);
    std::vector<std::int64_t> want;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const std::size_t json = brinewick::encode_event(events[i]).size();
      if (brinewick::delivery::matches(settings[c].filter, events[i]) &&
          (settings[c].max_message_size == 0 || json <= settings[c].max_message_size))
        want.push_back(static_cast<std::int64_t>(i));
    }
    auto got = clients[c]->read(io, want.size());
    std::vector<std::int64_t> times;
    for (const auto& m : got) times.push_back(time_us_of(m));
    EXPECT_EQ(times, want);
  }
  // Nothing more comes.
  for (auto& c : clients) EXPECT_TRUE(c->read(io, 1, std::chrono::milliseconds(50)).empty());
}

// An options message moves its connection in the index, from the next event
// on: it is found under its new keys and no longer under the old ones.
TEST(ConnectionGroup, AnOptionsMessageMovesItsConnectionInTheIndex) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);  // polls only, never stopped for lack of work
  auto tx = Sender::create(1024);
  ConnectionGroup group(io.get_executor(), tx);
  group.start();
  auto client = subscriber(io, tx, group, wanting({"app.bsky.feed.post"}, {}));
  io.poll();
  std::int64_t t = 0;
  auto send = [&](const char* did, const char* collection) {
    tx.send(published(commit_of(did, collection), t++));
    io.poll();
  };
  send("did:plc:a", "app.bsky.feed.post");  // 0: wanted
  send("did:plc:b", "app.bsky.feed.like");  // 1
  ASSERT_EQ(client->read(io, 1).size(), 1u);
  client->send_text(R"({"type":"options_update","payload":{"wantedCollections":[],"wantedDids":["did:plc:b"]}})");
  for (int i = 0; i < 50; ++i) io.poll();  // the reader takes it
  send("did:plc:a", "app.bsky.feed.post");  // 2: no longer
  send("did:plc:b", "app.bsky.feed.like");  // 3: now
  send("did:plc:b", "app.bsky.feed.post");  // 4: now
  client->send_text(R"({"type":"options_update","payload":{"wantedDids":[],"wantedCollections":["app.bsky.graph.*"]}})");
  for (int i = 0; i < 50; ++i) io.poll();
  send("did:plc:b", "app.bsky.feed.like");   // 5: no longer
  send("did:plc:c", "app.bsky.graph.block");  // 6: now
  std::vector<std::int64_t> times;
  for (const auto& m : client->read(io, 3)) times.push_back(time_us_of(m));
  EXPECT_EQ(times, (std::vector<std::int64_t>{3, 4, 6}));
  EXPECT_TRUE(client->read(io, 1, std::chrono::milliseconds(50)).empty());
}

// A connection filed in the index keeps an exact place in the stream: when
// its loop falls behind the ring it is told, once, the number of stream
// events it missed (not of those it would have wanted), and goes on with the
// oldest event still held that its filter accepts.
TEST(ConnectionGroup, AFiledConnectionIsToldTheExactGapInStreamEvents) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);  // polls only, never stopped for lack of work
  auto tx = Sender::create(1024);
  ConnectionGroup group(io.get_executor(), tx);
  group.start();
  auto client = subscriber(io, tx, group, wanting({}, {"did:plc:w"}));
  io.poll();
  const auto lagged_before = brinewick::metrics::subscriber_events_lagged_total().get();
  // Every 10th event is wanted; the loop does not run while they are sent.
  const int sent = 1024 + 300;
  for (int i = 0; i < sent; ++i)
    tx.send(published(commit_of(i % 10 == 0 ? "did:plc:w" : "did:plc:x", "app.bsky.feed.post"), i));
  std::vector<std::int64_t> want;
  for (int i = sent - 1024; i < sent; ++i)
    if (i % 10 == 0) want.push_back(i);
  std::vector<std::int64_t> times;
  for (const auto& m : client->read(io, want.size())) times.push_back(time_us_of(m));
  EXPECT_EQ(times, want);
  EXPECT_EQ(brinewick::metrics::subscriber_events_lagged_total().get() - lagged_before, 300u);
  // And it is routed again: the next wanted event comes at once.
  tx.send(published(commit_of("did:plc:w", "app.bsky.feed.post"), sent));
  const auto next = client->read(io, 1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(time_us_of(next[0]), sent);
  EXPECT_EQ(brinewick::metrics::subscriber_events_lagged_total().get() - lagged_before, 300u);
}

// A connection filed in the index that stalls in a write while the ring
// drops events it has not taken is told exactly how many stream events it
// missed, once it writes again, and then gets the ones its filter accepts.
TEST(ConnectionGroup, AStalledFiledConnectionIsToldTheExactGapOnce) {
  constexpr std::size_t kRecord = 256 * 1024;  // far more than both small socket buffers take
  asio::io_context io;
  auto work = asio::make_work_guard(io);  // polls only, never stopped for lack of work
  const std::uint64_t each = large_event(0, kRecord)->footprint();
  auto tx = Sender::create(1024, 3 * each);
  ConnectionGroup group(io.get_executor(), tx);
  group.start();
  auto client = subscriber(io, tx, group, wanting({"app.bsky.feed.post"}, {}), true);
  io.poll();
  const auto lagged_before = brinewick::metrics::subscriber_events_lagged_total().get();
  tx.send(large_event(0, kRecord));
  io.poll();  // the connection writes a part of event 0 and waits
  for (int t = 1; t <= 6; ++t) {
    tx.send(large_event(t, kRecord));
    io.poll();  // the ring holds 4, 5 and 6 at the end
  }
  EXPECT_EQ(tx.head(), 4u);
  EXPECT_EQ(brinewick::metrics::subscriber_events_lagged_total().get(), lagged_before);
  std::vector<std::int64_t> times;
  for (const auto& m : client->read(io, 4)) times.push_back(time_us_of(m));
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 4, 5, 6}));
  EXPECT_EQ(brinewick::metrics::subscriber_events_lagged_total().get() - lagged_before, 3u);
}

// A connection starting after its loop's group has mirrored events sent
// before it takes none of them, and takes the next one at once.
TEST(ConnectionGroup, ConnectionTakesEventsSentFromItsStartOn) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);  // polls only, never stopped for lack of work
  auto tx = Sender::create(1024);
  ConnectionGroup group(io.get_executor(), tx);
  group.start();
  tx.send(event(1));
  io.poll();  // mirrored, with no connection to take it
  Client c(io, tx, group);
  tx.send(event(2));
  const auto got = c.read(io, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("\"time_us\":2"), std::string::npos) << got[0];
}

// The loop itself falls behind the ring, lapped in events or past the
// ring's byte bound: the events it never took are a gap each of its
// connections is told of exactly, and the stream goes on.
TEST(ConnectionGroup, EventsTheLoopNeverTookAreReportedAsTheExactGap) {
  struct Case {
    const char* name;
    std::uint64_t max_bytes;
    int sent;
    std::size_t kept;  // the newest ones the ring still holds
  };
  const std::uint64_t each = event(0)->footprint();
  const Case cases[] = {
      {"lapped in events", 0, 1024 + 300, 1024},
      {"dropped for bytes", 10 * each, 25, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto work = asio::make_work_guard(io);  // polls only, never stopped for lack of work
    auto tx = Sender::create(1024, c.max_bytes);
    ConnectionGroup group(io.get_executor(), tx);
    group.start();
    Client client(io, tx, group);
    io.poll();
    const auto lagged_before = brinewick::metrics::subscriber_events_lagged_total().get();
    // The loop does not run while they are sent.
    for (int i = 0; i < c.sent; ++i) tx.send(event(i));
    const auto got = client.read(io, c.kept);
    ASSERT_EQ(got.size(), c.kept);
    EXPECT_EQ(time_us_of(got.front()), c.sent - static_cast<int>(c.kept)) << got.front();
    EXPECT_EQ(brinewick::metrics::subscriber_events_lagged_total().get() - lagged_before, c.sent - c.kept);
  }
}

// A connection stuck in a write while the ring drops, for its byte bound,
// events the connection has not taken: the loop lets them go at once (only
// what the connection was writing stays alive), and once the connection
// writes again it is told of exactly those it missed.
TEST(ConnectionGroup, EventsDroppedWhileAConnectionWaitsAreLetGoAndReportedAsTheGap) {
  constexpr std::size_t kRecord = 256 * 1024;  // far more than both small socket buffers take
  asio::io_context io;
  auto work = asio::make_work_guard(io);  // polls only, never stopped for lack of work
  const std::uint64_t each = large_event(0, kRecord)->footprint();
  auto tx = Sender::create(1024, 3 * each);
  ConnectionGroup group(io.get_executor(), tx);
  group.start();
  Client client(io, tx, group, true);
  io.poll();
  const auto lagged_before = brinewick::metrics::subscriber_events_lagged_total().get();

  std::vector<std::weak_ptr<const PublishedEvent>> sent;
  auto send = [&](std::int64_t t) {
    auto e = large_event(t, kRecord);
    sent.push_back(e);
    tx.send(std::move(e));
  };
  send(0);
  io.poll();  // the connection writes a part of event 0 and waits
  for (int t = 1; t <= 3; ++t) send(t);
  io.poll();  // mirrored, not taken: the connection still waits
  EXPECT_NE(group.mirror().at(1), nullptr);
  for (int t = 4; t <= 6; ++t) send(t);
  io.poll();  // the ring holds 4, 5 and 6
  EXPECT_EQ(tx.head(), 4u);
  for (std::uint64_t seq = 1; seq < 4; ++seq) {
    EXPECT_EQ(group.mirror().at(seq), nullptr) << seq;
    EXPECT_TRUE(sent[seq].expired()) << seq;
  }
  EXPECT_FALSE(sent[0].expired()) << "the connection is still writing it";
  EXPECT_EQ(brinewick::metrics::subscriber_events_lagged_total().get(), lagged_before);

  const auto got = client.read(io, 4);
  std::vector<std::int64_t> times;
  for (const auto& m : got) times.push_back(time_us_of(m));
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 4, 5, 6}));
  EXPECT_EQ(brinewick::metrics::subscriber_events_lagged_total().get() - lagged_before, 3u);
}

// A compressed connection gets the same messages whether an event came with
// its compressed form (made where it was decoded, while compressed
// connections are about) or its loop made it (the event was made before):
// also when the mirror lets go of the form while the connection is still
// writing it.
TEST(ConnectionGroup, CompressedMessagesOutliveTheMirrorWhereverTheyWereMade) {
  if (!brinewick::dict::available()) GTEST_SKIP() << "a build without the dictionary sends no compressed frames";
  constexpr std::size_t kRecord = 256 * 1024;  // compressed, still far more than both small socket buffers take
  std::mt19937 random(7);
  auto noisy_event = [&](std::int64_t t) {
    std::string text(kRecord, ' ');
    for (char& c : text) c = "0123456789abcdef"[random() % 16];
    brinewick::Event e = commit_of("did:plc:group", "app.bsky.feed.post");
    e.commit->record = brinewick::RecordJson::from_canonical("\"" + text + "\"");
    return published(std::move(e), t);
  };
  auto dict = brinewick::dict::builtin();
  auto decompress = [&](const std::string& z) {
    std::string out(2 * kRecord, '\0');
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    const size_t n =
        ZSTD_decompress_usingDict(dctx.get(), out.data(), out.size(), z.data(), z.size(), dict->data(), dict->size());
    EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
  };

  for (const bool made_before : {true, false}) {
    SCOPED_TRACE(made_before ? "the loop made the first form" : "the first event came with its form");
    asio::io_context io;
    auto work = asio::make_work_guard(io);  // polls only, never stopped for lack of work
    EventPtr first = made_before ? noisy_event(0) : nullptr;
    const std::uint64_t each = noisy_event(0)->footprint();
    auto tx = Sender::create(1024, 3 * each);
    ConnectionGroup group(io.get_executor(), tx);
    group.start();
    brinewick::ws::SubscriberSetup setup;
    setup.compress = true;
    Client client(io, tx, group, true, std::move(setup));
    io.poll();
    if (!first) first = noisy_event(0);
    EXPECT_EQ(first->zstd().has_value(), !made_before);
    std::vector<std::string> json = {std::string(first->json())};
    const std::weak_ptr<const PublishedEvent> first_alive = first;
    tx.send(std::move(first));
    io.poll();  // the connection writes a part of event 0 and waits
    for (int t = 1; t <= 6; ++t) {
      auto e = noisy_event(t);
      if (t >= 4) json.emplace_back(e->json());
      tx.send(std::move(e));
      io.poll();  // the ring holds 4, 5 and 6 at the end
    }
    EXPECT_EQ(group.mirror().at(0), nullptr) << "the mirror let go of event 0";
    EXPECT_FALSE(first_alive.expired()) << "the connection is still writing it";

    const auto got = client.read(io, 4);
    ASSERT_EQ(got.size(), json.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(decompress(got[i]), json[i]) << i;
  }
}

// What a loop owns runs on its thread: in debug and sanitizer builds, the
// loop run on another thread than the one its connection joined on aborts
// at the first handler of the connection or its group, naming the function.
TEST(ConnectionGroupDeathTest, TheLoopRunOnAnotherThreadAborts) {
#if !BRINEWICK_CHECK_LOOPS
  GTEST_SKIP() << "checked in debug and sanitizer builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        auto tx = Sender::create(16);
        ConnectionGroup group(io.get_executor(), tx);
        group.start();
        Client client(io, tx, group);  // joins on this thread
        tx.send(event(1));
        std::thread([&] { io.poll(); }).join();
      },
      "brinewick::ws::.* ran on a thread that is not its loop's");
#endif
}

}  // namespace

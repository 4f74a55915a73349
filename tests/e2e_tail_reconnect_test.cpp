// brinewick-tail against real servers that go away: --reconnect after a
// server is killed, on the same port and through HAProxy to another host
// holding the same history, and wss:// through HAProxy's TLS with the
// server certificate verified.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/haproxy.h"
#include "support/hostile.h"
#include "support/server_process.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;
using hostile::count_of;

const std::string kTail = std::string(BRINEWICK_TOOLS_DIR) + "/brinewick-tail";
constexpr const char* kWritten = "brinewick_history_events_written_total";
// An hour ago: well inside the default retention.
const std::int64_t kT0 = hostile::now_us() - 3'600'000'000LL;

std::string event(int i) { return hostile::event(kT0 + i); }

// A brinewick-server with its history on, on a port the test chooses (so
// that another can take it after this one is killed), and its translator
// stand-in.
class Host : public ServerProcess {
 public:
  Host(std::uint16_t ws_port, const std::string& store)
      : ServerProcess(ServerSettings{.extensions = "history = true\nhistory_path = \"" + store + "\"\n", .level = "info"},
                      ServerStartup{.ws_port = ws_port}) {}

  std::string address() const { return "127.0.0.1:" + std::to_string(ws_port()); }
  std::string url() const { return "ws://" + address(); }
  bool publish(int i) { return ServerProcess::publish(event(i)); }
  std::string log() const { return ServerProcess::log() + err(); }
};

// The event numbers of the tail's output lines.
std::vector<int> numbers_in(const std::string& out) {
  std::vector<int> n;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) n.push_back(static_cast<int>(hostile::time_us_of(line) - kT0));
  return n;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

bool wait_lines(const Process& p, std::size_t n) {
  return wait_until([&] { return count_of(p.out(), "\n") >= n; });
}

bool wait_err(const Process& p, const std::string& text) {
  return wait_until([&] { return p.err().find(text) != std::string::npos; });
}

// Ends the tail as a user does, and checks what it said about its
// reconnections: exactly this one line.
void stop_and_expect_one_reconnect(Process& tail, const std::string& line_start) {
  ASSERT_TRUE(tail.wait_until_catching(SIGINT));
  tail.signal(SIGINT);
  EXPECT_EQ(tail.wait(10s), 0) << tail.err();
  const std::string err = tail.err();
  EXPECT_EQ(count_of(err, "reconnected to"), 1u) << err;
  EXPECT_EQ(count_of(err, line_start), 1u) << line_start << "\n" << err;
  EXPECT_EQ(err.find("not reconnected"), std::string::npos) << err;
}

// The server is killed under the tail and another takes its port and its
// history: the tail comes back with cursor= the last time_us it printed.
// That event comes again (the cursor is inclusive) and nothing before it
// does, so the output shows the cursor sent.
TEST(TailReconnect, GoesOnFromItsLastEventWhenAKilledServerIsReplacedOnItsPort) {
  TempDir store;
  const std::uint16_t port = free_port();
  auto first = std::make_unique<Host>(port, store.file("history"));
  ASSERT_TRUE(first->ready()) << first->log();
  Process tail(kTail, {"--url", first->url(), "--reconnect"});
  ASSERT_TRUE(first->wait_metric(hostile::kConnected, 1)) << tail.err();
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(first->publish(i));
  ASSERT_TRUE(first->wait_metric(kWritten, 5));
  ASSERT_TRUE(wait_lines(tail, 5)) << tail.err();

  first->kill();
  first.reset();
  Host second(port, store.file("history"));
  ASSERT_TRUE(second.ready()) << second.log();
  const std::string line = "brinewick-tail: reconnected to " + second.url() + "/subscribe with cursor=" +
                           std::to_string(kT0 + 5) + " after connection lost: ";
  ASSERT_TRUE(wait_err(tail, line)) << tail.err();
  ASSERT_TRUE(wait_lines(tail, 6)) << tail.err();
  ASSERT_TRUE(second.publish(6));
  ASSERT_TRUE(wait_lines(tail, 7)) << tail.err();

  stop_and_expect_one_reconnect(tail, line);
  EXPECT_EQ(numbers_in(tail.out()), (std::vector<int>{1, 2, 3, 4, 5, 5, 6}));
}

// Two hosts fed the same events behind HAProxy with TLS: the tail's host is
// killed, and the tail comes back through HAProxy on the other one, which
// has the same history, with nothing lost: what it missed while it was away
// comes from there.
TEST(TailReconnect, ThroughHaproxyGoesOnAtAnotherHostWithTheSameHistory) {
  TempDir stores;
  std::vector<std::unique_ptr<Host>> hosts;
  hosts.push_back(std::make_unique<Host>(free_port(), stores.file("a")));
  hosts.push_back(std::make_unique<Host>(free_port(), stores.file("b")));
  for (auto& h : hosts) ASSERT_TRUE(h->ready()) << h->log();
  Haproxy proxy({.backends = {hosts[0]->address(), hosts[1]->address()}, .tls = true});
  ASSERT_TRUE(proxy.started()) << proxy.err();
  ASSERT_TRUE(proxy.wait_backends_up(2)) << proxy.err();

  Process tail(kTail, {"--url", proxy.url(), "--ca-file", proxy.ca_file(), "--reconnect"});
  ASSERT_TRUE(wait_until([&] {
    return hosts[0]->metric(hostile::kConnected) + hosts[1]->metric(hostile::kConnected) == 1;
  })) << tail.err();
  const std::size_t on = hosts[0]->metric(hostile::kConnected) == 1 ? 0 : 1;
  Host& other = *hosts[1 - on];
  for (int i = 1; i <= 5; ++i) {
    for (auto& h : hosts) ASSERT_TRUE(h->publish(i));
  }
  for (auto& h : hosts) ASSERT_TRUE(h->wait_metric(kWritten, 5));
  ASSERT_TRUE(wait_lines(tail, 5)) << tail.err();

  hosts[on]->kill();
  // Published while the tail is away or just back: either way it gets it
  // once, from the history or live.
  ASSERT_TRUE(other.publish(6));
  const std::string line = "brinewick-tail: reconnected to " + proxy.url() + " with cursor=" +
                           std::to_string(kT0 + 5) + " after ";
  ASSERT_TRUE(wait_err(tail, line)) << tail.err() << proxy.err();
  ASSERT_TRUE(other.wait_metric(hostile::kConnected, 1));
  ASSERT_TRUE(other.publish(7));
  ASSERT_TRUE(wait_lines(tail, 8)) << tail.err();

  stop_and_expect_one_reconnect(tail, line);
  EXPECT_EQ(numbers_in(tail.out()), (std::vector<int>{1, 2, 3, 4, 5, 5, 6, 7}));
}

// wss:// through HAProxy's TLS: the certificate is trusted only with the CA
// that signed it and only for the name it was made for (127.0.0.1). A
// refused certificate ends the run at once, --reconnect or not.
TEST(TailTls, TrustsTheServerOnlyWithItsCaAndForItsName) {
  TempDir store;
  Host host(free_port(), store.file("history"));
  ASSERT_TRUE(host.ready()) << host.log();
  Haproxy proxy({.backends = {host.address()}, .tls = true});
  ASSERT_TRUE(proxy.started()) << proxy.err();
  ASSERT_TRUE(proxy.wait_backends_up(1)) << proxy.err();
  const std::string port = std::to_string(proxy.port());

  {
    Process tail(kTail, {"--url", proxy.url(), "--ca-file", proxy.ca_file(), "--count", "2"});
    ASSERT_TRUE(host.wait_metric(hostile::kConnected, 1)) << tail.err();
    ASSERT_TRUE(host.publish(1));
    ASSERT_TRUE(host.publish(2));
    EXPECT_EQ(tail.wait(10s), 0) << tail.err();
    EXPECT_EQ(numbers_in(tail.out()), (std::vector<int>{1, 2}));
    EXPECT_NE(tail.err().find("brinewick-tail: subscribed to 127.0.0.1:" + port + "/subscribe\n"), std::string::npos)
        << tail.err();
  }

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // the whole of standard error
  };
  const std::string untrusted = "brinewick-tail: cannot subscribe to 127.0.0.1:" + port +
                                ": the server's certificate is not trusted: ";
  const std::vector<Case> cases = {
      {"the system's trust store only",
       {"--url", proxy.url(), "--reconnect"},
       untrusted + "unable to get local issuer certificate (a certificate authority that is not in the system's trust "
                   "store can be given with --ca-file)\n"},
      {"another name for the same address",
       {"--url", "wss://localhost:" + port, "--ca-file", proxy.ca_file(), "--reconnect"},
       "brinewick-tail: cannot subscribe to localhost:" + port +
           ": the server's certificate is not trusted: hostname mismatch (the certificate is not for localhost)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process tail(kTail, c.args);
    EXPECT_EQ(tail.wait(10s), 1);
    EXPECT_EQ(tail.err(), c.err);
    EXPECT_EQ(tail.out(), "");
  }
  EXPECT_EQ(host.metric(hostile::kOpened), 1);
}

}  // namespace

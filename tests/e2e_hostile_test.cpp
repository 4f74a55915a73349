// The real server under faults and hostile peers: a translator that dies in
// the middle of frames or floods the socket with garbage and giant frames, and
// WebSocket clients that break the protocol, reset or abandon their
// connections, stop reading, trickle their requests, or come and go by the
// ten thousand. Every case checks the answer, close reason or metric the
// server is meant to produce, and that the server is still serving after it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/hostile.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;

using namespace testing_support::hostile;

// ---------------------------------------------------------------------------
// The translator dies in the middle of a frame

// A translator process: accepts the server's connection, writes the bytes,
// reports on `ready` and waits to be killed. Its end is the kernel closing
// the socket with the frame half written.
pid_t spawn_dying_translator(FakeTranslator& t, const std::string& bytes, int ready) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (t.accept(10s) && t.send_raw(bytes)) {
      const char ok = 'k';
      (void)!::write(ready, &ok, 1);
    }
    for (;;) ::pause();
  }
  return pid;
}

bool wait_ready(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::read(fd, &c, 1) == 1;
}

std::string frame_bytes(const std::string& body) {
  std::string f;
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) f += static_cast<char>((n >> (8 * i)) & 0xff);
  return f + body;
}

struct Cut {
  const char* name;
  std::function<std::string(const std::string& frame)> bytes;  // what the translator writes of a frame
  bool clean;                                                  // a clean end, or the error "early eof"
};

const std::vector<Cut>& cuts() {
  static const std::vector<Cut> c = {
      {"before any byte", [](const std::string&) { return std::string(); }, true},
      {"after the prefix", [](const std::string& f) { return f.substr(0, 4); }, false},
      {"after 1 prefix byte", [](const std::string& f) { return f.substr(0, 1); }, true},
      {"in the middle of the body", [](const std::string& f) { return f.substr(0, f.size() / 2); }, false},
      {"after 2 prefix bytes", [](const std::string& f) { return f.substr(0, 2); }, true},
      {"one byte before the end", [](const std::string& f) { return f.substr(0, f.size() - 1); }, false},
      {"after 3 prefix bytes", [](const std::string& f) { return f.substr(0, 3); }, true},
  };
  return c;
}

// Clean ends and errors alternate, so that the reconnect delay stays short
// (a clean end resets it).
TEST(TranslatorFault, KilledMidFrameAgainAndAgain) {
  constexpr int kRounds = 3;
  Server server;
  ASSERT_TRUE(server.ready());
  auto sub = server.subscribe();
  ASSERT_TRUE(server.wait_metric(kConnected, 1));
  // The first translator connection delivers one event and goes away cleanly.
  ASSERT_TRUE(server.translator().send_frame(event(0)));
  server.translator().close_client();

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::size_t clean = 0, broken = 0;
  std::int64_t next = 1;
  for (int round = 0; round < kRounds; ++round) {
    for (const Cut& cut : cuts()) {
      SCOPED_TRACE(std::string(cut.name) + ", round " + std::to_string(round));
      // One whole frame, then a part of the next one.
      const std::string bytes = frame_bytes(event(next)) + cut.bytes(frame_bytes(event(next + 1, 100)));
      const pid_t pid = spawn_dying_translator(server.translator(), bytes, pipe_fds[1]);
      ASSERT_GT(pid, 0);
      const bool wrote = wait_ready(pipe_fds[0], 15s);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ASSERT_TRUE(wrote) << "the server did not reconnect";
      (cut.clean ? clean : broken) += 1;
      next += 2;
      ASSERT_TRUE(server.wait_log("translator IPC closed cleanly, reconnecting", clean + 1));
      ASSERT_TRUE(server.wait_log("retrying after backoff err=early eof", broken));
    }
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  // A last, healthy translator: the subscriber has every whole frame, in
  // order, and nothing of the broken ones.
  ASSERT_TRUE(server.translator().accept(15s));
  ASSERT_TRUE(server.translator().send_frame(event(next)));
  auto got = read_until(*sub, event(next));
  ASSERT_TRUE(got.has_value());
  std::vector<std::string> want = {event(0)};
  for (std::int64_t i = 1; i < next; i += 2) want.push_back(event(i));
  EXPECT_EQ(*got, want);

  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.metric(kDecodeErrors), 0) << "a partial body reached the decoder";
  EXPECT_EQ(server.metric("brinewick_server_translator_connected"), 1);
  const std::string log = server.log();
  EXPECT_EQ(count_of(log, "connected to translator"), 2 + cuts().size() * kRounds);
  EXPECT_EQ(count_of(log, "translator IPC closed cleanly, reconnecting"), clean + 1);
  EXPECT_EQ(count_of(log, "retrying after backoff err=early eof"), broken);
  EXPECT_EQ(count_of(log, "translator IPC unreachable"), 0u);
  EXPECT_EQ(server.metric(kConnected), 1) << "the subscriber outlived every translator";
}

// Five broken bodies in a row: the fifth is reported as unreachable.
TEST(TranslatorFault, FiveBrokenBodiesInARowAreReportedAsUnreachable) {
  Server server;
  ASSERT_TRUE(server.ready());
  server.translator().close_client();  // clean: the count starts at 0
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  for (int i = 1; i <= 5; ++i) {
    const pid_t pid = spawn_dying_translator(server.translator(), frame_bytes(event(i)).substr(0, 20), pipe_fds[1]);
    const bool wrote = wait_ready(pipe_fds[0], 20s);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(wrote) << "attempt " << i;
    const std::string line =
        i < 5 ? "WARN brinewick_server::ipc_client: translator IPC connect failed, retrying after backoff err=early eof"
              : "ERROR brinewick_server::ipc_client: translator IPC unreachable";
    ASSERT_TRUE(server.wait_log(line, i < 5 ? i : 1));
    EXPECT_TRUE(server.wait_log("consecutive_failures=" + std::to_string(i), 1));
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.metric(kDecodeErrors), 0);
}

// ---------------------------------------------------------------------------
// The translator floods the socket

TEST(TranslatorFault, FloodsOfBadAndGiantFramesKeepTheLink) {
  Server server;
  ASSERT_TRUE(server.ready());
  auto sub = server.subscribe();
  ASSERT_TRUE(server.wait_metric(kConnected, 1));
  std::mt19937 rng(7);
  auto garbage = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  const std::size_t kMax = 4 * kMiB;

  struct Flood {
    const char* name;
    std::vector<std::string> bodies;
    std::int64_t decode_errors;  // how many of them fail to decode
    std::vector<std::string> delivered;
  };
  std::vector<Flood> floods;
  floods.push_back({"zero-length frames", std::vector<std::string>(2000), 2000, {}});
  {
    Flood f{"garbage bodies", {}, 2000, {}};
    for (int i = 0; i < 2000; ++i) f.bodies.push_back("\xff" + garbage(1 + rng() % 600));
    floods.push_back(std::move(f));
  }
  floods.push_back({"4 MiB of garbage", {garbage(kMax), garbage(kMax), garbage(kMax)}, 3, {}});
  {
    Flood f{"4 MiB events", {}, 0, {}};
    for (int i = 0; i < 6; ++i) f.bodies.push_back(event_of_size(100 + i, kMax));
    f.delivered = f.bodies;
    floods.push_back(std::move(f));
  }
  {
    Flood f{"everything mixed", {}, 0, {}};
    for (int i = 0; i < 3000; ++i) {
      switch (i % 4) {
        case 0: f.bodies.emplace_back(); ++f.decode_errors; break;
        case 1: f.bodies.push_back("{" + garbage(rng() % 200)); ++f.decode_errors; break;
        case 2: f.bodies.push_back(event(1000 + i)); f.delivered.push_back(f.bodies.back()); break;
        default: f.bodies.push_back(event_of_size(1000 + i, 64 * 1024)); f.delivered.push_back(f.bodies.back());
      }
    }
    floods.push_back(std::move(f));
  }

  std::int64_t errors = 0;
  for (std::size_t k = 0; k < floods.size(); ++k) {
    const Flood& flood = floods[k];
    SCOPED_TRACE(flood.name);
    for (const auto& body : flood.bodies) ASSERT_TRUE(server.translator().send_frame(body));
    const std::string marker = event(-1 - static_cast<std::int64_t>(k));
    ASSERT_TRUE(server.translator().send_frame(marker));
    errors += flood.decode_errors;
    EXPECT_TRUE(server.wait_metric(kDecodeErrors, errors));
    auto got = read_until(*sub, marker, 30s);
    ASSERT_TRUE(got.has_value()) << "the marker after the flood did not arrive";
    EXPECT_EQ(got->size(), flood.delivered.size());
    EXPECT_TRUE(*got == flood.delivered) << "delivered events differ";
  }
  EXPECT_EQ(count_of(server.log(), "connected to translator"), 1u) << "the link must survive every flood";
  EXPECT_EQ(server.metric(kConnected), 1);
  EXPECT_TRUE(server.running());
}

// An announced length over the limit ends the connection before any byte of
// the body is read; the next connection works.
TEST(TranslatorFault, OversizeLengthsDropTheConnectionOnly) {
  Server server;
  ASSERT_TRUE(server.ready());
  auto sub = server.subscribe();
  ASSERT_TRUE(server.wait_metric(kConnected, 1));
  const std::vector<std::uint32_t> lengths = {4194305, 0x80000000u, 0xffffffffu, 83886080};
  std::int64_t marker = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const std::uint32_t n = lengths[i];
    SCOPED_TRACE(n);
    std::string prefix;
    for (int b = 0; b < 4; ++b) prefix += static_cast<char>((n >> (8 * b)) & 0xff);
    // Whatever follows the prefix looks like a valid frame: it must not be read.
    ASSERT_TRUE(server.translator().send_raw(prefix + frame_bytes(event(999))));
    const std::string line = "err=frame " + std::to_string(n) + " bytes exceeds MAX_FRAME_BYTES=4194304";
    EXPECT_TRUE(server.wait_log(line, 1));
    server.translator().close_client();
    ASSERT_TRUE(server.translator().accept(15s)) << "no reconnect after the refused frame";
    ASSERT_TRUE(server.translator().send_frame(event(++marker)));
    auto got = read_until(*sub, event(marker));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty()) << "bytes after the refused prefix were decoded";
    // A clean end resets the reconnect delay before the next case.
    server.translator().close_client();
    ASSERT_TRUE(server.translator().accept(15s));
  }
  EXPECT_EQ(server.metric(kDecodeErrors), 0);
  EXPECT_TRUE(server.running());
}

// ---------------------------------------------------------------------------
// Clients that break the WebSocket rules

class HostileClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Server(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ready()); }
  void TearDown() override {
    EXPECT_TRUE(server_->wait_metric(kConnected, 0)) << "a subscriber is still connected after the case";
    EXPECT_TRUE(server_->running());
  }
  static Server& server() { return *server_; }

 private:
  static Server* server_;
};
Server* HostileClient::server_ = nullptr;

// A frame header announcing `len` bytes, masked, with nothing after it.
std::string bare_header(int opcode, std::uint64_t len, bool fin = true) {
  std::string h;
  h += static_cast<char>((fin ? 0x80 : 0) | opcode);
  h += static_cast<char>(0x80 | 127);
  for (int i = 7; i >= 0; --i) h += static_cast<char>((len >> (8 * i)) & 0xff);
  return h + "mask";
}

struct Violation {
  std::string name;
  std::function<void(WsClient&)> act;
  std::string reply;   // payload of the server's Close frame
  std::string reason;  // the close reason counted
};

std::vector<Violation> violations() {
  std::vector<Violation> v;
  auto send = [](int op, std::string payload, bool fin = true, bool mask = true, std::uint8_t rsv = 0) {
    return [=](WsClient& c) { c.send_frame(op, payload, fin, mask, rsv); };
  };
  v.push_back({"unmasked text", send(kText, "hi", true, false), "", "recv_error"});
  v.push_back({"unmasked close", send(kClose, close_payload(1000), true, false), "", "recv_error"});
  for (std::uint8_t rsv : {1, 2, 4, 7}) v.push_back({"reserved bits " + std::to_string(rsv), send(kText, "x", true, true, rsv), "", "recv_error"});
  for (int op : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15})
    v.push_back({"opcode " + std::to_string(op), send(op, "x"), "", "recv_error"});
  for (int op : {kPing, kPong, kClose}) {
    v.push_back({"fragmented control " + std::to_string(op), send(op, "", false), "", "recv_error"});
    v.push_back({"126-byte control " + std::to_string(op), send(op, std::string(126, 'c')), "", "recv_error"});
  }
  for (const char* bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ok\xe2\x82"})
    v.push_back({"invalid UTF-8 text", send(kText, bad), "", "recv_error"});
  v.push_back({"UTF-8 cut off at the last fragment",
               [](WsClient& c) {
                 c.send_frame(kText, "caf", false);
                 c.send_frame(kContinuation, "\xc3", true);
               },
               "", "recv_error"});
  v.push_back({"frame header over 16 MiB", [](WsClient& c) { c.send_raw(bare_header(kBinary, 16 * kMiB + 1)); }, "",
               "recv_error"});
  v.push_back({"message over 64 MiB in fragments",
               [](WsClient& c) {
                 const std::string chunk(16 * kMiB, 'm');
                 c.send_frame(kBinary, chunk, false);
                 for (int i = 0; i < 3; ++i) c.send_frame(kContinuation, chunk, false);
                 c.send_frame(kContinuation, "!", true);
               },
               "", "recv_error"});
  for (std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535})
    v.push_back({"close code " + std::to_string(code), send(kClose, close_payload(code, "r")), kProtocolViolation,
                 "client_closed"});
  v.push_back({"close with one byte", send(kClose, "\x03"), kProtocolViolation, "client_closed"});
  v.push_back({"close reason not UTF-8", send(kClose, close_payload(1000, "\xff")), kProtocolViolation,
               "client_closed"});
  for (std::uint16_t code : {1000, 1001, 1003, 1007, 1011, 1014, 3000, 4999})
    v.push_back({"close code " + std::to_string(code), send(kClose, close_payload(code, "bye")),
                 close_payload(code, "bye"), "client_closed"});
  return v;
}

TEST_F(HostileClient, ProtocolViolationsEndWithTheirCloseReason) {
  for (const Violation& c : violations()) {
    SCOPED_TRACE(c.name);
    const auto before = server().metric(dropouts(c.reason));
    auto sub = server().subscribe();
    ASSERT_TRUE(server().wait_metric(kConnected, 1));
    c.act(*sub);
    auto f = sub->read_frame(15s);
    EXPECT_EQ(f.opcode, kClose);
    EXPECT_EQ(f.payload, c.reply);
    EXPECT_EQ(sub->read_frame(5s).opcode, -2) << "the server must end the connection after its Close";
    EXPECT_TRUE(server().wait_metric(dropouts(c.reason), before + 1));
    EXPECT_TRUE(server().wait_metric(kConnected, 0));
  }
}

// What may come close to a limit without crossing it keeps the connection.
TEST_F(HostileClient, TrafficUpToTheLimitsIsAccepted) {
  struct Case {
    const char* name;
    std::function<void(WsClient&)> act;
  };
  const std::string frame_limit(16 * kMiB, 'f');
  const std::vector<Case> cases = {
      {"a 16 MiB frame", [&](WsClient& c) { c.send_frame(kBinary, frame_limit); }},
      {"a 64 MiB message in four fragments",
       [&](WsClient& c) {
         c.send_frame(kBinary, frame_limit, false);
         c.send_frame(kContinuation, frame_limit, false);
         c.send_frame(kContinuation, frame_limit, false);
         c.send_frame(kContinuation, frame_limit, true);
       }},
      {"UTF-8 split inside a character across fragments",
       [](WsClient& c) {
         c.send_frame(kText, "caf\xc3", false);
         c.send_frame(kPing, "between");  // control frames may come between fragments
         c.send_frame(kContinuation, "\xa9 \xf0\x9f", false);
         c.send_frame(kContinuation, "\x98\x80", true);
       }},
      {"125-byte ping", [](WsClient& c) { c.send_frame(kPing, std::string(125, 'p')); }},
      {"pongs nobody asked for", [](WsClient& c) { for (int i = 0; i < 100; ++i) c.send_frame(kPong, "u"); }},
      {"empty messages", [](WsClient& c) { for (int i = 0; i < 100; ++i) c.send_frame(kText, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sub = server().subscribe();
    ASSERT_TRUE(server().wait_metric(kConnected, 1));
    c.act(*sub);
    sub->send_frame(kPing, "alive");
    // Pongs for pings inside the case may come first.
    WsClient::Frame f;
    for (int i = 0; i < 3; ++i) {
      f = sub->read_frame(15s);
      if (f.opcode != kPong || f.payload != "alive") continue;
      break;
    }
    EXPECT_EQ(f.opcode, kPong);
    EXPECT_EQ(f.payload, "alive");
    EXPECT_EQ(server().metric(kConnected), 1);
    sub->send_frame(kClose, close_payload(1000));
    EXPECT_EQ(sub->read_frame().opcode, kClose);
    EXPECT_TRUE(server().wait_metric(kConnected, 0));
  }
}

// Clients that leave without a Close frame.
TEST_F(HostileClient, AbandonedConnectionsAreCountedAndReleased) {
  struct Case {
    const char* name;
    std::function<void(WsClient&)> leave;
    std::string reason;
    bool with_events;  // the translator publishes while the client leaves
  };
  auto reset = [](WsClient& c) {
    linger l{1, 0};  // close sends RST instead of FIN
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    c.close_socket();
  };
  const std::vector<Case> cases = {
      {"closes its socket", [](WsClient& c) { c.close_socket(); }, "client_closed", false},
      {"resets its connection", reset, "recv_error", false},
      {"shuts down its sending side", [](WsClient& c) { ::shutdown(c.fd(), SHUT_WR); }, "client_closed", false},
      {"resets in the middle of a frame", [&](WsClient& c) {
         c.send_raw(std::string("\x82\xfe\x10\x00mask", 8) + std::string(100, 'b'));
         reset(c);
       }, "recv_error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = server().metric(dropouts(c.reason));
    auto sub = server().subscribe();
    ASSERT_TRUE(server().wait_metric(kConnected, 1));
    c.leave(*sub);
    EXPECT_TRUE(server().wait_metric(dropouts(c.reason), before + 1));
    EXPECT_TRUE(server().wait_metric(kConnected, 0));
  }
  // A reset while events flow ends the connection with a send error, a
  // receive error, or (when the failed write has already taken the socket's
  // error and the read then sees the end of the stream) as client_closed,
  // whichever the server meets first; it is counted exactly once.
  auto ended = [&] {
    return server().metric(dropouts("recv_error")) + server().metric(dropouts("send_error")) +
           server().metric(dropouts("client_closed"));
  };
  const auto errors = ended();
  auto sub = server().subscribe();
  ASSERT_TRUE(server().wait_metric(kConnected, 1));
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    for (int i = 0; i < 20000 && !stop; ++i) server().translator().send_frame(event(i, 2000));
  });
  EXPECT_EQ(sub->read_frame().opcode, kText);
  reset(*sub);
  EXPECT_TRUE(server().wait_metric(kConnected, 0));
  stop = true;
  publisher.join();
  auto ended_with_error = [&] { return ended() == errors + 1; };
  for (int i = 0; i < 100 && !ended_with_error(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ended_with_error());
}

// Requests that arrive one byte at a time.
TEST_F(HostileClient, TrickledRequestsAreAnswered) {
  auto trickle = [](int fd, const std::string& bytes) {
    for (char c : bytes) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  {
    SCOPED_TRACE("upgrade request");
    const int fd = connect_tcp(server().ws_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(trickle(fd, upgrade_request()));
    const std::string head = read_through(fd, "\r\n\r\n", 5s);
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 101");
    EXPECT_NE(head.find(kWsAccept), std::string::npos);
    ASSERT_TRUE(server().wait_metric(kConnected, 1));
    // The connection works: an event arrives as one text frame.
    const std::string body = event(42);
    ASSERT_GE(body.size(), 126u);
    ASSERT_TRUE(server().translator().send_frame(body));
    const std::string frame = read_some(fd, 4 + body.size(), 5s);
    ASSERT_EQ(frame.size(), 4 + body.size());
    EXPECT_EQ(frame.substr(0, 4), std::string("\x81\x7e", 2) + static_cast<char>(body.size() >> 8) +
                                      static_cast<char>(body.size() & 0xff));
    EXPECT_EQ(frame.substr(4), body);
    // So does a Close trickled in a byte at a time.
    const std::string close = std::string("\x88\x82\x00\x00\x00\x00\x03\xe8", 8);
    ASSERT_TRUE(trickle(fd, close));
    EXPECT_EQ(read_some(fd, 4, 5s), std::string("\x88\x02\x03\xe8", 4));
    ::close(fd);
  }
  {
    SCOPED_TRACE("health request");
    const int fd = connect_tcp(server().ws_port());
    ASSERT_TRUE(trickle(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const std::string answer = read_some(fd, 1 << 20, 5s);
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.substr(answer.size() - 2), "ok");
    ::close(fd);
  }
  {
    SCOPED_TRACE("upgrade request cut short");
    const auto opened = server().metric(kOpened);
    const int fd = connect_tcp(server().ws_port());
    const std::string req = upgrade_request();
    ASSERT_TRUE(trickle(fd, req.substr(0, req.size() - 3)));
    ::close(fd);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server().metric(kOpened), opened) << "no subscriber starts without a whole request";
    EXPECT_EQ(server().metric(kConnected), 0);
  }
}

// ---------------------------------------------------------------------------
// Memory

// A client that stops reading while a fast translator runs: the server holds
// at most the ring for it, so its memory stays bounded.
TEST(HostileMemory, NonReadingClientCostsAtMostTheRing) {
  Server server;
  ASSERT_TRUE(server.ready());
  auto idle = server.subscribe();
  idle->limit_receive_buffer(4096);
  auto reader = server.subscribe();  // a healthy subscriber alongside
  ASSERT_TRUE(server.wait_metric(kConnected, 2));
  const long start_kib = rss_kib(server.pid());

  // About 2 KiB per event, as fast as the server takes them, for 4 seconds.
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> sent{0};
  std::thread publisher([&] {
    const auto until = std::chrono::steady_clock::now() + 4s;
    for (std::int64_t i = 0; !stop && std::chrono::steady_clock::now() < until; ++i) {
      if (!server.translator().send_frame(event(i, 2000))) break;
      sent = i + 1;
    }
  });
  long peak_kib = start_kib;
  std::size_t read = 0;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 64; ++i) {
      if (reader->read_frame(50ms).opcode == kText) ++read;
    }
    peak_kib = std::max(peak_kib, rss_kib(server.pid()));
  }
  stop = true;
  publisher.join();

  // The ring holds 4096 events of about 2 KiB, some 18 MiB with their
  // decoded form and cached encoding; the allocator keeps some more around.
  // Without a bound, the hundreds of MiB this run sends would pile up.
  const std::int64_t sent_bytes = sent * 2100;
  RecordProperty("events_sent", std::to_string(sent.load()));
  RecordProperty("rss_start_kib", std::to_string(start_kib));
  RecordProperty("rss_peak_kib", std::to_string(peak_kib));
  std::printf("non-reading client: %lld events (%lld MiB) sent, server RSS %ld KiB at start, %ld KiB at peak\n",
              static_cast<long long>(sent.load()), static_cast<long long>(sent_bytes >> 20), start_kib, peak_kib);
  EXPECT_GT(read, 0u);
  if (!kSanitized) {
    EXPECT_LT(peak_kib - start_kib, 64 * 1024) << "the server buffered far more than its ring";
  }
  EXPECT_TRUE(wait_for_http(server.ws_port(), "/health", "ok", 5s)) << "the server stopped answering";
  EXPECT_EQ(server.metric(kConnected), 2);
  idle->close_socket();
  const bool idle_released = server.wait_metric(kConnected, 1);
  std::string log = server.log();
  EXPECT_TRUE(idle_released) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0) << server.err();
  reader->close_socket();
  const bool released = server.wait_metric(kConnected, 0);
  log = server.log();
  EXPECT_TRUE(released) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0) << server.err();
}

// Ten thousand subscribers come and go one after another: the gauge ends at
// 0, every one is counted, and the server's memory ends where it started.
TEST(HostileMemory, TenThousandConnectDisconnectCycles) {
  constexpr int kWarmUp = 500, kCycles = 10000;
  Server server("", "warn");
  ASSERT_TRUE(server.ready());
  const std::string request = upgrade_request();
  const std::string close = std::string("\x88\x82\x00\x00\x00\x00\x03\xe8", 8);
  auto cycle = [&] {
    const int fd = connect_tcp(server.ws_port());
    if (fd < 0) return false;
    bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string head = ok ? read_some(fd, 12, 5s) : "";
    ok = ok && head.rfind("HTTP/1.1 101", 0) == 0;
    // A Close, then wait for the server to close first: its echo and the
    // end of the stream.
    ok = ok && ::send(fd, close.data(), close.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(close.size());
    if (ok) read_some(fd, SIZE_MAX, 5s);
    ::close(fd);
    return ok;
  };

  for (int i = 0; i < kWarmUp; ++i) ASSERT_TRUE(cycle()) << "warm-up cycle " << i;
  ASSERT_TRUE(server.wait_metric(kConnected, 0));
  const long start_kib = rss_kib(server.pid());
  int failed = 0;
  for (int i = 0; i < kCycles && failed < 10; ++i) failed += cycle() ? 0 : 1;
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(server.wait_metric(kConnected, 0));
  const long end_kib = rss_kib(server.pid());

  EXPECT_EQ(server.metric(kOpened), kWarmUp + kCycles);
  EXPECT_EQ(server.metric(dropouts("client_closed")), kWarmUp + kCycles);
  RecordProperty("rss_start_kib", std::to_string(start_kib));
  RecordProperty("rss_end_kib", std::to_string(end_kib));
  std::printf("%d connect/disconnect cycles: server RSS %ld KiB before, %ld KiB after\n", kCycles, start_kib, end_kib);
  if (!kSanitized) {
    EXPECT_LE(end_kib, start_kib + start_kib / 20) << "memory grew by more than 5%";
  }
  EXPECT_TRUE(server.running());
}

// ---------------------------------------------------------------------------
// Before the upgrade: time limits, the HTTP budget, descriptors, admission

std::string dropped(const std::string& reason) {
  return "brinewick_server_http_connections_dropped_total{reason=\"" + reason + "\"}";
}

// Waits until the peer closes; returns what it sent before that and how long
// the close took, or nullopt when it stayed open past the timeout.
struct Ending {
  std::string received;
  std::chrono::milliseconds after;
};
std::optional<Ending> wait_closed(int fd, std::chrono::milliseconds timeout,
                                  const std::function<void()>& meanwhile = {}) {
  const auto start = std::chrono::steady_clock::now();
  Ending e;
  while (std::chrono::steady_clock::now() - start < timeout) {
    if (meanwhile) meanwhile();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      e.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      return e;
    }
    e.received.append(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// A client that does not send its request in time is closed without an
// answer; one that waits too long between kept-alive requests too, without
// being counted as dropped.
TEST(BeforeTheUpgrade, SlowAndIdleClientsAreClosedInTime) {
  Server server("request_header_timeout_secs = 1\nkeep_alive_timeout_secs = 1\nwrite_timeout_secs = 1");
  ASSERT_TRUE(server.ready());
  struct Case {
    const char* name;
    std::function<void(int fd)> start;  // what the client sends first
    std::function<void(int fd)> meanwhile;  // and keeps doing while it waits
    std::string answer_prefix;              // what it receives before the close
    int header_timeouts;                    // how many drops that adds
  };
  std::string trickle = "GET /health HTTP/1.1\r\nHost: x\r\nX-Long: ";
  std::size_t trickled = 0;
  const std::vector<Case> cases = {
      {"sends nothing", [](int) {}, {}, "", 1},
      {"trickles a header that never ends", [](int) {},
       [&](int fd) {
         const char c = trickled < trickle.size() ? trickle[trickled] : 'a';
         if (::send(fd, &c, 1, MSG_NOSIGNAL) == 1) ++trickled;
       },
       "", 1},
      {"idles after a kept-alive answer",
       [](int fd) {
         const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
         ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
       },
       {}, "HTTP/1.1 200 OK", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = server.metric(dropped("header_timeout"));
    const int fd = connect_tcp(server.ws_port());
    ASSERT_GE(fd, 0);
    c.start(fd);
    auto meanwhile = c.meanwhile ? std::function<void()>([&] { c.meanwhile(fd); }) : std::function<void()>();
    const auto end = wait_closed(fd, 10s, meanwhile);
    ::close(fd);
    ASSERT_TRUE(end) << "still open after 10 s";
    EXPECT_EQ(end->received.substr(0, c.answer_prefix.size()), c.answer_prefix);
    if (c.answer_prefix.empty()) {
      EXPECT_EQ(end->received, "");
    }
    EXPECT_GE(end->after, 800ms);
    EXPECT_LT(end->after, 3s) << "a trickle must not stretch the limit";
    EXPECT_TRUE(server.wait_metric(dropped("header_timeout"), before + c.header_timeouts));
  }
  EXPECT_TRUE(wait_for_http(server.ws_port(), "/health", "ok", 5s));
}

// A client that pipelines requests and never reads their answers is closed
// once an answer has waited for the write limit.
TEST(BeforeTheUpgrade, AnswersNobodyReadsEndTheConnection) {
  Server server("write_timeout_secs = 1");
  ASSERT_TRUE(server.ready());
  const int fd = connect_tcp(server.ws_port());
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string many;
  for (int i = 0; i < 20000; ++i) many += req;
  std::size_t off = 0;
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = off < many.size() ? ::send(fd, many.data() + off, many.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT)
                                        : 0;
    if (n > 0) off += static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN) closed = true;
    closed = closed || server.metric(dropped("write_timeout")) == 1;
    std::this_thread::sleep_for(20ms);
  }
  ::close(fd);
  EXPECT_TRUE(server.wait_metric(dropped("write_timeout"), 1));
  EXPECT_TRUE(wait_for_http(server.ws_port(), "/health", "ok", 5s));
}

// More connections than the budget has places for: the others are refused
// at once, and admitted again once places are free.
TEST(BeforeTheUpgrade, ConnectionsBeyondThePlacesAreRefusedAtOnce) {
  Server server("max_http_connections = 8\nrequest_header_timeout_secs = 30");
  ASSERT_TRUE(server.ready());
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(connect_tcp(server.ws_port()));
  // Each idle connection holds its place once it is accepted, a moment after
  // its connect; on a busy machine that moment can be long. A ninth
  // connection that came in first would take a place itself and stay open:
  // it is closed (giving its place back) and tried again.
  std::optional<Ending> end;
  for (int attempt = 0; attempt < 20 && !end; ++attempt) {
    const int extra = connect_tcp(server.ws_port());
    ASSERT_GE(extra, 0);
    end = wait_closed(extra, 1s);
    ::close(extra);
  }
  ASSERT_TRUE(end) << "the ninth connection was never refused";
  EXPECT_EQ(end->received.substr(0, 12), "HTTP/1.1 503");
  EXPECT_NE(end->received.find("too many connections"), std::string::npos) << end->received;
  // Counted before the answer is written. An idle connection that lost its
  // race to a ninth one was refused and counted as well.
  EXPECT_GE(server.metric(dropped("too_many_connections")), 1);
  for (int fd : idle) ::close(fd);
  // The server frees the places as it reads the closes: a health check that
  // comes first is refused too, and tried again.
  EXPECT_TRUE(wait_for_http(server.ws_port(), "/health", "ok", 5s));
  auto sub = server.subscribe();
  EXPECT_TRUE(server.wait_metric(kConnected, 1));
}

// Idle connections by the hundred against a descriptor limit: while they hold
// every descriptor accepting fails (logged, not once per retry); once the
// header limit has closed them, a subscriber gets in as before.
TEST(BeforeTheUpgrade, ServerRecoversItsDescriptorsFromIdleConnections) {
  if (kSanitized) {
    // UndefinedBehaviorSanitizer checks a pointer's memory through a pipe it
    // opens; with every descriptor taken that fails and it reports a false
    // "invalid vptr", which stops the server.
    GTEST_SKIP() << "needs free descriptors under the sanitizers";
  }
  Server server("request_header_timeout_secs = 1", "info", {{RLIMIT_NOFILE, 128}});
  ASSERT_TRUE(server.ready());
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    const int fd = connect_tcp(server.ws_port());
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_TRUE(server.wait_log("accept error: Too many open files", 1, 5s));
  const auto start = std::chrono::steady_clock::now();
  WsClient sub;
  const auto answer = sub.connect(server.ws_port(), "/subscribe");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.status, 101) << answer.body;
  EXPECT_LT(waited, 10s);
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(server.wait_metric(kConnected, 1));
  const auto lines = count_of(server.log(), "accept error:");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
  EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 2) << "accept errors are logged at most once a second";
  EXPECT_GT(server.metric(dropped("header_timeout")), 0);
  EXPECT_TRUE(server.running()) << server.err();
}

// Hundreds of clients each sending a request header that never ends: the
// server's memory stays within the header budget.
TEST(BeforeTheUpgrade, EndlessHeadersStayWithinTheBudget) {
  constexpr int kClients = 300;
  constexpr std::size_t kEach = 1 << 20;
  Server server("request_header_timeout_secs = 60", "info");  // the budget, not the clock, is on trial
  ASSERT_TRUE(server.ready());
  const long start_kib = rss_kib(server.pid());
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) fds.push_back(connect_tcp(server.ws_port()));
  const std::string head = "GET /subscribe?wantedDids=";
  const std::string chunk(64 * 1024, 'a');
  std::vector<std::size_t> sent(kClients, 0);
  std::vector<bool> open(kClients, true);
  long peak_kib = start_kib;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (bool progress = true; progress && std::chrono::steady_clock::now() < deadline;) {
    progress = false;
    for (int i = 0; i < kClients; ++i) {
      if (!open[i] || sent[i] >= kEach) continue;
      const std::string& part = sent[i] == 0 ? head : chunk;
      const ssize_t n = ::send(fds[i], part.data(), part.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent[i] += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN) open[i] = false;
      progress = progress || n > 0 || (n < 0 && errno == EAGAIN);
    }
    peak_kib = std::max(peak_kib, rss_kib(server.pid()));
    if (!progress) break;
  }
  // Much of what was sent may still sit in the kernel's socket buffers: the
  // server reads it at its own pace.
  std::int64_t over_budget = 0;
  for (int i = 0; i < 200 && over_budget == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    peak_kib = std::max(peak_kib, rss_kib(server.pid()));
    over_budget = server.metric(dropped("header_bytes"));
  }
  std::this_thread::sleep_for(300ms);
  peak_kib = std::max(peak_kib, rss_kib(server.pid()));
  std::printf("endless headers: server RSS %ld KiB at start, %ld KiB at peak\n", start_kib, peak_kib);
  RecordProperty("rss_start_kib", std::to_string(start_kib));
  RecordProperty("rss_peak_kib", std::to_string(peak_kib));
  EXPECT_GT(over_budget, 0) << "300 MiB of headers cannot all fit";
  if (!kSanitized) {
    // The default budget is 64 MiB of request bytes.
    EXPECT_LT(peak_kib - start_kib, 96 * 1024) << "memory grew past the header budget";
  }
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(wait_for_http(server.ws_port(), "/health", "ok", 5s));
}

// Many upgrade requests at once against a small limit: exactly that many are
// answered 101, and the rest are refused and counted.
TEST(BeforeTheUpgrade, SimultaneousUpgradesAdmitExactlyTheLimit) {
  constexpr int kLimit = 5, kClients = 60;
  Server server("max_subscribers = 5", "info");
  ASSERT_TRUE(server.ready());
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) fds.push_back(connect_tcp(server.ws_port()));
  const std::string req = upgrade_request();
  for (int fd : fds) ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  int upgraded = 0, refused = 0;
  for (int fd : fds) {
    const std::string head = read_through(fd, "\r\n\r\n", 5s);
    if (head.rfind("HTTP/1.1 101", 0) == 0) ++upgraded;
    if (head.rfind("HTTP/1.1 503", 0) == 0) ++refused;
  }
  EXPECT_EQ(upgraded, kLimit);
  EXPECT_EQ(refused, kClients - kLimit);
  EXPECT_TRUE(server.wait_metric(kConnected, kLimit));
  EXPECT_EQ(server.metric(kOpened), kLimit);
  EXPECT_EQ(server.metric("brinewick_server_subscribers_total{outcome=\"rejected_capacity\"}"), kClients - kLimit);
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(server.wait_metric(kConnected, 0));
  auto again = server.subscribe();  // every slot came back
  EXPECT_TRUE(server.wait_metric(kConnected, 1));
}

}  // namespace

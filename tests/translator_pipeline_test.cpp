// brinewick-translator as a process, fed by a relay stand-in on 127.0.0.1
// that plays the fixture frames made by the official AT Protocol libraries:
// through the server to a WebSocket subscriber; straight off the Unix socket
// across dropped connections, silent relays, handshakes that never finish,
// error frames, garbage and restarts; and over TLS with certificates made
// for the run.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/link_frame.h"
#include "server/event/event.h"
#include "support/test_support.h"
#include "translator_relay.h"
#include "translator_support.h"
#include "translator_tls.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::TempDir;
using translator_test::Cut;
using translator_test::FakeRelay;
using translator_test::Message;

const std::string kTranslator = BRINEWICK_TOOLS_DIR "/brinewick-translator";

// A TCP listener on 127.0.0.1 that never accepts. The kernel completes up
// to `backlog` connections by itself, on which nothing is ever said; with a
// backlog of 0 and one connection made here, further connects go
// unanswered.
class Unanswering {
 public:
  explicit Unanswering(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listener");
    port_ = ntohs(a.sin_port);
    if (backlog == 0) filler_ = testing_support::connect_tcp(port_);
  }
  ~Unanswering() {
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

// The fixture frames that make a stream (all but the error frame, which
// makes the translator reconnect), and the events they must become.
struct Stream {
  std::vector<Message> messages;
  std::vector<std::string> events;
};

Stream fixture_stream() {
  Stream s;
  for (const auto& fx : translator_test::load_fixtures()) {
    if (fx.type == "op-1") continue;
    s.messages.push_back({fx.frame, fx.seq});
    s.events.insert(s.events.end(), fx.events.begin(), fx.events.end());
  }
  return s;
}

const translator_test::Fixture& fixture(const std::string& file) {
  static const auto all = translator_test::load_fixtures();
  for (const auto& f : all)
    if (f.file == file) return f;
  throw std::runtime_error("no fixture " + file);
}

// An event as the server re-encodes it, with time_us (the receipt time)
// zeroed so that texts compare by content.
std::string normalised(const std::string& json) {
  auto ev = brinewick::decode_event(json);
  if (!ev) return "undecodable: " + ev.error().message();
  brinewick::Event e = std::move(ev.value());
  e.time_us = 0;
  return brinewick::encode_event(e);
}

std::vector<std::string> normalised(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(normalised(s));
  return out;
}

// The translator with a config file of its own in a temporary directory.
struct TranslatorUnderTest {
  TempDir dir;
  std::string socket_path;
  std::string state_file;
  std::uint16_t metrics_port = 0;
  std::optional<Process> process;

  explicit TranslatorUnderTest(std::string socket = "") : socket_path(socket.empty() ? dir.file("tr.sock") : socket) {
    state_file = dir.file("cursor");
  }

  // upstream_extra: more [upstream] keys; args: more command-line options.
  void start(const std::string& relay_url, std::size_t queue_size = 1000, const std::string& upstream_extra = "",
             std::vector<std::string> args = {}) {
    metrics_port = testing_support::free_port();
    dir.write("translator.toml", "[upstream]\nrelay = \"" + relay_url + "\"\nstate_file = \"" + state_file +
                                     "\"\nbackoff_initial_ms = 50\nbackoff_max_ms = 200\n" + upstream_extra +
                                     "\n[output]\nsocket_path = \"" + socket_path +
                                     "\"\nqueue_size = " + std::to_string(queue_size) +
                                     "\n[metrics]\nbind = \"127.0.0.1:" + std::to_string(metrics_port) +
                                     "\"\n[logging]\nlevel = \"debug\"\n");
    args.insert(args.begin(), {"--config", dir.file("translator.toml")});
    process.emplace(kTranslator, args, std::map<std::string, std::string>{{"NO_COLOR", "1"}});
  }
  // Waits until standard output holds the text at least n times.
  bool wait_for_output_count(const std::string& text, std::size_t n, std::chrono::milliseconds timeout = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = process->out();
      std::size_t count = 0;
      for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++count;
      if (count >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void stop() {
    if (!process) return;
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(10s), 0) << process->out() << process->err();
  }
};

// A reader of the translator's socket, as the server would connect.
class SocketReader {
 public:
  explicit SocketReader(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(20ms);
    }
  }
  ~SocketReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // Reads event bodies until n arrived or nothing came for `quiet`.
  std::vector<std::string> read(std::size_t n, std::chrono::milliseconds quiet = 10s) {
    std::vector<std::string> out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      auto f = brinewick::link::read_link_frame_blocking(fd_);
      if (f.outcome != brinewick::link::LinkFrameRead::Outcome::Body) break;
      out.emplace_back(f.body.begin(), f.body.end());
    }
    return out;
  }

 private:
  int fd_ = -1;
};

TEST(TranslatorPipeline, FixtureFramesReachASubscriberThroughTheServerExactly) {
  const Stream stream = fixture_stream();
  testing_support::ServerUnderTest server;
  server.start();
  ASSERT_TRUE(server.wait_ready()) << server.process->out();
  testing_support::WsClient sub;
  ASSERT_EQ(sub.connect(server.ws_port, "/subscribe").status, 101);

  FakeRelay relay(stream.messages);
  TranslatorUnderTest tr(server.socket_path);
  tr.start(relay.url());
  ASSERT_TRUE(server.process->wait_for_output("connected to translator", 15s)) << tr.process->out() << server.process->out();

  const auto frames = sub.read_messages(stream.events.size(), 15s);
  std::vector<std::string> got;
  for (const auto& f : frames) got.push_back(f.payload);
  EXPECT_EQ(normalised(got), normalised(stream.events)) << tr.process->out();
  EXPECT_TRUE(testing_support::wait_for_metric(tr.metrics_port, "brinewick_translator_events_out_total",
                                               static_cast<std::int64_t>(stream.events.size())));
  const std::string page = testing_support::http_request(tr.metrics_port, "GET", "/metrics").body;
  EXPECT_EQ(testing_support::metric_value(page, "brinewick_translator_frames_total{type=\"commit\"}"), 6);
  EXPECT_EQ(testing_support::metric_value(page, "brinewick_translator_frames_total{type=\"sync\"}"), 1);
  EXPECT_EQ(testing_support::metric_value(page, "brinewick_translator_frames_total{type=\"info\"}"), 1);
  EXPECT_EQ(testing_support::metric_value(page, "brinewick_translator_frames_total{type=\"unknown\"}"), 1);
  EXPECT_EQ(testing_support::metric_value(page, "brinewick_translator_too_big_commits_total"), 1);
  EXPECT_EQ(testing_support::metric_value(page, "brinewick_translator_missing_blocks_total"), 2);
  EXPECT_EQ(testing_support::metric_value(page, "brinewick_translator_cursor"), 1011);
  EXPECT_EQ(testing_support::metric_value(page, "brinewick_translator_server_connected"), 1);
  EXPECT_TRUE(tr.process->wait_for_output("relay info", 5s));
  tr.stop();
}

TEST(TranslatorPipeline, DroppedConnectionsResumeFromTheCursorWithoutDuplicatesOrGaps) {
  const Stream stream = fixture_stream();
  // First connection cut after 3 messages, the second after 4 more.
  FakeRelay relay(stream.messages, {{3}, {4}});
  TranslatorUnderTest tr;
  tr.start(relay.url());
  SocketReader reader(tr.socket_path);
  ASSERT_TRUE(reader.connected());
  const auto got = reader.read(stream.events.size());
  EXPECT_EQ(normalised(got), normalised(stream.events)) << tr.process->out();
  EXPECT_TRUE(reader.read(1, 300ms).empty()) << "nothing beyond the stream";

  ASSERT_TRUE(relay.wait_for_connections(3));
  const auto targets = relay.targets();
  const std::string base = "/xrpc/com.atproto.sync.subscribeRepos";
  EXPECT_EQ(targets[0], base);
  // Messages 1-3 carry seqs 1000-1002; then 1003-1006 (4 messages).
  EXPECT_EQ(targets[1], base + "?cursor=1002");
  EXPECT_EQ(targets[2], base + "?cursor=1006");
  EXPECT_TRUE(testing_support::wait_for_metric(tr.metrics_port, "brinewick_translator_reconnects_total", 2));

  // A restart resumes from the state file, which holds the last delivered seq.
  tr.stop();
  EXPECT_EQ(translator_test::slurp(tr.state_file), "1011\n");
  tr.start(relay.url());
  ASSERT_TRUE(relay.wait_for_connections(4));
  EXPECT_EQ(relay.targets()[3], base + "?cursor=1011");
  SocketReader again(tr.socket_path);
  ASSERT_TRUE(again.connected());
  EXPECT_TRUE(again.read(1, 300ms).empty()) << "nothing is delivered twice";
  tr.stop();
}

TEST(TranslatorPipeline, ASilentRelayIsLeftAfterTheStallLimitAndResumedFromTheCursor) {
  const Stream stream = fixture_stream();
  // The first connection falls silent after 3 messages and answers nothing
  // more; the second falls silent after 4 more but still answers pings.
  FakeRelay relay(stream.messages, {{3, Cut::Mute}, {4, Cut::Hold}});
  TranslatorUnderTest tr;
  tr.start(relay.url(), 1000, "stall_timeout_ms = 1000\n");
  SocketReader reader(tr.socket_path);
  ASSERT_TRUE(reader.connected());

  // Messages 1-3 (seqs 1000-1002) carry 6 events, messages 4-7 (seqs
  // 1003-1006) 4 more; each further batch waits for a silence to be noticed.
  std::vector<std::string> got = reader.read(6);
  for (std::size_t want : {std::size_t{10}, stream.events.size()}) {
    const auto before = std::chrono::steady_clock::now();
    const auto more = reader.read(want - got.size());
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "silence noticed after about the 1 s limit";
  }
  EXPECT_EQ(normalised(got), normalised(stream.events)) << tr.process->out();

  ASSERT_TRUE(relay.wait_for_connections(3));
  const auto targets = relay.targets();
  const std::string base = "/xrpc/com.atproto.sync.subscribeRepos";
  EXPECT_EQ(targets[1], base + "?cursor=1002");
  EXPECT_EQ(targets[2], base + "?cursor=1006");
  const std::string page = testing_support::http_request(tr.metrics_port, "GET", "/metrics").body;
  EXPECT_GE(testing_support::metric_value(page, "brinewick_translator_stalls_total").value_or(0), 2) << page;
  EXPECT_TRUE(tr.wait_for_output_count("relay went silent, closing the connection", 2, 1s)) << tr.process->out();
  // How long it was silent: about the limit, never less.
  const std::string out = tr.process->out();
  const auto at = out.find("silent_ms=");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GE(std::stoll(out.substr(at + 10)), 1000) << out;
  EXPECT_NE(out.find("stall_timeout_ms=1000"), std::string::npos) << out;
  tr.stop();
}

TEST(TranslatorPipeline, EveryConnectionStageIsBoundedInTime) {
  Unanswering full(0);  // connects hang
  Unanswering mute(16);  // connects complete; nothing is ever said on them
  const auto addr = [](const Unanswering& l) { return "127.0.0.1:" + std::to_string(l.port()); };
  struct Case {
    std::string relay;
    std::string failure;  // as the log line has it
  };
  const std::vector<Case> cases = {
      {"ws://" + addr(full), "connect to " + addr(full) + ": timed out"},
      {"wss://" + addr(mute), "TLS handshake with " + addr(mute) + ": timed out"},
      {"ws://" + addr(mute), "WebSocket handshake with " + addr(mute) + ": timed out"},
  };
  // All three at once; with the default limits (10 s) none would time out
  // twice within the wait below.
  std::vector<std::unique_ptr<TranslatorUnderTest>> translators;
  for (const Case& c : cases) {
    translators.push_back(std::make_unique<TranslatorUnderTest>());
    translators.back()->start(c.relay, 1000,
                              "connect_timeout_ms = 500\ntls_handshake_timeout_ms = 500\n"
                              "websocket_handshake_timeout_ms = 500\n");
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].failure);
    TranslatorUnderTest& tr = *translators[i];
    EXPECT_TRUE(tr.wait_for_output_count(cases[i].failure, 2, 8s)) << tr.process->out();
    EXPECT_TRUE(testing_support::wait_for_metric(tr.metrics_port, "brinewick_translator_upstream_connected", 0));
    tr.stop();
  }
}

TEST(TranslatorTls, EventsArriveOverVerifiedTlsAndOtherCertificatesAreRefused) {
  const auto& post = fixture("01-commit-post");
  const auto& ident = fixture("04-identity-handle");
  const std::vector<Message> messages = {{post.frame, post.seq}, {ident.frame, ident.seq}};
  std::vector<std::string> expected = post.events;
  expected.insert(expected.end(), ident.events.begin(), ident.events.end());

  translator_test::TestCa ca;
  TempDir dir;
  dir.write("ca.pem", ca.pem());
  struct Case {
    std::string name;
    translator_test::TestCa::Issued cert;
    bool trust_ca;
    std::string refusal;  // the verification failure logged; empty: events arrive
  };
  const std::vector<Case> cases = {
      {"certificate for localhost", ca.issue("localhost", "DNS:localhost,IP:127.0.0.1"), true, ""},
      {"certificate for another name", ca.issue("wrong.example", "DNS:wrong.example"), true, "hostname mismatch"},
      {"issuer not trusted", ca.issue("localhost", "DNS:localhost,IP:127.0.0.1"), false,
       "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ssl::context server_tls(ssl::context::tls_server);
    server_tls.use_certificate_chain(asio::buffer(c.cert.cert_pem));
    server_tls.use_private_key(asio::buffer(c.cert.key_pem), ssl::context::pem);
    FakeRelay relay(messages, {}, &server_tls);
    TranslatorUnderTest tr;
    std::vector<std::string> args;
    if (c.trust_ca) args = {"--ca-file", dir.file("ca.pem")};
    tr.start("wss://localhost:" + std::to_string(relay.port()), 1000, "", args);
    SocketReader reader(tr.socket_path);
    ASSERT_TRUE(reader.connected());
    if (c.refusal.empty()) {
      EXPECT_EQ(normalised(reader.read(expected.size())), normalised(expected)) << tr.process->out();
      EXPECT_TRUE(tr.process->wait_for_output("connected to relay", 1s));
    } else {
      // Refused, and tried again: the certificate is never accepted.
      EXPECT_TRUE(tr.wait_for_output_count("certificate verify failed (SSL routines): " + c.refusal, 2)) << tr.process->out();
      EXPECT_TRUE(reader.read(1, 300ms).empty());
      EXPECT_TRUE(relay.targets().empty()) << "no request was sent over the refused connection";
      EXPECT_GE(relay.tls_refusals(), 2u);
    }
    tr.stop();
  }
}

TEST(TranslatorPipeline, GarbageAndTamperedRecordsAreSkippedAndCountedAndAnErrorFrameMakesItReconnect) {
  const auto& post = fixture("01-commit-post");
  const auto& like = fixture("02-commit-four-ops");
  const auto& ident = fixture("04-identity-handle");
  const auto& error = fixture("14-error-consumer-too-slow");
  // The post with one letter of its record changed: the block no longer
  // hashes to its CID, so its event goes out without the record.
  std::string tampered = post.frame;
  const auto at = tampered.find("a photo");
  ASSERT_NE(at, std::string::npos);
  tampered[at + 4] = 'T';
  const std::string without_record = post.events[0].substr(0, post.events[0].find(",\"record\":")) + "}}";
  const std::vector<Message> messages = {
      {post.frame, post.seq},
      {tampered, std::nullopt},
      {"\x00\x01\x02 not cbor at all", std::nullopt},
      {post.frame.substr(0, post.frame.size() / 2), std::nullopt},  // cut in the middle
      {"a text message", std::nullopt, true},
      {"", std::nullopt},
      {error.frame, std::nullopt},
      {like.frame, like.seq},
      {ident.frame, ident.seq},
  };
  std::vector<std::string> expected = post.events;
  expected.push_back(without_record);
  expected.insert(expected.end(), like.events.begin(), like.events.end());
  expected.insert(expected.end(), ident.events.begin(), ident.events.end());

  FakeRelay relay(messages);
  TranslatorUnderTest tr;
  tr.start(relay.url());
  SocketReader reader(tr.socket_path);
  ASSERT_TRUE(reader.connected());
  EXPECT_EQ(normalised(reader.read(expected.size())), normalised(expected)) << tr.process->out();

  EXPECT_TRUE(testing_support::wait_for_metric(tr.metrics_port, "brinewick_translator_decode_errors_total", 4))
      << tr.process->out();
  EXPECT_TRUE(testing_support::wait_for_metric(tr.metrics_port, "brinewick_translator_frames_total{type=\"error\"}", 1));
  EXPECT_TRUE(testing_support::wait_for_metric(tr.metrics_port, "brinewick_translator_block_hash_mismatches_total", 1));
  ASSERT_TRUE(relay.wait_for_connections(2));
  EXPECT_EQ(relay.targets()[1], "/xrpc/com.atproto.sync.subscribeRepos?cursor=1000");
  EXPECT_TRUE(tr.process->wait_for_output("cannot decode relay message, skipping it", 1s));
  EXPECT_TRUE(tr.process->wait_for_output("relay sent an error, reconnecting", 1s));
  EXPECT_TRUE(tr.process->wait_for_output("record block does not match its cid", 1s));
  tr.stop();
}

TEST(TranslatorPipeline, AFullQueueDropsTheOldestAndTheSocketFileIsHandledWithCare) {
  const Stream stream = fixture_stream();
  FakeRelay relay(stream.messages);
  TranslatorUnderTest tr;
  // A leftover socket file nobody listens on is replaced.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", tr.socket_path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  tr.start(relay.url(), 3);
  // No server attached: the queue keeps the newest three events.
  EXPECT_TRUE(testing_support::wait_for_metric(tr.metrics_port, "brinewick_translator_cursor", 1011)) << tr.process->out();
  struct stat st {};
  ASSERT_EQ(::stat(tr.socket_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  SocketReader reader(tr.socket_path);
  ASSERT_TRUE(reader.connected());
  const std::vector<std::string> newest(stream.events.end() - 3, stream.events.end());
  EXPECT_EQ(normalised(reader.read(3)), normalised(newest));
  const std::string page = testing_support::http_request(tr.metrics_port, "GET", "/metrics").body;
  EXPECT_EQ(testing_support::metric_value(page, "brinewick_translator_events_dropped_total{reason=\"queue_full\"}"),
            static_cast<std::int64_t>(stream.events.size() - 3));
  EXPECT_TRUE(tr.process->wait_for_output("queue full, dropping the oldest events", 1s));

  // A second translator on the same, live, socket refuses to start.
  Process second(kTranslator, {"--relay", relay.url(), "--socket", tr.socket_path, "--state", tr.dir.file("other"),
                               "--metrics-bind", ""});
  EXPECT_EQ(second.wait(10s), 1);
  EXPECT_NE(second.err().find("in use"), std::string::npos) << second.err();
  tr.stop();
  EXPECT_NE(::access(tr.socket_path.c_str(), F_OK), 0) << "socket file removed at exit";

  // A regular file at the socket path is never replaced.
  tr.dir.write("tr.sock", "precious");
  Process third(kTranslator, {"--relay", relay.url(), "--socket", tr.socket_path, "--state", tr.dir.file("other"),
                              "--metrics-bind", ""});
  EXPECT_EQ(third.wait(10s), 1);
  EXPECT_EQ(translator_test::slurp(tr.socket_path), "precious");
}

}  // namespace

namespace {

// What an operator sees at start for a configuration or a state directory
// the translator cannot use, and for a misspelt key: the server's forms.
TEST(TranslatorStart, ReportsUnusableSettingsTheWayTheServerDoes) {
  TempDir dir;
  dir.write("plain", "a regular file");
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  const std::string base = "--socket=" + dir.file("tr.sock");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string report;  // all of standard error
  };
  const std::vector<Case> cases = {
      {"missing file", {"--config", dir.file("absent.toml")},
       "Error: load config from " + dir.file("absent.toml") + "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {"unreadable file", {"--config", dir.file("folder")},
       "Error: load config from " + dir.file("folder") + "\n\nCaused by:\n    Is a directory (os error 21)\n"},
      {"state directory under a file", {"--state", dir.file("plain") + "/sub/cursor"},
       "Error: create state directory " + dir.file("plain") + "/sub: Not a directory (os error 20)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {base, "--relay", "ws://127.0.0.1:9", "--metrics-bind", ""});
    Process p(kTranslator, args);
    EXPECT_EQ(p.wait(10s), 1) << c.name << ": " << p.err();
    EXPECT_EQ(p.err(), c.report) << c.name;
  }

  // A directory without write permission; root may write anywhere.
  if (::geteuid() != 0) {
    ASSERT_EQ(::mkdir(dir.file("locked").c_str(), 0500), 0);
    Process p(kTranslator, {base, "--state", dir.file("locked") + "/cursor", "--relay", "ws://127.0.0.1:9",
                            "--metrics-bind", ""});
    EXPECT_EQ(p.wait(10s), 1) << p.err();
    EXPECT_EQ(p.err(), "Error: state directory " + dir.file("locked") +
                           " is not writable: Permission denied (os error 13)\n");
  }

  // A misspelt key: a warning naming the key meant, and the translator runs
  // with the other settings; its missing state directory is made.
  dir.write("typo.toml", "[upstream]\nrealy = \"ws://127.0.0.1:9\"\nstate_file = \"" + dir.file("new/deeper/cursor") +
                             "\"\n[output]\nsocket_path = \"" + dir.file("tr.sock") +
                             "\"\n[metrics]\nbind = \"\"\n");
  Process p(kTranslator, {"--config", dir.file("typo.toml"), "--relay", "ws://127.0.0.1:9"}, {{"NO_COLOR", "1"}});
  EXPECT_TRUE(p.wait_for_output("brinewick-translator starting")) << p.out() << p.err();
  EXPECT_NE(p.out().find(" WARN brinewick_translator: unknown configuration key ignored key=\"upstream.realy\" "
                         "at=line 2 column 1 did_you_mean=\"upstream.relay\""),
            std::string::npos)
      << p.out();
  struct stat st {};
  EXPECT_EQ(::stat(dir.file("new/deeper").c_str(), &st), 0);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0) << p.err();
}

}  // namespace

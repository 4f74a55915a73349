// The server binary as a process: command line, configuration loading errors,
// the start-up line, signals, a task that cannot start, and the log formats.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace testing_support;

const std::string kServer = BRINEWICK_SERVER_BIN;
// This is a piece of a regular expression, to be joined into larger patterns and not passed
// through regex_escape. It requires UTC and exactly six digits after the seconds.
const std::string kTimestamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";

struct Outcome {
  // Empty when the process has not ended within the wait. An empty value equals no number, so a
  // hang fails the status checks below.
  std::optional<int> status;
  std::string out, err;
};

// Runs the binary to its end with exactly the given environment.
Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  // With the environment cleared, a BRINEWICK_CONFIG or NO_COLOR set where the tests are run
  // cannot change a result.
  Process p(kServer, args, env, /*clear_env=*/true);
  Outcome o;
  // The output is read after the wait, so that it holds what the process wrote up to its end.
  o.status = p.wait(10s);
  o.out = p.out();
  o.err = p.err();
  return o;
}

// A final line feed adds no empty line, and a last line without one is kept: "a\n" gives one line,
// "a\nb" two and "" none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// Counts matches that do not overlap, resuming after the end of the last one: "aa" is found once
// in "aaa". The needle must not be empty, because the search would then stay at the same position
// and never finish.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

std::string regex_escape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// A configuration file in a temporary directory, with free ports.
struct ConfigFile {
  TempDir dir;
  // Both ports are chosen once, when the object is made, so the file, the requests and the
  // expected log lines agree on them.
  std::uint16_t ws_port = free_port();
  std::uint16_t metrics_port = free_port();

  std::string path() const { return dir.file("config.toml"); }
  std::string socket() const { return dir.file("translator.sock"); }
  std::string ws_bind() const { return "127.0.0.1:" + std::to_string(ws_port); }

  // Empty binds mean the free ports on loopback; server_extra goes into the
  // [server] table.
  const ConfigFile& write(const std::string& logging = "", std::string ws = "", std::string metrics = "",
                          const std::string& server_extra = "", const std::string& metrics_extra = "") const {
    if (ws.empty()) ws = ws_bind();
    if (metrics.empty()) metrics = "127.0.0.1:" + std::to_string(metrics_port);
    dir.write("config.toml", "[server]\nipc_socket_path = \"" + socket() + "\"\nws_bind = \"" + ws + "\"\n" +
                                 server_extra + "\n[server.metrics]\nbind = \"" + metrics + "\"\n" + metrics_extra +
                                 "\n[logging]\n" + logging + "\n");
    return *this;
  }

  bool wait_ready() const {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The two listeners start independently, so both must answer. This needs /metrics on the
      // public listener; a configuration that turns it off there would wait out the ten seconds
      // and get false.
      if (http_request(ws_port, "GET", "/metrics").status == 200 &&
          http_request(metrics_port, "GET", "/metrics").status == 200)
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// A TCP listener on loopback that holds its port for the test's lifetime.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at 0, so the system picks a free one, and getsockname below reads back
    // which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The socket also listens, so a later bind to the same address fails as already in use.
    // ADD_FAILURE is used because the ASSERT macros return from the function, which a constructor
    // does not allow.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot hold a port";
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Waits until the listeners answer and both stop signals are handled.
bool wait_running(const ConfigFile& cfg, const Process& p) {
  // Before its handler is in place, a signal would end the process by default action, with neither
  // the shutdown line nor status 0. Tests that send a signal after start-up therefore wait for
  // both handlers.
  return cfg.wait_ready() && p.wait_until_catching(SIGINT) && p.wait_until_catching(SIGTERM);
}

// ---- Command line

TEST(CommandLine, AnswersWithoutStartingTheServer) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::optional<std::string> out;  // exact standard output, or nullopt: it holds out_has
    std::vector<std::string> out_has;
    std::vector<std::string> err_has;
  };
  // A mistake on the command line gives status 2 with the usage on standard error and nothing on
  // standard output. A request for help or the version gives status 0 and leaves standard error
  // empty.
  const std::vector<Case> cases = {
      {{}, 2, "", {}, {"--config", "Usage: brinewick-server"}},
      {{"--bogus"}, 2, "", {}, {"--bogus", "Usage: brinewick-server"}},
      {{"stray"}, 2, "", {}, {"Usage: brinewick-server"}},
      {{"--config"}, 2, "", {}, {"Usage: brinewick-server"}},
      {{"-c", "x.toml"}, 2, "", {}, {"Usage: brinewick-server"}},
      {{"--version"}, 0, "brinewick-server 0.1.0\n", {}, {}},
      {{"-V"}, 0, "brinewick-server 0.1.0\n", {}, {}},
      {{"--help"}, 0, std::nullopt, {"brinewick server", "Usage: brinewick-server", "--config <CONFIG>", "BRINEWICK_CONFIG",
                            "--help", "--version", "Configuration reference", "deploy/brinewick.toml"}, {}},
      {{"-h"}, 0, std::nullopt, {"Usage: brinewick-server", "--config <CONFIG>"}, {}},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE("args: " + name);
    // The environment is empty too, so in the case without arguments no BRINEWICK_CONFIG can stand
    // in for the missing --config.
    auto o = run(c.args);
    EXPECT_EQ(o.status, c.status);
    if (c.out) {
      EXPECT_EQ(o.out, *c.out);
    } else {
      for (const auto& t : c.out_has) EXPECT_NE(o.out.find(t), std::string::npos) << t << " in\n" << o.out;
    }
    // No expected text means that standard error must be empty, not that it goes unchecked.
    if (c.err_has.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      for (const auto& t : c.err_has) EXPECT_NE(o.err.find(t), std::string::npos) << t << " in\n" << o.err;
    }
  }
}

// The programs beside the server answer --version too, and name themselves
// (not the path they were started by) in their usage line.
TEST(CommandLine, EveryProgramAnswersVersionAndNamesItself) {
  for (const std::string name : {"brinewick-replay", "brinewick-tail", "brinewick-bench", "brinewick-translator"}) {
    SCOPED_TRACE(name);
    const std::string bin = std::string(BRINEWICK_TOOLS_DIR) + "/" + name;
    Process version(bin, {"--version"}, {}, true);
    EXPECT_EQ(version.wait(10s), 0);
    EXPECT_EQ(version.out(), name + " 0.1.0\n");
    Process help(bin, {"--help"}, {}, true);
    EXPECT_EQ(help.wait(10s), 0);
    const std::string out = help.out();
    EXPECT_NE(out.find("Usage: " + name), std::string::npos) << out;
    // The program was started by its full path, so a usage line built from the path as given would
    // contain this directory.
    EXPECT_EQ(out.find(BRINEWICK_TOOLS_DIR), std::string::npos) << out;
  }
}

TEST(CommandLine, MissingConfigFileIsReportedForThePathInUse) {
  TempDir dir;
  // Neither file is ever created. The path in the error message therefore shows which setting the
  // server followed, also when both are given.
  const std::string named = dir.file("named.toml"), from_env = dir.file("from-env.toml");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string reported;
  };
  const std::vector<Case> cases = {
      {"--config only", {"--config", named}, {}, named},
      {"environment only", {}, {{"BRINEWICK_CONFIG", from_env}}, from_env},
      {"--config wins over the environment", {"--config", named}, {{"BRINEWICK_CONFIG", from_env}}, named},
      {"relative path stays relative", {"--config", "no/such/dir/config.toml"}, {}, "no/such/dir/config.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = run(c.args, c.env);
    // A file that cannot be loaded gives status 1, which keeps it apart from the 2 of a wrong
    // command line.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // The whole of standard error is compared, so an extra line fails too. A relative path must
    // appear as it was typed and not be made absolute.
    EXPECT_EQ(o.err, "Error: load config from " + c.reported +
                         "\n\nCaused by:\n    No such file or directory (os error 2)\n");
  }
}

TEST(CommandLine, ConfigFromTheEnvironmentStartsTheServer) {
  ConfigFile cfg;
  cfg.write();
  // There are no arguments, so the path can come from the environment only. NO_COLOR keeps colour
  // escapes out of the line, which the plain search for ws_bind= below needs.
  Process p(kServer, {}, {{"BRINEWICK_CONFIG", cfg.path()}, {"NO_COLOR", "1"}}, true);
  ASSERT_TRUE(wait_running(cfg, p)) << p.out() << p.err();
  // The port was chosen for this test and written to the file, so finding it in the output shows
  // that this file was read.
  EXPECT_NE(p.out().find("ws_bind=" + cfg.ws_bind()), std::string::npos);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

// Unknown keys are ignored, each named in one warning after the start-up
// line; a configuration without any adds no line.
TEST(ConfigWarnings, UnknownKeysAreNamedOnceLoggingIsUp) {
  ConfigFile cfg;
  // Two near misses: max_subscriber for max_subscribers, and a table [server.metric] for
  // [server.metrics]. The real metrics table still follows, so the server starts normally on its
  // free ports.
  cfg.write("", "", "", "max_subscriber = 1\n[server.metric]\nbind = \"127.0.0.1:1\"");
  Process p(kServer, {"--config", cfg.path()}, {{"NO_COLOR", "1"}}, true);
  ASSERT_TRUE(wait_running(cfg, p)) << p.out() << p.err();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  const auto lines = lines_of(p.out());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0].find("brinewick-server starting"), std::string::npos);
  EXPECT_NE(lines[1].find(" WARN brinewick_server: unknown configuration key ignored key=\"server.max_subscriber\" "
                          "at=line 4 column 1 did_you_mean=\"server.max_subscribers\""),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("key=\"server.metric\""), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("did_you_mean=\"server.metrics\""), std::string::npos) << lines[2];
  // The bind key inside the unknown table gets no warning of its own; the table is reported as a
  // whole, which makes two.
  EXPECT_EQ(count_of(p.out(), "unknown configuration key"), 2u);

  ConfigFile plain;
  plain.write();
  Process q(kServer, {"--config", plain.path()}, {{"NO_COLOR", "1"}}, true);
  ASSERT_TRUE(wait_running(plain, q));
  q.signal(SIGTERM);
  EXPECT_EQ(q.wait(), 0);
  EXPECT_EQ(count_of(q.out(), "unknown configuration key"), 0u);
  EXPECT_EQ(q.err(), "");
}

// A configuration that sets only the long-standing keys: subscribers' whole
// lives, both listeners' routes and a stop show only the documented log lines
// (and nothing on standard error), and the metrics page only the ten
// documented families with their help texts. What later versions add
// (limits, the history and its replay, options by message, their metrics and
// warnings) stays out of sight: cursor, requireHello and client messages
// change nothing, and a starred collection is matched as plain text.
TEST(DocumentedConfiguration, ShowsOnlyTheDocumentedLinesRoutesAndMetrics) {
  ConfigFile cfg;
  cfg.write("level = \"info\"\nformat = \"json\"", "", "", "max_subscribers = 100\nper_subscriber_buffer = 4096");
  // The translator's end is made before the server starts, so that it is there when the server
  // connects.
  FakeTranslator translator(cfg.socket());
  Process p(kServer, {"--config", cfg.path()}, {}, true);
  ASSERT_TRUE(translator.accept());
  ASSERT_TRUE(cfg.wait_ready()) << p.out() << p.err();

  // Routes of both listeners.
  EXPECT_EQ(http_request(cfg.ws_port, "GET", "/health").status, 200);
  EXPECT_EQ(http_request(cfg.ws_port, "GET", "/nowhere").status, 404);
  EXPECT_EQ(http_request(cfg.metrics_port, "GET", "/nowhere").status, 404);
  // The subscriber list is a route only once asked for.
  EXPECT_EQ(http_request(cfg.ws_port, "GET", "/subscribers").status, 404);
  EXPECT_EQ(http_request(cfg.metrics_port, "GET", "/subscribers").status, 404);

  // Three subscribers. The options the extensions act on are only words
  // here: a cursor replays nothing, requireHello holds nothing back,
  // maxMessageSizeBytes drops nothing, a client message changes nothing, and
  // stars in a collection are matched as the text they are.
  auto commit_in = [](const std::string& collection) {
    // The events differ only in the collection field; the record's $type stays the same. What a
    // filter lets through here therefore depends on the collection field alone.
    return R"({"did":"did:plc:abc","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"create",)"
           R"("collection":")" + collection + R"(","rkey":"k","record":{"$type":"app.bsky.feed.post","text":"hi"}}})";
  };
  const std::string before = commit_in("app.bsky.feed.like");
  const std::string event = commit_in("app.bsky.feed.post");
  const std::string starred = commit_in("app.*.post");
  // Waiting for the gauge makes sure that the server has taken in a connect or a close before the
  // next step. Otherwise an event could go out before a subscriber is there to get it.
  auto connected = [&](std::int64_t n) {
    return wait_for_metric(cfg.metrics_port, "brinewick_server_subscribers_connected", n);
  };
  {
    // The witness sees `before`, so the server has published it before the
    // others connect.
    WsClient witness, options_only, stars;
    ASSERT_EQ(witness.connect(cfg.ws_port, "/subscribe").status, 101);
    ASSERT_TRUE(connected(1));
    ASSERT_TRUE(translator.send_frame(before));
    ASSERT_EQ(witness.read_messages(1).at(0).payload, before);

    // `before` has been published by now, so a cursor that took effect could bring it back. The
    // first message read below must be `event` instead. Both events are far longer than 10 bytes,
    // so a size limit in force would drop them.
    ASSERT_EQ(options_only.connect(cfg.ws_port, "/subscribe?cursor=0&requireHello=true&maxMessageSizeBytes=10").status,
              101);
    ASSERT_TRUE(connected(2));
    // Read as a pattern, app.bsky.feed.* would let the post event through; read as text, it equals
    // no collection sent here. app.*.post is exactly the collection of the starred event, so this
    // subscriber gets that one alone.
    ASSERT_EQ(stars.connect(cfg.ws_port, "/subscribe?wantedCollections=app.bsky.feed.*,app.*.post").status, 101);
    ASSERT_TRUE(connected(3));
    // If this message took effect, the subscriber would want app.bsky.graph collections only and
    // would get neither of the two events that follow.
    options_only.send_frame(1, R"({"type":"options_update","payload":{"wantedCollections":["app.bsky.graph.*"]}})");
    ASSERT_TRUE(translator.send_frame(event));
    ASSERT_TRUE(translator.send_frame(starred));

    for (WsClient* ws : {&witness, &options_only}) {
      const auto got = ws->read_messages(2);
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].payload, event);
      EXPECT_EQ(got[1].payload, starred);
    }
    // `event` was sent before `starred`, so had the filter let it through, it would arrive first
    // and fail the comparison below.
    const auto got = stars.read_messages(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, starred);

    // Closed one after another, so the log lines come in a known order.
    std::int64_t left = 3;
    for (WsClient* ws : {&witness, &options_only, &stars}) {
      // Opcode 8 is a close frame, and its two bytes 0x03e8 are status 1000, a normal closure. The
      // server must answer with a close frame of its own.
      ws->send_frame(8, std::string("\x03\xe8", 2));
      EXPECT_EQ(ws->read_frame().opcode, 8);
      ASSERT_TRUE(connected(--left));
    }
  }

  // The page: each family's HELP line as documented, and no other family.
  const std::map<std::string, std::string> help = {
      {"brinewick_server_subscribers_connected", "Currently-connected WS subscribers"},
      {"brinewick_server_subscribers_total", "Lifetime count of subscriber connections"},
      {"brinewick_server_subscriber_dropouts_total", "Subscribers disconnected by reason"},
      {"brinewick_server_events_sent_total", "Events sent to subscribers"},
      {"brinewick_server_bytes_sent_total", "Bytes written to subscribers (post-compression)"},
      {"brinewick_relay_events_total",
       "Events delivered to subscribers, post-filter, labelled by collection NSID (or <kind:identity>/<kind:account> "
       "for non-commit frames)"},
      {"brinewick_relay_bytes_total",
       "Bytes delivered to subscribers (on-wire size, post-compression when enabled), labelled by collection NSID"},
      {"brinewick_server_subscriber_events_lagged_total",
       "Events a subscriber missed because the broadcast buffer lapped them (slow consumer). The connection stays "
       "open; this counts the gap size."},
      {"brinewick_server_ipc_deserialize_errors_total",
       "IPC frames received from the translator that failed JSON deserialisation"},
      {"brinewick_server_translator_connected", "1 if the translator UDS is attached, else 0"},
  };
  const std::string page = http_request(cfg.metrics_port, "GET", "/metrics").body;
  // The subscribers are gone by now, so nothing should change between the two requests, and the
  // listeners must give the same page byte for byte.
  EXPECT_EQ(http_request(cfg.ws_port, "GET", "/metrics").body, page);
  std::vector<std::string> families;
  for (const auto& line : lines_of(page)) {
    // Lines that are not HELP lines are either TYPE lines, which are passed over, or samples,
    // whose names must carry the common prefix.
    if (line.rfind("# HELP ", 0) != 0) {
      if (line.rfind("# ", 0) != 0) {
        EXPECT_EQ(line.rfind("brinewick_", 0), 0u) << line;
      }
      continue;
    }
    const std::string rest = line.substr(7);
    const std::string name = rest.substr(0, rest.find(' '));
    families.push_back(name);
    const auto it = help.find(name);
    if (it == help.end()) {
      ADD_FAILURE() << "undocumented family " << name;
      continue;
    }
    // The help begins after the name and one space, and must match to the end of the line.
    EXPECT_EQ(rest.substr(name.size() + 1), it->second);
  }
  // The loop above rejects families that are not in the list but does not notice a missing one.
  // These six have been used in this run, so they must be there.
  for (const char* name : {"brinewick_server_subscribers_connected", "brinewick_server_subscribers_total",
                           "brinewick_server_subscriber_dropouts_total", "brinewick_server_events_sent_total",
                           "brinewick_relay_events_total", "brinewick_server_translator_connected"}) {
    EXPECT_NE(std::find(families.begin(), families.end(), name), families.end()) << name;
  }
  EXPECT_EQ(metric_value(page, R"(brinewick_server_subscriber_dropouts_total{reason="client_closed"})"), 3);

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.err(), "");

  // Every line, in order, is a documented one.
  const std::vector<std::pair<std::string, std::string>> documented = {
      {"INFO", "brinewick-server starting"},
      {"INFO", "WS server listening"},
      {"INFO", "metrics endpoint listening"},
      {"INFO", "connected to translator"},
      {"INFO", "subscriber connected"},
      {"INFO", "subscriber connected"},
      {"INFO", "subscriber connected"},
      {"INFO", "subscriber disconnected"},
      {"INFO", "subscriber disconnected"},
      {"INFO", "subscriber disconnected"},
      {"INFO", "SIGTERM received, shutting down"},
  };
  // The pattern contains )" and so needs the delimiter "re" to keep the raw string from ending
  // early. It matches the start of a line and leaves open the fields that follow the message.
  static const std::regex shape(R"re(^\{"timestamp":"[^"]+","level":"([A-Z]+)","fields":\{"message":"([^"]*)")re");
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& line : lines_of(p.out())) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, shape)) << line;
    seen.emplace_back(m[1], m[2]);
  }
  // The start-up line must come first, so sorting begins after it, and the next three lines are
  // compared without regard to order. min() keeps the iterators in range when fewer than four
  // lines were written.
  std::vector<std::pair<std::string, std::string>> startup(seen.begin(), seen.begin() + std::min<std::size_t>(4, seen.size()));
  std::sort(startup.begin() + 1, startup.end());  // the three tasks start in any order
  std::vector<std::pair<std::string, std::string>> want_startup(documented.begin(), documented.begin() + 4);
  std::sort(want_startup.begin() + 1, want_startup.end());
  EXPECT_EQ(startup, want_startup) << p.out();
  // The remaining seven lines have a fixed order, because the test waits for the gauge after each
  // connect and each close before it goes on.
  EXPECT_EQ(std::vector(seen.begin() + std::min<std::size_t>(4, seen.size()), seen.end()),
            std::vector(documented.begin() + 4, documented.end()))
      << p.out();
}

// The public listener's /metrics can be turned off; the metrics listener
// keeps it, and the other routes stay.
TEST(MetricsRoute, PublicListenerCanLeaveMetricsToTheMetricsListener) {
  ConfigFile cfg;
  cfg.write("", "", "", "", "on_ws_listener = false");
  Process p(kServer, {"--config", cfg.path()}, {{"NO_COLOR", "1"}}, true);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // wait_ready() is no use here: it wants 200 from /metrics on both listeners, and this
  // configuration makes the public one answer 404.
  while (http_request(cfg.metrics_port, "GET", "/metrics").status != 200 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(http_request(cfg.metrics_port, "GET", "/metrics").status, 200);
  const auto page = http_request(cfg.ws_port, "GET", "/metrics");
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.body, "");
  EXPECT_EQ(http_request(cfg.ws_port, "GET", "/health").status, 503) << "no translator here";
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

// ---- Running and stopping

TEST(Signals, StopTheServerWithOneLine) {
  const std::pair<int, std::string> cases[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}};
  // The lines by which a run can report its end. Exactly one may appear, and once, so a stop by
  // signal must not also be logged as a task that ended or failed.
  const std::string shutdown_lines[] = {"SIGINT received, shutting down", "SIGTERM received, shutting down",
                                        "task returned Ok", "task exited with error",
                                        "task panicked or was cancelled"};
  for (const auto& [sig, name] : cases) {
    SCOPED_TRACE(name);
    ConfigFile cfg;
    cfg.write();
    FakeTranslator translator(cfg.socket());
    Process p(kServer, {"--config", cfg.path()}, {{"NO_COLOR", "1"}}, true);
    ASSERT_TRUE(wait_running(cfg, p)) << p.out() << p.err();
    ASSERT_TRUE(translator.accept());
    WsClient sub;
    ASSERT_EQ(sub.connect(cfg.ws_port, "/subscribe").status, 101);
    // The signal must arrive while a subscriber is being served, so the test waits until the
    // server has logged it.
    ASSERT_TRUE(p.wait_for_output("subscriber connected"));

    p.signal(sig);
    EXPECT_EQ(p.wait(), 0);
    // The subscriber's connection drops without a closing frame.
    EXPECT_EQ(sub.read_frame().opcode, -2);

    const auto out = p.out();
    const std::string expected = name + " received, shutting down";
    for (const auto& line : shutdown_lines) {
      EXPECT_EQ(count_of(out, line), line == expected ? 1u : 0u) << line << " in\n" << out;
    }
    EXPECT_EQ(count_of(out, "subscriber disconnected"), 0u) << "subscriber ends are not run at shutdown";
    const auto lines = lines_of(out);
    ASSERT_FALSE(lines.empty());
    // The whole line has to match, so an added or missing field fails, and so does a change in the
    // two spaces before INFO.
    EXPECT_TRUE(std::regex_match(lines.front(),
                                 std::regex(kTimestamp + "  INFO brinewick_server: brinewick-server starting ipc=" +
                                            regex_escape(cfg.socket()) + " ws_bind=" + regex_escape(cfg.ws_bind()) +
                                            " dict_available=true")))
        << lines.front();
    // The shutdown line must be the last one, so nothing may be logged after it.
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(kTimestamp + "  INFO brinewick_server: " + expected)))
        << lines.back();
    EXPECT_EQ(p.err(), "");
  }
}

TEST(Signals, FurtherSignalsWhileStoppingChangeNothing) {
  // A large ring makes the stop take a little longer, which widens the
  // window in which the second signal arrives.
  ConfigFile cfg;
  cfg.write("", "", "", "per_subscriber_buffer = 1000000");
  Process p(kServer, {"--config", cfg.path()}, {{"NO_COLOR", "1"}}, true);
  ASSERT_TRUE(wait_running(cfg, p)) << p.out() << p.err();
  p.signal(SIGTERM);
  // SIGINT after SIGTERM, again and again until the process has ended.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  std::optional<int> status;
  // A wait of 0 ms only asks whether the process has ended; an empty result means that it is still
  // running and gets another signal.
  while (!(status = p.wait(0ms)) && std::chrono::steady_clock::now() < deadline) {
    p.signal(SIGINT);
    std::this_thread::sleep_for(100us);
  }
  // If the process is still running after the five seconds, status is empty and this fails as
  // well.
  EXPECT_EQ(status, 0) << "a signal during the stop ended the process";
  const auto out = p.out();
  // SIGINT can arrive before the server has acted on SIGTERM, so either may be the one reported,
  // but the two must not both be.
  EXPECT_EQ(count_of(out, "SIGTERM received, shutting down") + count_of(out, "SIGINT received, shutting down"), 1u)
      << out;
}

TEST(TaskFailure, ListenerThatCannotBindEndsTheProcess) {
  // The port stays held through the cases below, so each bind to it meets an address in use.
  PortHolder held;
  const std::string in_use = "127.0.0.1:" + std::to_string(held.port());
  struct Case {
    const char* task;
    std::string bind;
    std::string err;
    std::string address;  // the address the bind tried, when it got that far
  };
  // The rows with in_use get as far as the bind and also report the address tried. The others fail
  // while the text is parsed: one is no address at all, and 65536 is one above the largest port.
  // Error 98 is Linux's number for an address in use.
  const std::vector<Case> cases = {
      {"metrics", in_use, "Address already in use (os error 98)", in_use},
      {"metrics", "not-an-address", "invalid socket address", ""},
      {"metrics", "127.0.0.1:65536", "invalid port value", ""},
      {"ws_server", in_use, "Address already in use (os error 98)", in_use},
      {"ws_server", "not-an-address", "invalid socket address", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.task) + " on " + c.bind);
    ConfigFile cfg;
    // The empty argument lets the other listener take its free port, so the failure comes from the
    // listener named in the case.
    if (std::string(c.task) == "metrics") {
      cfg.write("", "", c.bind);
    } else {
      cfg.write("", c.bind, "");
    }
    // No signal is sent: the process must end by itself when one listener fails, even though the
    // other could go on.
    auto o = run({"--config", cfg.path()}, {{"NO_COLOR", "1"}});
    EXPECT_EQ(o.status, 1);
    // The error's text as it is, then where the listener tried to bind.
    std::string line = std::string("ERROR brinewick_server: task exited with error task=\"") + c.task + "\" err=" +
                       c.err + " bind=" + c.bind;
    if (!c.address.empty()) line += " address=" + c.address;
    // The added line feed ties the match to the end of the line, so an address= where none is
    // expected fails the check.
    EXPECT_EQ(count_of(o.out, line + "\n"), 1u) << o.out;
    EXPECT_EQ(count_of(o.out, "task exited with error"), 1u) << o.out;
    EXPECT_EQ(count_of(o.out, "received, shutting down"), 0u) << o.out;
    const auto lines = lines_of(o.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("brinewick-server starting"), std::string::npos) << "start-up line first";
  }
}

// Worker threads the machine cannot give: the runtime cannot be built, which
// ends the process before anything else with status 101. A stack size limit
// far beyond the address-space limit makes every thread's stack mapping fail.
TEST(Runtime, ThreadsThatCannotBeCreatedEndTheProcessWithStatus101) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  ConfigFile cfg;
  cfg.write();
  // glibc takes the stack size limit as the default size of a thread's stack. Each new thread
  // would then ask for 256 GiB in an address space of 64 GiB, so its creation fails, while the
  // process itself still has room to start and report the error.
  Process p(kServer, {"--config", cfg.path()}, {{"NO_COLOR", "1"}}, /*clear_env=*/true,
            {{RLIMIT_AS, 64 * kGiB}, {RLIMIT_STACK, 256 * kGiB}});
  const auto status = p.wait(10s);
  EXPECT_EQ(status, 101);
  // Only the beginning is fixed; the reason that follows it is left open.
  EXPECT_EQ(p.err().rfind("Failed building the Runtime: ", 0), 0u) << p.err();
  EXPECT_EQ(p.out(), "") << "nothing is logged before the runtime exists";
}

// ---- Log formats

TEST(Logging, JsonLinesHaveFixedKeyOrder) {
  ConfigFile cfg;
  cfg.write("format = \"json\"");
  // NO_COLOR is not set, which for the text format means colour. Finding no escape below shows
  // that JSON output stays plain without it.
  Process p(kServer, {"--config", cfg.path()}, {}, true);
  ASSERT_TRUE(wait_running(cfg, p)) << p.out() << p.err();
  p.signal(SIGTERM);
  ASSERT_EQ(p.wait(), 0);

  const auto out = p.out();
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  const auto lines = lines_of(out);
  ASSERT_GE(lines.size(), 2u);
  // The order is timestamp, level, fields, target, with the message first among the fields.
  // Further fields may follow it, which the .* allows.
  const std::regex shape("\\{\"timestamp\":\"" + kTimestamp +
                         "\",\"level\":\"(TRACE|DEBUG|INFO|WARN|ERROR)\",\"fields\":\\{\"message\":\".*\\},"
                         "\"target\":\"[a-z_:]+\"\\}");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, shape)) << line;
  // The first line is checked field by field. dict_available must be a bare true and not a quoted
  // string.
  EXPECT_TRUE(std::regex_match(
      lines.front(), std::regex("\\{\"timestamp\":\"" + kTimestamp +
                                "\",\"level\":\"INFO\",\"fields\":\\{\"message\":\"brinewick-server starting\",\"ipc\":\"" +
                                regex_escape(cfg.socket()) + "\",\"ws_bind\":\"" + regex_escape(cfg.ws_bind()) +
                                "\",\"dict_available\":true\\},\"target\":\"brinewick_server\"\\}")))
      << lines.front();
  EXPECT_TRUE(std::regex_match(lines.back(),
                               std::regex("\\{\"timestamp\":\"" + kTimestamp +
                                          "\",\"level\":\"INFO\",\"fields\":\\{\"message\":\"SIGTERM received, "
                                          "shutting down\"\\},\"target\":\"brinewick_server\"\\}")))
      << lines.back();
}

TEST(Logging, ColourFollowsNoColor) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string format;
    bool colour;
  };
  // An empty NO_COLOR counts as not set, so colour stays on. The format name is case-sensitive:
  // "JSON" is not "json" and falls back to text instead of being refused.
  const std::vector<Case> cases = {
      {"NO_COLOR unset", {}, "pretty", true},
      {"NO_COLOR=1", {{"NO_COLOR", "1"}}, "pretty", false},
      {"NO_COLOR empty", {{"NO_COLOR", ""}}, "pretty", true},
      {"other format name is text", {{"NO_COLOR", "1"}}, "JSON", false},
  };
  // Matches a colour sequence such as ESC[32m: the escape byte, a bracket, digits and semicolons,
  // and a closing m.
  const std::regex escape("\x1b\\[[0-9;]*m");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFile cfg;
    cfg.write("format = \"" + c.format + "\"");
    Process p(kServer, {"--config", cfg.path()}, c.env, true);
    ASSERT_TRUE(wait_running(cfg, p)) << p.out() << p.err();
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(), 0);
    const auto lines = lines_of(p.out());
    ASSERT_FALSE(lines.empty());
    const auto& first = lines.front();
    // The start-up line stands for the rest here: one escape byte anywhere in it counts as colour.
    EXPECT_EQ(first.find('\x1b') != std::string::npos, c.colour) << first;
    // Without its escapes, the line is the plain text line.
    EXPECT_TRUE(std::regex_match(std::regex_replace(first, escape, ""),
                                 std::regex(kTimestamp + "  INFO brinewick_server: brinewick-server starting ipc=.* "
                                                         "ws_bind=.* dict_available=true")))
        << first;
  }
}

}  // namespace

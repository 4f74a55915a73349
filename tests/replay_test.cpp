// brinewick-replay, run as a separate process: frames on its Unix socket,
// reports of bad file lines, resuming for the next client, and the care it
// takes with the socket file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "synthetic/synthetic.h"

// Runs the replay tool as a child process and judges it by its exit status, its stderr and the
// bytes on its socket. A test writes an input file into its own temporary directory, spawns the
// tool through Replay, and reads length-prefixed frames through Client, which keeps retrying until
// the socket accepts. Every wait has a time limit, so a hung tool fails the test and does not
// block it. The stderr report is read after the exit has been collected, when it is complete. The
// socket path and the stderr file are shared by all processes within one test.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The two literals are joined at compile time, so BRINEWICK_TOOLS_DIR has to be defined as a
// quoted string.
const std::string kReplay = BRINEWICK_TOOLS_DIR "/brinewick-replay";

// A file that cannot be opened gives an empty string, so a missing report shows up as a failed
// search and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temporary directory, removed with everything in it.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the XXXXXX in place, which is why the template is a modifiable string and
    // not a literal.
    std::string tmpl = (fs::temp_directory_path() / "replay_test.XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// One brinewick-replay process, started by this test; stopped by its pid if
// still running at the end.
class Replay {
 public:
  Replay(const std::vector<std::string>& args, fs::path err_file) : err_(std::move(err_file)) {
    std::vector<std::string> argv_s{kReplay};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers refer to the strings in argv_s, so argv_s must be complete before they are
    // taken and must outlive the spawn call. The list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // O_TRUNC empties the file for each new process, so a test that starts several in turn with
    // the same path sees only the latest one's messages.
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid_, kReplay.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // -1 marks that there is no child. The pid checks elsewhere rely on it, because kill with -1
    // would signal every process this user may signal.
    if (rc != 0) pid_ = -1;
  }
  ~Replay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }

  // The exit status, or nothing if it is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      int status = 0;
      // WNOHANG makes this a poll: it returns 0 while the child still runs, and the loop tries
      // again 10 ms later until the limit.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the pid may be given to another process, so it is forgotten here and
        // neither signal() nor the destructor can hit a stranger.
        pid_ = -1;
        // Death by a signal is reported the way a shell does it: SIGTERM, 15, gives 143, which no
        // test can mistake for a normal exit with 0, 1 or 2.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  std::string err() const { return slurp(err_); }

 private:
  pid_t pid_ = -1;
  fs::path err_;
};

// A client of the replay socket with a bounded frame reader.
class Client {
 public:
  // Connects, retrying while the socket is not there yet (up to `limit`).
  explicit Client(const fs::path& sock, std::chrono::milliseconds limit = 5s) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is left alone, so the path stays terminated; a path
    // too long for sun_path would be cut short.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      // Each attempt uses a fresh socket and closes it on failure. The attempt can fail because
      // the file is not there yet or because nobody is listening on it; both are retried until the
      // limit, after which fd_ stays -1.
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return;
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor makes a second close harmless, as when the destructor runs after an
    // explicit call.
    fd_ = -1;
  }
  bool connected() const { return fd_ >= 0; }

  enum class Got { Frame, End, Timeout, Broken };

  // Reads one frame: its body into `body`, or End when the stream ends at a
  // frame boundary.
  Got read_frame(std::string& body, std::chrono::milliseconds limit = 5s) {
    unsigned char prefix[4];
    std::size_t got = 0;
    Got r = read_exact(prefix, 4, got, limit);
    // An end before the first prefix byte is a clean finish; an end after one to three bytes means
    // a frame was cut off.
    if (r == Got::End) return got == 0 ? Got::End : Got::Broken;
    if (r != Got::Frame) return r;
    // The length is little-endian: bytes 5, 1, 0, 0 give 5 + 256 = 261. The top byte is widened to
    // unsigned first, so that shifting it by 24 cannot run into the sign bit of an int.
    const std::uint32_t n = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | std::uint32_t(prefix[3]) << 24;
    // The bound is checked before the body is allocated, so a garbled prefix cannot ask for
    // gigabytes. Exactly 4194304 bytes, 4 MiB, is still accepted.
    if (n > 4194304) return Got::Broken;
    body.assign(n, '\0');
    got = 0;
    r = read_exact(reinterpret_cast<unsigned char*>(body.data()), n, got, limit);
    // The prefix promised n bytes, so an end of stream inside the body is a broken frame. The body
    // has a time limit of its own, separate from the prefix's.
    return r == Got::End ? Got::Broken : r;
  }

  // Reads frames until the stream ends (or max frames, or a problem).
  std::vector<std::string> read_all(std::size_t max = 1000) {
    std::vector<std::string> out;
    std::string body;
    while (out.size() < max) {
      const Got g = read_frame(body);
      if (g != Got::Frame) {
        // Records why reading stopped. If max frames arrive first this line is not reached, so a
        // new client's ended() still says Frame.
        ended_ = g;
        break;
      }
      out.push_back(body);
    }
    return out;
  }
  Got ended() const { return ended_; }

 private:
  // Fills p with exactly n bytes, however the stream splits them. Here Frame means that all n
  // arrived, which is at once true for n = 0. The count goes out through got so that the caller
  // can tell an end before the first byte from one in the middle.
  Got read_exact(unsigned char* p, std::size_t n, std::size_t& got, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (got < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return Got::Timeout;
      pollfd pfd{fd_, POLLIN, 0};
      // A poll that timed out or was interrupted goes back to the top, where the deadline decides
      // whether to go on.
      if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t r = ::read(fd_, p + got, n - got);
      if (r == 0) return Got::End;
      if (r < 0) return errno == EINTR ? read_exact(p, n, got, limit) : Got::Broken;
      got += static_cast<std::size_t>(r);
    }
    return Got::Frame;
  }

  int fd_ = -1;
  Got ended_ = Got::Frame;
};

bool path_exists(const fs::path& p) {
  // lstat does not follow links, so even a dangling symlink left at the path counts as existing.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

class ReplayTest : public ::testing::Test {
 protected:
  // Must stay ahead of sock and err, whose initializers use its path.
  TempDir dir;
  fs::path sock = dir.path / "replay.sock";
  fs::path err = dir.path / "stderr.txt";

  fs::path write_file(const std::string& name, const std::vector<std::string>& lines) {
    const fs::path p = dir.path / name;
    std::ofstream out(p, std::ios::binary);
    // Each entry ends in a newline, so entry i of the vector is line i + 1 of the file, the number
    // the tool reports.
    for (const auto& l : lines) out << l << '\n';
    return p;
  }
};

const std::string kGood1 = R"({"did":"did:plc:a","time_us":1,"kind":"identity","identity":{"seq":1,"did":"did:plc:a","time":"2024-01-01T00:00:00.000Z"}})";
// The spaces and the unusual key order are deliberate test data: a tool that parsed the line and
// wrote it out again would not reproduce these bytes. The next line does the same with an escaped
// and a raw non-ASCII character.
const std::string kGood2 = R"({ "kind": "commit", "did": "did:plc:b", "time_us": 2, "commit": {"rev":"3k","operation":"delete","collection":"app.bsky.feed.like","rkey":"3k2a"} })";
const std::string kGood3 = R"({"did":"did:plc:c","time_us":3,"kind":"account","account":{"seq":3,"did":"did:plc:c","time":"t","active":false,"status":"deactivated"},"note":"caf\u00e9 \"x\" ☕"})";

// The file's bad lines: which line, and its text.
const std::vector<std::pair<int, std::string>> kBadLines = {
    {2, "this is not json"},
    {4, R"([1, 2, 3])"},
    {5, R"({"did":"did:plc:x","time_us":5)"},
    {6, R"({"did":"x"} {"did":"y"})"},
    {8, R"("just a string")"},
};

std::vector<std::string> mixed_file_lines() {
  // line 1 good, 2 bad, 3 good, 4-6 bad, 7 empty, 8 bad, 9 good
  return {kGood1,           kBadLines[0].second, kGood2, kBadLines[1].second, kBadLines[2].second,
          kBadLines[3].second, "",                  kBadLines[4].second, kGood3};
}

TEST_F(ReplayTest, SendsTheGoodLinesVerbatimAndReportsTheBadOnes) {
  const fs::path file = write_file("events.jsonl", mixed_file_lines());
  Replay replay({"--socket", sock, "--file", file}, err);
  ASSERT_TRUE(replay.started());
  // Looked at before a client connects: once it has sent the file, replay
  // ends and removes its socket.
  struct stat st {};
  for (int i = 0; i < 500 && ::lstat(sock.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  Client client(sock);
  ASSERT_TRUE(client.connected());

  const auto frames = client.read_all();
  EXPECT_EQ(client.ended(), Client::Got::End);
  // Compares whole strings, so a change in spacing, key order or escaping fails just as a lost or
  // reordered frame does.
  EXPECT_EQ(frames, (std::vector<std::string>{kGood1, kGood2, kGood3}));

  EXPECT_EQ(replay.wait(), 0);
  const std::string report = replay.err();
  for (const auto& [line, text] : kBadLines)
    EXPECT_NE(report.find(file.string() + ":" + std::to_string(line) + ": "), std::string::npos)
        << "line " << line << " (" << text << ") not reported in:\n" << report;
  for (int good : {1, 3, 7, 9})
    EXPECT_EQ(report.find(file.string() + ":" + std::to_string(good) + ":"), std::string::npos) << report;
  EXPECT_NE(report.find("sent 3 events"), std::string::npos) << report;
  EXPECT_NE(report.find("served 1 connection"), std::string::npos) << report;
  EXPECT_FALSE(path_exists(sock)) << "socket file left behind";
}

TEST_F(ReplayTest, StrictStopsAtTheFirstBadLine) {
  const fs::path file = write_file("events.jsonl", mixed_file_lines());
  Replay replay({"--socket", sock, "--file", file, "--strict"}, err);
  ASSERT_TRUE(replay.started());
  // No client ever connects here, so the tool has to find the bad line and exit without waiting
  // for one.
  EXPECT_EQ(replay.wait(), 1);
  const std::string report = replay.err();
  EXPECT_NE(report.find(file.string() + ":2: "), std::string::npos) << report;
  EXPECT_EQ(report.find(file.string() + ":4: "), std::string::npos) << report;
  EXPECT_FALSE(path_exists(sock));
}

// After a client goes away the next one gets the stream, carrying on.
TEST_F(ReplayTest, NextClientAfterADisconnectGetsFramesAgain) {
  const fs::path file = write_file("events.jsonl", {kGood1, kGood2, kGood3});
  Replay replay({"--socket", sock, "--file", file, "--loop", "--rate", "2000"}, err);
  ASSERT_TRUE(replay.started());
  const std::vector<std::string> cycle{kGood1, kGood2, kGood3};
  // The client goes out of scope at the end of each round, and that disconnect is what makes the
  // tool take the next one.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Client client(sock);
    ASSERT_TRUE(client.connected());
    std::string body;
    std::size_t first = 0;
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(client.read_frame(body), Client::Got::Frame) << i;
      if (i == 0) {
        const auto it = std::find(cycle.begin(), cycle.end(), body);
        ASSERT_NE(it, cycle.end()) << body;
        // Frames sent as the previous client left may be lost, so a round can start at any of the
        // three lines. The first frame fixes the position: if it is kGood3, first is 2 and the
        // next frame must be cycle[(2 + 1) % 3], which is kGood1.
        first = static_cast<std::size_t>(it - cycle.begin());
      }
      // Within one connection the lines follow each other in file order.
      EXPECT_EQ(body, cycle[(first + static_cast<std::size_t>(i)) % 3]);
    }
  }
  replay.signal(SIGTERM);
  // Status 0 shows that SIGTERM was handled as an orderly stop; the signal's default action would
  // give 143.
  EXPECT_EQ(replay.wait(), 0);
  const std::string report = replay.err();
  EXPECT_NE(report.find("served 3 connections"), std::string::npos) << report;
  EXPECT_FALSE(path_exists(sock));
}

// --stamp replaces only the top-level time_us, with the time of sending.
TEST_F(ReplayTest, StampReplacesTheTopLevelTime) {
  // Three things look like the key: a nested time_us, the top-level one, and one inside a string
  // value. Only the -12 may change, and the spaces around it have to survive.
  const std::string nested = R"({"did":"d","kind":"commit","commit":{"time_us":7},"time_us":  -12 ,"x":"\"time_us\":1"})";
  const std::string without = R"({"did":"d","kind":"commit"})";
  const fs::path file = write_file("events.jsonl", {nested, without});
  const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  Replay replay({"--socket", sock, "--file", file, "--stamp"}, err);
  ASSERT_TRUE(replay.started());
  Client client(sock);
  const auto frames = client.read_all();
  const auto after = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  ASSERT_EQ(frames.size(), 2U);
  const std::string head = R"({"did":"d","kind":"commit","commit":{"time_us":7},"time_us":  )";
  const std::string tail = R"( ,"x":"\"time_us\":1"})";
  ASSERT_TRUE(frames[0].starts_with(head)) << frames[0];
  ASSERT_TRUE(frames[0].ends_with(tail)) << frames[0];
  // What lies between the unchanged head and tail is the new number. It has to fall between the
  // clock readings taken before the start and after the last frame.
  const std::string stamped = frames[0].substr(head.size(), frames[0].size() - head.size() - tail.size());
  const long long t = std::stoll(stamped);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  // An event without a top-level time_us goes out unchanged; none is added.
  EXPECT_EQ(frames[1], without);
  EXPECT_EQ(replay.wait(), 0);
}

// Generated events are the generator's, frame for frame.
TEST_F(ReplayTest, SyntheticSendsTheGeneratorsEvents) {
  Replay replay({"--socket", sock, "--synthetic", "--seed", "5", "--count", "500"}, err);
  ASSERT_TRUE(replay.started());
  Client client(sock);
  const auto frames = client.read_all();
  EXPECT_EQ(client.ended(), Client::Got::End);
  ASSERT_EQ(frames.size(), 500U);
  // The same seed gives the same sequence, but only if next() is called once per frame and in
  // order, as the generator carries state from call to call.
  brinewick::synth::Generator gen(5);
  for (std::size_t i = 0; i < frames.size(); ++i)
    ASSERT_EQ(frames[i], gen.next(1'730'000'000'000'000 + 20 * static_cast<std::int64_t>(i + 1))) << i;
  EXPECT_EQ(replay.wait(), 0);
  EXPECT_NE(replay.err().find("sent 500 events"), std::string::npos) << replay.err();
}

// What may already be at the socket path.
TEST_F(ReplayTest, OnlyAStaleSocketFileIsReplaced) {
  const fs::path file = write_file("events.jsonl", {kGood1});
  // Binding creates the socket file and closing the descriptor does not remove it, so one helper
  // makes both the live and the stale case. With true the caller owns the returned descriptor and
  // must close it.
  auto make_socket = [&](bool keep_listening) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    if (keep_listening) return fd;
    ::close(fd);  // the file stays behind, with nobody on it
    return -1;
  };

  {  // a regular file
    std::ofstream(sock) << "precious";
    Replay replay({"--socket", sock, "--file", file}, err);
    EXPECT_EQ(replay.wait(), 1);
    EXPECT_NE(replay.err().find("not a socket"), std::string::npos) << replay.err();
    // The file must be refused and also left with its contents intact.
    EXPECT_EQ(slurp(sock), "precious");
    // bind fails on a path that already exists, so each block clears it for the next.
    fs::remove(sock);
  }
  {  // a socket someone listens on
    const int live = make_socket(true);
    Replay replay({"--socket", sock, "--file", file}, err);
    EXPECT_EQ(replay.wait(), 1);
    EXPECT_NE(replay.err().find("in use"), std::string::npos) << replay.err();
    EXPECT_TRUE(path_exists(sock));
    ::close(live);
    fs::remove(sock);
  }
  {  // a leftover socket file: replaced
    make_socket(false);
    ASSERT_TRUE(path_exists(sock));
    Replay replay({"--socket", sock, "--file", file}, err);
    // The leftover file is already there, so connecting is refused until the tool has put its own
    // socket in place; the constructor's retries cover that gap.
    Client client(sock);
    EXPECT_EQ(client.read_all(), std::vector<std::string>{kGood1});
    EXPECT_EQ(replay.wait(), 0);
    EXPECT_FALSE(path_exists(sock));
  }
}

TEST_F(ReplayTest, RejectsABadCommandLine) {
  const std::vector<std::vector<std::string>> cases = {
      {"--socket", sock},                                  // no source
      {"--synthetic"},                                     // no socket
      {"--socket", sock, "--synthetic", "--rate", "-1"},  // negative rate
      {"--socket", sock, "--synthetic", "--loop"},         // --loop is for files
  };
  for (const auto& args : cases) {
    Replay replay(args, err);
    // A bad command line exits with 2, apart from the 1 used when a run fails, and it does so
    // before any socket file is made.
    EXPECT_EQ(replay.wait(), 2) << args.back();
    EXPECT_FALSE(path_exists(sock));
  }
}

}  // namespace

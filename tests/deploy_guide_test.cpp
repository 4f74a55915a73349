// The deploy guide's steps without systemd (deploy/README.md), followed
// under a temporary directory instead of /: the install step of the
// programs, the directories to make, the production configuration with its
// paths moved under that directory and its listeners on free loopback ports,
// and the ExecStart= lines. The commands are taken from the guide itself, so
// that a step it loses or gets wrong shows here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "server/history/history_store.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::TempDir;

const std::string kGuide = BRINEWICK_SOURCE_DIR "/deploy/README.md";
// The build directory, where the guide's `build/...` paths point.
const std::string kBuildDir = std::filesystem::path(BRINEWICK_TOOLS_DIR).parent_path().string();

// The first ```sh block after `heading`, its continuation lines joined and
// the indentation of a list item taken off: one command a line.
std::vector<std::string> commands_after(const std::string& guide, const std::string& heading) {
  const auto at = guide.find(heading);
  if (at == std::string::npos) return {};
  const auto open = guide.find("```sh\n", at);
  if (open == std::string::npos) return {};
  const auto close = guide.find("```", open + 6);
  std::string block = guide.substr(open + 6, close - open - 6);
  block = std::regex_replace(block, std::regex("\\\\\n *"), "");
  std::vector<std::string> out;
  std::istringstream lines(block);
  for (std::string line; std::getline(lines, line);) {
    line = std::regex_replace(line, std::regex("^ +| +$"), "");
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string command_with(const std::vector<std::string>& commands, const std::string& text) {
  for (const auto& c : commands) {
    if (c.find(text) != std::string::npos) return c;
  }
  return {};
}

// Moves the absolute paths of a command or a configuration under `root`,
// the installed programs under `bin`, and the build's under the build
// directory.
std::string relocate(std::string text, const std::string& root, const std::string& bin) {
  text = std::regex_replace(text, std::regex("(^|[ \"])/usr/local/bin/"), "$1" + bin + "/");
  text = std::regex_replace(text, std::regex("(^|[ \"])/(etc|run|var)/"), "$1" + root + "/$2/");
  return std::regex_replace(text, std::regex("(^| )build/"), "$1" + kBuildDir + "/");
}

// Sets `key = value` on the lines that start with the key.
std::string set_key(const std::string& toml, const std::string& key, const std::string& value) {
  return std::regex_replace(toml, std::regex("(^|\n)" + key + " = [^\n]*"), "$1" + key + " = " + value);
}

int sh(const std::string& command) {
  Process p("/bin/sh", {"-c", command});
  const auto rc = p.wait(60s);
  EXPECT_EQ(rc, 0) << command << "\n" << p.err();
  return rc.value_or(-1);
}

// Runs `env NAME=value ... program args... &` from the guide, as the test's
// own user (there is no brinewick account here).
std::unique_ptr<Process> start(const std::string& line) {
  std::string command = line.substr(line.find(" env ") + 5);
  command = std::regex_replace(command, std::regex(" *&$"), "");
  std::istringstream words(command);
  std::map<std::string, std::string> env;
  std::string exe;
  std::vector<std::string> args;
  for (std::string w; words >> w;) {
    if (exe.empty() && w.find('=') != std::string::npos) {
      env[w.substr(0, w.find('='))] = w.substr(w.find('=') + 1);
    } else if (exe.empty()) {
      exe = w;
    } else {
      args.push_back(w);
    }
  }
  return std::make_unique<Process>(exe, args, env);
}

class DeployGuide : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    guide_ = new std::string(testing_support::read_file(kGuide));
    bin_ = new TempDir();
    // Step 2, into a bin directory of our own.
    const std::string install =
        command_with(commands_after(*guide_, "2. Install the programs"), "/usr/local/bin/");
    ASSERT_FALSE(install.empty()) << "no install command in step 2";
    ASSERT_EQ(sh(relocate(install, "", bin_->path())), 0);
  }
  static void TearDownTestSuite() {
    delete bin_;
    delete guide_;
  }
  static std::string* guide_;
  static TempDir* bin_;
};
std::string* DeployGuide::guide_ = nullptr;
TempDir* DeployGuide::bin_ = nullptr;

TEST_F(DeployGuide, InstallsStrippedPrograms) {
  const std::vector<std::string> built = {kBuildDir + "/src/server/brinewick-server",
                                          kBuildDir + "/tools/brinewick-translator"};
  for (const auto& b : built) {
    const std::string installed = bin_->path() + "/" + std::filesystem::path(b).filename().string();
    ASSERT_TRUE(std::filesystem::exists(installed)) << installed;
    // Stripping takes the symbol table at least, and the debug information
    // of a build that has it (most of its size).
    EXPECT_LT(std::filesystem::file_size(installed), std::filesystem::file_size(b)) << installed;
    struct stat st {};
    ASSERT_EQ(::stat(installed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
}

// The server (with the translator in the first case) started the guide's
// way: the history comes up with the guide's directories, and with none
// made (the server makes them, parents and all); a path it cannot use is
// named on standard error and shows on the metrics page.
TEST_F(DeployGuide, WithoutSystemdTheHistoryComesUp) {
  if (brinewick::history::HistoryStore::free_bytes("/tmp").value_or(0) < (std::uint64_t{2} << 30))
    GTEST_SKIP() << "less free space than the production history_min_free_bytes";
  const auto steps = commands_after(*guide_, "### Without systemd");
  const std::string make_dirs = command_with(steps, "install -d");
  const std::string run_translator = command_with(steps, "brinewick-translator --config");
  const std::string run_server = command_with(steps, "brinewick-server --config");
  ASSERT_FALSE(make_dirs.empty() || run_translator.empty() || run_server.empty()) << "steps missing from the guide";
  EXPECT_TRUE(std::regex_search(make_dirs, std::regex(" /var/lib/brinewick( |$)"))) << make_dirs;

  struct Case {
    std::string name;
    bool guide_dirs;       // the directories made as the guide says
    bool history_blocked;  // a regular file where the server's state directory goes
    bool with_translator;
  };
  const std::vector<Case> cases = {
      {"the guide's directories", true, false, true},
      {"no directories made", false, false, false},
      {"history path under a file", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // Step 4: the configuration files, moved under the temporary root.
    std::filesystem::create_directories(root.file("etc/brinewick"));
    const std::uint16_t ws_port = testing_support::free_port();
    const std::uint16_t metrics_port = testing_support::free_port();
    std::string server_toml =
        relocate(testing_support::read_file(BRINEWICK_SOURCE_DIR "/deploy/systemd/brinewick.toml"), root.path(), "");
    server_toml = set_key(server_toml, "ws_bind", "\"127.0.0.1:" + std::to_string(ws_port) + "\"");
    server_toml = set_key(server_toml, "bind", "\"127.0.0.1:" + std::to_string(metrics_port) + "\"");
    root.write("etc/brinewick/brinewick.toml", server_toml);
    std::string translator_toml =
        relocate(testing_support::read_file(BRINEWICK_SOURCE_DIR "/deploy/translator.toml"), root.path(), "");
    // A relay address nobody listens on, and no metrics listener.
    translator_toml =
        set_key(translator_toml, "relay", "\"ws://127.0.0.1:" + std::to_string(testing_support::free_port()) + "\"");
    translator_toml = set_key(translator_toml, "bind", "\"\"");
    root.write("etc/brinewick/translator.toml", translator_toml);

    if (c.guide_dirs) {
      ASSERT_EQ(sh(relocate(std::regex_replace(make_dirs, std::regex(" -o \\S+ -g \\S+"), ""), root.path(),
                            bin_->path())),
                0);
    }
    if (c.history_blocked) {
      std::filesystem::create_directories(root.file("var/lib"));
      root.write("var/lib/brinewick", "not a directory");
    }

    std::unique_ptr<Process> translator;
    if (c.with_translator) {
      translator = start(relocate(run_translator, root.path(), bin_->path()));
      EXPECT_TRUE(translator->wait_for_output("brinewick-translator starting")) << translator->err();
    }
    auto server = start(relocate(run_server, root.path(), bin_->path()));
    const std::string history = root.file("var/lib/brinewick/history");
    if (c.history_blocked) {
      EXPECT_TRUE(testing_support::wait_for_metric(metrics_port, "brinewick_history_available", 0)) << server->err();
      EXPECT_TRUE(server->wait_for_output("history unavailable; serving the live stream only")) << server->out();
      const std::string err = server->err();
      EXPECT_EQ(err.find("history unavailable at " + history + ": "), 0u) << err;
      EXPECT_NE(err.find("; serving the live stream only\n"), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_TRUE(testing_support::wait_for_metric(metrics_port, "brinewick_history_available", 1))
          << server->out() << server->err();
      EXPECT_TRUE(server->wait_for_output("history open")) << server->out();
      EXPECT_TRUE(std::filesystem::is_directory(history));
      EXPECT_EQ(server->err(), "");
    }
    // The live stream is served either way.
    EXPECT_TRUE(testing_support::wait_for_http(ws_port, "/health", c.with_translator ? "ok" : "translator disconnected"))
        << server->out();

    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(10s), 0) << server->err();
    if (translator) {
      translator->signal(SIGTERM);
      EXPECT_EQ(translator->wait(10s), 0) << translator->err();
    }
  }
}

}  // namespace

// The real server as a child process for the end-to-end tests: a config
// written from a few settings, a translator stand-in listening on its socket
// before it starts, a bounded wait until it is ready, its metrics page and
// log, subscribers, and its end (SIGTERM and the exit status, or SIGKILL),
// always by its own PID.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/test_support.h"

namespace testing_support {

// The longest any single wait on the server may take (start, translator
// attach, a metric or a log line, the end after SIGTERM). Generous: on a
// loaded two-core machine a sanitized server can take seconds to start.
inline constexpr std::chrono::milliseconds kServerTimeout = 10s;

// What a test sets in the server's configuration, beyond the generated
// socket path and ports.
// (Every member has an initializer, so that a test names only those it sets.)
struct ServerSettings {
  std::string server{};      // lines of the [server] table
  std::string metrics{};     // lines of the [server.metrics] table
  std::string extensions{};  // lines of an [extensions] table (none when empty)
  std::string level = "debug";
  std::vector<ResourceLimit> limits{};
};

// How the process is started and when it counts as ready.
struct ServerStartup {
  enum class Ready {
    kAttached,   // both listeners answer, the stand-in accepted and /health says "ok"
    kListening,  // both listeners answer (and the stand-in, if any, accepted)
    kNoWait,     // start returns at once; the test waits in its own way
  };
  // A translator stand-in listens on the server's socket before it starts.
  bool translator = true;
  Ready ready = Ready::kAttached;
  // Start in the constructor; otherwise the test calls start().
  bool start_now = true;
  // The WebSocket listener's loopback address, and its port (0: a free one).
  std::string ws_ip = "127.0.0.1";
  std::uint16_t ws_port = 0;
  // A server still running when the fixture goes must end on SIGTERM with
  // status 0 within kServerTimeout; off, it is only made to end.
  bool check_exit = true;
};

class ServerProcess {
 public:
  explicit ServerProcess(const std::string& server_extra = "", const std::string& level = "debug",
                         std::vector<ResourceLimit> limits = {})
      : ServerProcess(ServerSettings{server_extra, "", "", level, std::move(limits)}) {}
  explicit ServerProcess(const ServerSettings& settings, ServerStartup startup = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server (again: the same configuration, directory and ports)
  // with a fresh translator stand-in, and waits as the startup says.
  bool start();
  bool ready() const { return ready_; }

  // A directory of the server's own, removed with it.
  const TempDir& dir() const { return server_.dir; }
  const std::string& socket_path() const { return server_.socket_path; }
  const std::string& ws_ip() const { return server_.ws_ip; }
  std::uint16_t ws_port() const { return server_.ws_port; }
  std::uint16_t metrics_port() const { return server_.metrics_port; }
  pid_t pid() const { return server_.process->pid(); }
  bool running() { return server_.process && server_.process->running(); }
  Process& process() { return *server_.process; }

  // The translator stand-in.
  FakeTranslator& translator() { return *translator_; }
  bool publish(const std::string& body) { return translator_->send_frame(body); }

  std::string metrics_page() const;
  // One sample of the page; an absent series counts as 0.
  std::int64_t metric(const std::string& series) const;
  // Polls the page until the series has the value (absent counts as 0).
  bool wait_metric(const std::string& series, std::int64_t value,
                   std::chrono::milliseconds timeout = kServerTimeout) const;

  // Standard output (the log) and standard error.
  std::string log() const { return server_.process->out(); }
  std::string err() const { return server_.process->err(); }
  // Waits until the log holds the text at least n times.
  bool wait_log(const std::string& text, std::size_t n = 1, std::chrono::milliseconds timeout = kServerTimeout) const;

  // Opens a subscriber and expects the upgrade to succeed. `target` is a
  // path ("/subscribe?..."), or a query string ("?..." or empty) for
  // /subscribe. The caller waits for the connected gauge if it needs to.
  std::unique_ptr<WsClient> subscribe(const std::string& target = "");

  // SIGTERM, and the exit status (nullopt when it did not end within
  // kServerTimeout). A server that already ended is not signalled again.
  std::optional<int> stop();
  // SIGKILL: no goodbye to anyone.
  void kill();

 private:
  bool wait_health() const;

  ServerUnderTest server_;
  std::string server_lines_;
  std::string logging_;
  ServerStartup startup_;
  std::optional<FakeTranslator> translator_;
  bool ready_ = false;
};

}  // namespace testing_support

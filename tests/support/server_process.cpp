#include "support/server_process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

namespace testing_support {

namespace {

// Counts matches that don't overlap: "aa" is found once in "aaa".
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace

ServerProcess::ServerProcess(const ServerSettings& settings, ServerStartup startup) : startup_(std::move(startup)) {
  server_.ws_ip = startup_.ws_ip;
  server_.ws_port = startup_.ws_port;
  server_.limits = settings.limits;
  server_.metrics_extra = settings.metrics;
  // Known before the first start, so that a translator of the test's own can
  // listen there first.
  server_.socket_path = server_.dir.file("translator.sock");
  server_lines_ = settings.server;
  // The new table header ends the [server] table, so these lines must come after all of
  // settings.server.
  if (!settings.extensions.empty()) server_lines_ += "\n[extensions]\n" + settings.extensions;
  logging_ = "level = \"" + settings.level + "\"\nformat = \"pretty\"";
  if (startup_.start_now) start();
}

// A server that has already ended, by kill() for instance, skips the exit check. A timeout in
// stop() gives nullopt, which differs from 0 and fails the test.
ServerProcess::~ServerProcess() {
  if (!running()) return;
  const auto status = stop();
  if (startup_.check_exit) {
    EXPECT_EQ(status, 0) << "the server did not end cleanly on SIGTERM\n" << err();
  }
  // The process, if it still runs, is killed with it.
}

bool ServerProcess::start() {
  ready_ = false;
  if (startup_.translator) {
    translator_.reset();
    translator_.emplace(server_.socket_path);
  }
  server_.start(server_lines_, logging_);
  // With kNoWait, ready() only means that the process was launched.
  if (startup_.ready == ServerStartup::Ready::kNoWait) return ready_ = true;
  // The stages run in order and stop at the first failure, each with its own kServerTimeout. Only
  // kAttached goes on to /health.
  ready_ = server_.wait_ready(kServerTimeout) && (!translator_ || translator_->accept(kServerTimeout)) &&
           (startup_.ready != ServerStartup::Ready::kAttached || wait_health());
  return ready_;
}

bool ServerProcess::wait_health() const {
  const auto deadline = std::chrono::steady_clock::now() + kServerTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (http_request_at(ws_ip(), ws_port(), "GET", "/health").body.find("ok") != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string ServerProcess::metrics_page() const { return http_request(metrics_port(), "GET", "/metrics").body; }

std::int64_t ServerProcess::metric(const std::string& series) const {
  return metric_value(metrics_page(), series).value_or(0);
}

bool ServerProcess::wait_metric(const std::string& series, std::int64_t value,
                                std::chrono::milliseconds timeout) const {
  return wait_for_metric(metrics_port(), series, value, timeout);
}

// Each poll counts over the whole log, so earlier matches are included: to wait for a new line
// after two old ones, pass n = 3.
bool ServerProcess::wait_log(const std::string& text, std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (occurrences(log(), text) >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::unique_ptr<WsClient> ServerProcess::subscribe(const std::string& target) {
  // "" becomes "/subscribe" and "?a=1" becomes "/subscribe?a=1"; a path stays as it is.
  const std::string path = target.empty() || target[0] == '?' ? "/subscribe" + target : target;
  auto c = std::make_unique<WsClient>(ws_ip());
  const auto answer = c->connect(ws_port(), path);
  // A refused upgrade fails the test without ending it, and the caller still gets the client.
  EXPECT_EQ(answer.status, 101) << path.substr(0, 200) << ": " << answer.body;
  return c;
}

std::optional<int> ServerProcess::stop() {
  if (!server_.process) return std::nullopt;
  if (server_.process->running()) server_.process->signal(SIGTERM);
  return server_.process->wait(kServerTimeout);
}

void ServerProcess::kill() {
  if (!server_.process) return;
  if (server_.process->running()) server_.process->signal(SIGKILL);
  server_.process->wait(kServerTimeout);
}

}  // namespace testing_support

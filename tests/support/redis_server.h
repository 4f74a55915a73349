// A redis-server of the test's own: started on a free loopback port (and a
// Unix socket) with its data in a temporary directory, ended by its PID.
// Append-only persistence is on when asked, so a restart keeps the stream.
#pragma once

#include <csignal>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/redis/client.h"
#include "support/test_support.h"

namespace testing_support {

class RedisServer {
 public:
  struct Options {
    bool append_only = false;
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free one
  };

  RedisServer() : RedisServer(Options{}) {}
  explicit RedisServer(Options options) : options_(std::move(options)) {
    if (options_.port == 0) options_.port = free_port();
    start();
  }

  // Stops the server (SIGKILL when kill is true, else SIGTERM, which writes
  // the append-only file out) and waits for it to end.
  void stop(bool kill = false) {
    if (!process_) return;
    process_->signal(kill ? SIGKILL : SIGTERM);
    process_->wait(std::chrono::seconds(10));
    process_.reset();
  }
  // Starts it again on the same port, socket and data directory.
  void start() {
    std::vector<std::string> args = {"--port",       std::to_string(options_.port), "--bind", options_.bind,
                                     "--unixsocket", socket_path(),                 "--dir",  dir_.path(),
                                     "--save",       "",                            "--daemonize", "no",
                                     "--logfile",    dir_.file("redis.log")};
    if (options_.append_only) {
      args.insert(args.end(), {"--appendonly", "yes", "--appendfsync", "always"});
    }
    process_ = std::make_unique<Process>("/usr/bin/redis-server", args);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto c = brinewick::redis::Connection::open(tcp_url_parsed())) {
        if (auto r = (*c)->command({"PING"}); r && r->str() == "PONG") return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::uint16_t port() const { return options_.port; }
  std::string url() const { return "redis://" + options_.bind + ":" + std::to_string(options_.port); }
  std::string socket_path() const { return dir_.file("redis.sock"); }
  brinewick::redis::Url tcp_url_parsed() const { return *brinewick::redis::parse_url(url()); }
  bool running() const { return process_ != nullptr; }

  // A fresh client connection, for the test's own looks at the stream.
  std::unique_ptr<brinewick::redis::Connection> client() const {
    auto c = brinewick::redis::Connection::open(tcp_url_parsed());
    return c ? std::move(*c) : nullptr;
  }

  ~RedisServer() { stop(true); }

 private:
  Options options_;
  TempDir dir_;
  std::unique_ptr<Process> process_;
};

}  // namespace testing_support

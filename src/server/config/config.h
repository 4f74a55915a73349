// The configuration record and its loader.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "error.h"

namespace brinewick::config {

struct Metrics {
  std::string bind = "127.0.0.1:9002";
};

struct Server {
  std::string ipc_socket_path;
  std::string ws_bind;
  Metrics metrics;
  std::uint64_t max_subscribers = 100;
  std::uint64_t per_subscriber_buffer = 4096;
};

struct Logging {
  std::string level = "info";
  std::string format = "pretty";
};

struct Config {
  Server server;
  Logging logging;
};

// Reads and maps the TOML file at path. On failure the error's message is
// "load config from <path>" and its cause says what was wrong and where.
Result<Config, Error> load_config(const std::string& path);

// Same mapping from text already in memory; `origin` stands for the path in
// the error's message ("load config from <origin>").
Result<Config, Error> parse_config(std::string_view text, const std::string& origin);

}  // namespace brinewick::config

// The translator's settings: a TOML file (every key optional) and command-line
// options that override it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/util/did_you_mean.h"
#include "core/status.h"

namespace brinewick::translator {

struct Config {
  // [upstream]
  std::string relay = "wss://bsky.network";
  std::string state_file = "/var/lib/brinewick-translator/cursor";
  std::string ca_file;  // extra trust anchors (PEM), besides the system's
  std::uint32_t backoff_initial_ms = 1000;
  std::uint32_t backoff_max_ms = 30000;
  // Limits on each stage of a relay connection. Going over one ends the
  // connection, which is reopened after the backoff.
  std::uint32_t connect_timeout_ms = 10000;  // TCP connect; name resolution keeps the resolver's own limits
  std::uint32_t tls_handshake_timeout_ms = 10000;
  std::uint32_t websocket_handshake_timeout_ms = 10000;
  std::uint32_t stall_timeout_ms = 60000;  // longest silence while streaming: no message and no ping
  // [output]
  std::string socket_path = "/run/brinewick/translator.sock";
  bool socket_group_access = true;  // mode 0660, else 0600
  std::uint64_t queue_size = 100000;
  // The Redis stream that many servers read, instead of the socket: both
  // the URL and the stream's key, or neither.
  std::string redis_url;     // redis://[[user]:password@]host[:port][/db] or unix:///path[?db=N]
  std::string redis_stream;  // the stream's key; the lease is "<stream>:lease"
  std::uint32_t redis_retention_minutes = 60;  // entries older than this are trimmed
  std::uint32_t redis_lease_ms = 10000;        // how long the writer's lease lasts unrenewed
  bool redis() const { return !redis_url.empty() && !redis_stream.empty(); }
  // [metrics]
  std::string metrics_bind = "127.0.0.1:9003";  // empty: no metrics listener
  // [logging]
  std::string log_level = "info";
  std::string log_format = "pretty";
  // Command line only: start from this sequence number instead of the
  // state file's.
  std::optional<std::int64_t> start_cursor;
  // Keys of the file the loader does not know, in document order; they are
  // ignored, and named in a warning once logging is up.
  std::vector<util::UnknownKey> unknown;
};

// Reads a configuration file over the defaults. On failure the error's
// message is "load config from <path>" and its cause names the key or the
// position at fault, or why the file cannot be read.
Result<Config> load_config_file(const std::string& path, Config base = {});

// What is wrong with the settings taken together (after the command line):
// one of output.redis_url and output.redis_stream without the other, or a
// URL that is not one. nullopt when they are fine.
std::optional<std::string> check_config(const Config& c);

// Parses the command line (the configuration file, then the overrides).
// Returns the configuration, or the exit status when the program must stop
// here: 0 after --help or --version, 2 for a rejected command line, 1 for a
// configuration file that cannot be read or is wrong (reported on standard
// error as "Error: load config from <path>" and its cause).
std::variant<Config, int> parse_command_line(int argc, char** argv);

}  // namespace brinewick::translator

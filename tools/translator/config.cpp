/*
 * Builds the settings in layers: the defaults in Config, then a TOML file, then command-line
 * options. The typed readers change their target only when the key is present and valid, so
 * otherwise the lower layer's value stays. parse_command_line() first collects the options apart
 * from the configuration, because the file that one of them names has to be loaded before the
 * others can override it. Errors in the file travel as exceptions up to parse_command_line(),
 * which turns them into a message and an exit status.
 */
#include "config.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace brinewick::translator {

namespace {

// Names the configuration file when --config is not given; the option wins over the variable.
constexpr const char* kConfigEnv = "BRINEWICK_TRANSLATOR_CONFIG";

// The position of the value in the file, for error messages.
std::string where(const toml::node& n) {
  const auto& src = n.source();
  return fmt::format("line {} column {}", src.begin.line, src.begin.column);
}

// table only serves the error text; the caller has already picked the table t. An empty string
// counts as a value and replaces the default, which is how metrics.bind can turn the listener off.
void read_text(const toml::table& t, std::string_view key, std::string& out, const std::string& table) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return;
  if (!n->is_string()) throw std::runtime_error(fmt::format("{}.{} must be a string ({})", table, key, where(*n)));
  out = n->as_string()->get();
}

template <class Int>
void read_count(const toml::table& t, std::string_view key, Int& out, const std::string& table, std::int64_t min) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return;
  if (!n->is_integer()) throw std::runtime_error(fmt::format("{}.{} must be an integer ({})", table, key, where(*n)));
  const std::int64_t v = n->as_integer()->get();
  // The test against min must come first: callers pass 1, so v is positive by the time it is cast
  // to unsigned, and a negative number cannot turn into a huge one. For a 32-bit target 4294967295
  // is accepted and 4294967296 refused.
  if (v < min || static_cast<std::uint64_t>(v) > std::numeric_limits<Int>::max())
    throw std::runtime_error(fmt::format("{}.{} is out of range ({})", table, key, where(*n)));
  out = static_cast<Int>(v);
}

// Nothing is converted: a quoted "true" or the number 1 is an error.
void read_bool(const toml::table& t, std::string_view key, bool& out, const std::string& table) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return;
  if (!n->is_boolean()) throw std::runtime_error(fmt::format("{}.{} must be true or false ({})", table, key, where(*n)));
  out = n->as_boolean()->get();
}

// Null for an absent table lets the caller skip all its keys, while a plain value under that name
// is an error.
const toml::table* table_of(const toml::table& root, std::string_view name) {
  const toml::node* n = root.get(name);
  if (n == nullptr) return nullptr;
  if (!n->is_table()) throw std::runtime_error(fmt::format("{} must be a table ({})", name, where(*n)));
  return n->as_table();
}

}  // namespace

// c arrives as a copy of the base settings and is returned with the file's values laid over it.
// Keys not asked for below are passed over without a message.
Config load_config_file(const std::string& path, Config c) {
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    throw std::runtime_error(fmt::format("load config from {}: {} (line {} column {})", path, e.description(),
                                         e.source().begin.line, e.source().begin.column));
  }
  // The readers do not know the file's name, so it is added to their messages here. Parsing has
  // its own try block, which keeps the name from being added twice.
  try {
    if (const auto* t = table_of(root, "upstream")) {
      read_text(*t, "relay", c.relay, "upstream");
      read_text(*t, "state_file", c.state_file, "upstream");
      read_text(*t, "ca_file", c.ca_file, "upstream");
      read_count(*t, "backoff_initial_ms", c.backoff_initial_ms, "upstream", 1);
      read_count(*t, "backoff_max_ms", c.backoff_max_ms, "upstream", 1);
      read_count(*t, "connect_timeout_ms", c.connect_timeout_ms, "upstream", 1);
      read_count(*t, "tls_handshake_timeout_ms", c.tls_handshake_timeout_ms, "upstream", 1);
      read_count(*t, "websocket_handshake_timeout_ms", c.websocket_handshake_timeout_ms, "upstream", 1);
      read_count(*t, "stall_timeout_ms", c.stall_timeout_ms, "upstream", 1);
    }
    if (const auto* t = table_of(root, "output")) {
      read_text(*t, "socket_path", c.socket_path, "output");
      read_bool(*t, "socket_group_access", c.socket_group_access, "output");
      read_count(*t, "queue_size", c.queue_size, "output", 1);
    }
    if (const auto* t = table_of(root, "metrics")) read_text(*t, "bind", c.metrics_bind, "metrics");
    if (const auto* t = table_of(root, "logging")) {
      read_text(*t, "level", c.log_level, "logging");
      read_text(*t, "format", c.log_format, "logging");
    }
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(fmt::format("load config from {}: {}", path, e.what()));
  }
  // The maximum is raised, not refused, so a file may set the initial delay alone: 60000 with the
  // default maximum of 30000 gives 60000 for both. No command-line option changes either value, so
  // checking here is enough.
  if (c.backoff_max_ms < c.backoff_initial_ms) c.backoff_max_ms = c.backoff_initial_ms;
  return c;
}

std::variant<Config, int> parse_command_line(int argc, char** argv) {
  CLI::App app{
      "brinewick-translator: reads a relay's repository event stream (com.atproto.sync.subscribeRepos)\n"
      "and serves it as length-prefixed JSON event frames on a Unix socket for brinewick-server.",
      "brinewick-translator"};
  // BRINEWICK_VERSION has to be a macro for a string literal, as it is joined to the text at
  // compile time.
  app.set_version_flag("-V,--version", "brinewick-translator " BRINEWICK_VERSION);

  std::string config_path;
  // Optionals tell an option that was left out from one that was given, so only the given ones
  // override the file. CLI11 keeps references to these variables and fills them during parse(), so
  // they must live until then.
  std::optional<std::string> relay, socket, state, metrics_bind, log_level, log_format, ca_file;
  std::optional<std::uint64_t> queue_size;
  std::optional<std::uint32_t> connect_timeout, tls_timeout, ws_timeout, stall_timeout;
  std::optional<std::int64_t> cursor;
  app.add_option("-c,--config", config_path, "TOML configuration file (every key optional)")->envname(kConfigEnv);
  app.add_option("--relay", relay, "relay URL, ws:// or wss:// (upstream.relay)");
  app.add_option("--socket", socket, "Unix socket to serve events on (output.socket_path)");
  app.add_option("--state", state, "file that keeps the last delivered sequence number (upstream.state_file)");
  app.add_option("--queue-size", queue_size, "events held for a slow or absent server (output.queue_size)")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{100000000}));
  app.add_option("--metrics-bind", metrics_bind, "host:port of the metrics listener, empty for none (metrics.bind)");
  app.add_option("--log-level", log_level, "log filter directives (logging.level)");
  app.add_option("--log-format", log_format, "pretty or json (logging.format)");
  app.add_option("--ca-file", ca_file, "extra PEM trust anchors for wss:// (upstream.ca_file)");
  // The same bounds that read_count() sets for the timeouts in the file: 1 to 4294967295.
  const auto millis = CLI::Range(std::uint32_t{1}, std::numeric_limits<std::uint32_t>::max());
  app.add_option("--connect-timeout-ms", connect_timeout, "limit on a TCP connect to the relay (upstream.connect_timeout_ms)")
      ->check(millis);
  app.add_option("--tls-handshake-timeout-ms", tls_timeout, "limit on the TLS handshake (upstream.tls_handshake_timeout_ms)")
      ->check(millis);
  app.add_option("--websocket-handshake-timeout-ms", ws_timeout,
                 "limit on the WebSocket handshake (upstream.websocket_handshake_timeout_ms)")
      ->check(millis);
  app.add_option("--stall-timeout-ms", stall_timeout,
                 "reconnect after this long without a message or ping from the relay (upstream.stall_timeout_ms)")
      ->check(millis);
  app.add_option("--cursor", cursor, "start from this sequence number instead of the state file's");
  app.footer("Configuration reference: deploy/translator.toml. Log filter override: BRINEWICK_LOG.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also reports --help and --version by throwing, with exit code 0. exit() prints the
    // text that fits the case, and its various error codes are folded into 2.
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  Config c;
  // An empty path means that neither the option nor the environment named a file; the defaults
  // then stand, and no other place is searched.
  if (!config_path.empty()) {
    try {
      c = load_config_file(config_path);
    } catch (const std::runtime_error& e) {
      std::cerr << "Error: " << e.what() << "\n";
      return 2;
    }
  }
  // This has to follow the load, which replaces the whole of c. A file that cannot be read has
  // already ended the function, even if the options would have overridden its bad key.
  if (relay) c.relay = *relay;
  if (socket) c.socket_path = *socket;
  if (state) c.state_file = *state;
  if (queue_size) c.queue_size = *queue_size;
  if (metrics_bind) c.metrics_bind = *metrics_bind;
  if (log_level) c.log_level = *log_level;
  if (log_format) c.log_format = *log_format;
  if (ca_file) c.ca_file = *ca_file;
  if (connect_timeout) c.connect_timeout_ms = *connect_timeout;
  if (tls_timeout) c.tls_handshake_timeout_ms = *tls_timeout;
  if (ws_timeout) c.websocket_handshake_timeout_ms = *ws_timeout;
  if (stall_timeout) c.stall_timeout_ms = *stall_timeout;
  // Assigned even when empty, since no file key sets it.
  c.start_cursor = cursor;
  return c;
}

}  // namespace brinewick::translator

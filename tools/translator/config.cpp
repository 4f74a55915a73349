/*
 * Builds the translator's Config in layers: the defaults in the struct, then a TOML file, then the
 * command-line options. parse_command_line drives this: it parses the options first, because one
 * of them may name the file, has load_config_file read that file over the defaults, applies the
 * options that were given and runs check_config on the result. The read helpers leave a setting
 * alone when its key is absent and throw std::runtime_error with the key's position when its value
 * is wrong; load_config_file turns that into an error result. Unknown keys do not fail the load,
 * they are gathered in Config::unknown.
 */
#include "config.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/redis/url.h"
#include "core/util/os_error.h"

namespace brinewick::translator {

namespace {

// Environment variable that supplies the configuration file's path when -c/--config is not given.
constexpr const char* kConfigEnv = "BRINEWICK_TRANSLATOR_CONFIG";

// toml++ keeps the source position of each parsed node, so a value of the wrong type or range can
// be reported at its place in the file.
std::string where(const toml::node& n) {
  const auto& src = n.source();
  return fmt::format("line {} column {}", src.begin.line, src.begin.column);
}

// An empty string counts as a value: metrics.bind = "" replaces the default address, while leaving
// the key out keeps it. The table name serves the error message alone.
void read_text(const toml::table& t, std::string_view key, std::string& out, const std::string& table) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return;
  if (!n->is_string()) throw std::runtime_error(fmt::format("{}.{} must be a string ({})", table, key, where(*n)));
  out = n->as_string()->get();
}

// Reads an integer into an unsigned field of the caller's width. TOML integers are signed 64-bit,
// so both ends are checked before the cast narrows the value.
template <class Int>
void read_count(const toml::table& t, std::string_view key, Int& out, const std::string& table, std::int64_t min) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return;
  if (!n->is_integer()) throw std::runtime_error(fmt::format("{}.{} must be an integer ({})", table, key, where(*n)));
  const std::int64_t v = n->as_integer()->get();
  // The test against min comes first: with min at 0 or above, a negative value stops there and
  // never reaches the unsigned cast, where -1 would turn into a huge number. For a 32-bit field
  // 4294967295 passes and 4294967296 is refused.
  if (v < min || static_cast<std::uint64_t>(v) > std::numeric_limits<Int>::max())
    throw std::runtime_error(fmt::format("{}.{} is out of range ({})", table, key, where(*n)));
  out = static_cast<Int>(v);
}

// Takes a TOML boolean only; 1 or "true" in quotes is an error and is not converted.
void read_bool(const toml::table& t, std::string_view key, bool& out, const std::string& table) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return;
  if (!n->is_boolean()) throw std::runtime_error(fmt::format("{}.{} must be true or false ({})", table, key, where(*n)));
  out = n->as_boolean()->get();
}

// Null means the table is absent, and the caller then skips the whole section. A plain value under
// a section's name, such as output = 5, is an error.
const toml::table* table_of(const toml::table& root, std::string_view name) {
  const toml::node* n = root.get(name);
  if (n == nullptr) return nullptr;
  if (!n->is_table()) throw std::runtime_error(fmt::format("{} must be a table ({})", name, where(*n)));
  return n->as_table();
}

// The keys each table knows, for the warnings about unknown ones.
const std::vector<util::KnownTable>& known_tables() {
  // The entry with the empty path is the root, and each name it lists needs an entry of its own,
  // since note_unknown looks that entry up when it descends. A key added to load_config_file must
  // be added here too, or it would be read and still be reported as unknown.
  static const std::vector<util::KnownTable> tables = {
      {"", {"upstream", "output", "metrics", "logging"}},
      {"upstream",
       {"relay", "state_file", "ca_file", "backoff_initial_ms", "backoff_max_ms", "connect_timeout_ms",
        "tls_handshake_timeout_ms", "websocket_handshake_timeout_ms", "stall_timeout_ms"}},
      {"output",
       {"socket_path", "socket_group_access", "queue_size", "redis_url", "redis_stream", "redis_retention_minutes",
        "redis_lease_ms"}},
      {"metrics", {"bind"}},
      {"logging", {"level", "format"}},
  };
  return tables;
}

// Notes, in document order, every key of `t` (a table at `path`) that the
// loader does not know; the known tables among them are looked into.
void note_unknown(const toml::table& t, std::string_view path, std::vector<util::UnknownKey>& unknown) {
  const auto& known = known_tables();
  // The result is used below without a test against end(): the path is either the root's or a root
  // key just found in the list.
  const auto table = std::find_if(known.begin(), known.end(), [&](const auto& k) { return k.path == path; });
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [k, v] : t) entries.emplace_back(&k, &v);
  // A toml++ table iterates in key order, not in the order of the file, so the entries are sorted
  // by line and then column to give the document order that Config::unknown promises.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& x = a.first->source().begin;
    const auto& y = b.first->source().begin;
    return std::pair(x.line, x.column) < std::pair(y.line, y.column);
  });
  for (const auto& [k, v] : entries) {
    const std::string_view key = k->str();
    if (std::find(table->keys.begin(), table->keys.end(), key) == table->keys.end()) {
      // An unknown table is noted once, by its own name; the keys inside it are not looked at.
      unknown.push_back(util::unknown_key(known, path, key, k->source().begin.line, k->source().begin.column));
    } else if (path.empty() && v->is_table()) {
      note_unknown(*v->as_table(), key, unknown);
    }
  }
}

// The outer message names the file and the cause holds the detail, the same shape for syntax
// errors, wrong values and settings that do not fit together.
Status load_error(const std::string& path, std::string cause) {
  return Status::invalid_input("load config from " + path, {std::move(cause)});
}

// The whole file, or the system's reason why it cannot be read.
Result<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::unavailable(util::os_error_text(errno));
  std::string text;
  char chunk[16384];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal that interrupts the read before any data came is no failure; the same read is
      // tried again.
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the reason for the failed read is saved first.
      const int err = errno;
      ::close(fd);
      return Status::unavailable(util::os_error_text(err));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

// Works on its own copy of the base settings and returns it only on success, so a file that fails
// halfway leaves the caller without a half-filled Config.
Result<Config> load_config_file(const std::string& path, Config c) {
  auto text = read_file(path);
  // Keeps the status that read_file chose and adds the path, so an unreadable file stays distinct
  // from one with wrong contents, which load_error reports as invalid input.
  if (!text) return std::move(text).error().context("load config from " + path);
  toml::table root;
  try {
    root = toml::parse(*text, path);
  } catch (const toml::parse_error& e) {
    return unexpected(load_error(path, fmt::format("TOML parse error: {} (line {} column {})", e.description(),
                                                   e.source().begin.line, e.source().begin.column)));
  }
  // The read helpers throw at the first wrong value, so one error is reported per load, in the
  // order of the calls below and not in that of the file.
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
      read_text(*t, "redis_url", c.redis_url, "output");
      read_text(*t, "redis_stream", c.redis_stream, "output");
      read_count(*t, "redis_retention_minutes", c.redis_retention_minutes, "output", 1);
      // The lease has a floor of 1000 ms, where the other counts accept anything from 1.
      read_count(*t, "redis_lease_ms", c.redis_lease_ms, "output", 1000);
    }
    if (const auto* t = table_of(root, "metrics")) read_text(*t, "bind", c.metrics_bind, "metrics");
    if (const auto* t = table_of(root, "logging")) {
      read_text(*t, "level", c.log_level, "logging");
      read_text(*t, "format", c.log_format, "logging");
    }
  } catch (const std::runtime_error& e) {
    return unexpected(load_error(path, e.what()));
  }
  // Runs after the sections were read, when table_of has already refused any known section that is
  // not a table.
  note_unknown(root, "", c.unknown);
  // Raises the maximum to the initial wait when it is lower. With only backoff_initial_ms = 60000
  // in the file, the default maximum of 30000 becomes 60000.
  if (c.backoff_max_ms < c.backoff_initial_ms) c.backoff_max_ms = c.backoff_initial_ms;
  return c;
}

// The first two tests leave either both Redis settings or neither, so the URL is parsed only when
// a stream goes with it. The first problem found is the one returned.
std::optional<std::string> check_config(const Config& c) {
  if (!c.redis_url.empty() && c.redis_stream.empty()) return "output.redis_url is set without output.redis_stream";
  if (c.redis_url.empty() && !c.redis_stream.empty()) return "output.redis_stream is set without output.redis_url";
  if (!c.redis_url.empty()) {
    if (auto url = redis::parse_url(c.redis_url); !url) return "output.redis_url: " + url.error().message();
  }
  return std::nullopt;
}

std::variant<Config, int> parse_command_line(int argc, char** argv) {
  CLI::App app{
      "brinewick-translator: reads a relay's repository event stream (com.atproto.sync.subscribeRepos)\n"
      "and serves it as length-prefixed JSON event frames on a Unix socket for brinewick-server,\n"
      "or writes it to a Redis stream that many servers read (--redis-url, --redis-stream).",
      "brinewick-translator"};
  app.set_version_flag("-V,--version", "brinewick-translator " BRINEWICK_VERSION);

  std::string config_path;
  // Optionals tell an option that was not given from one given with an empty value: --metrics-bind
  // "" overrides the file and turns the listener off, while leaving it out keeps the file's
  // address.
  std::optional<std::string> relay, socket, state, metrics_bind, log_level, log_format, ca_file, redis_url, redis_stream;
  std::optional<std::uint64_t> queue_size;
  std::optional<std::uint32_t> connect_timeout, tls_timeout, ws_timeout, stall_timeout;
  std::optional<std::int64_t> cursor;
  // The command line wins over the environment variable. With neither, the path stays empty and no
  // file is read.
  app.add_option("-c,--config", config_path, "TOML configuration file (every key optional)")->envname(kConfigEnv);
  app.add_option("--relay", relay, "relay URL, ws:// or wss:// (upstream.relay)");
  app.add_option("--socket", socket, "Unix socket to serve events on (output.socket_path)");
  app.add_option("--redis-url", redis_url,
                 "write events to a Redis stream on this server instead of serving the socket (output.redis_url)");
  app.add_option("--redis-stream", redis_stream, "the Redis stream's key, with --redis-url (output.redis_stream)");
  app.add_option("--state", state, "file that keeps the last delivered sequence number (upstream.state_file)");
  app.add_option("--queue-size", queue_size, "events held for a slow or absent server (output.queue_size)")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{100000000}));
  app.add_option("--metrics-bind", metrics_bind, "host:port of the metrics listener, empty for none (metrics.bind)");
  app.add_option("--log-level", log_level, "log filter directives (logging.level)");
  app.add_option("--log-format", log_format, "pretty or json (logging.format)");
  app.add_option("--ca-file", ca_file, "extra PEM trust anchors for wss:// (upstream.ca_file)");
  // The same bounds that read_count applies to the timeouts in the file: at least 1, at most what
  // 32 bits hold.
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
    // CLI11 throws for --help and --version as well; exit() prints the fitting text and returns 0
    // for those two. Its various codes for real errors are all folded into 2.
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  Config c;
  if (!config_path.empty()) {
    auto loaded = load_config_file(config_path);
    if (!loaded) {
      std::cerr << format_error_report(loaded.error());
      return 1;
    }
    c = std::move(loaded).value();
  }
  // From here on each option that was given replaces the file's value. The backoff limits,
  // socket_group_access, redis_retention_minutes and redis_lease_ms have no option and come from
  // the file or the defaults.
  if (relay) c.relay = *relay;
  if (socket) c.socket_path = *socket;
  if (redis_url) c.redis_url = *redis_url;
  if (redis_stream) c.redis_stream = *redis_stream;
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
  // Assigned without a test because no key of the file sets it; an absent option leaves it empty.
  c.start_cursor = cursor;
  // Checked only after the overrides, so that the file may hold redis_url and the command line
  // supply --redis-stream.
  if (auto wrong = check_config(c)) {
    // Settings of the file alone are reported as the file's fault.
    if (!config_path.empty() && !redis_url && !redis_stream) {
      std::cerr << format_error_report(load_error(config_path, *wrong));
    } else {
      std::cerr << "Error: " << *wrong << "\n";
    }
    return 1;
  }
  return c;
}

}  // namespace brinewick::translator

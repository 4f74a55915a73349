#include "server/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/redis/url.h"
#include "core/util/os_error.h"
#include "core/util/quote.h"
#include "core/util/utf8.h"

namespace brinewick::config {

namespace {

// A mapping fault; caught at the top of parse_config and turned into a cause.
struct MappingFault {
  std::string text;
};

std::string at(const toml::source_region& r) {
  if (r.begin.line == 0) return {};
  return fmt::format(" at line {} column {}", r.begin.line, r.begin.column);
}

// What a value is, for "invalid type" texts: `string "5"`, `integer `-1``.
std::string describe(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string " + util::debug_quoted(n.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", n.as_floating_point()->get());
    case toml::node_type::boolean: return n.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    case toml::node_type::none: break;
  }
  return "value";
}

[[noreturn]] void wrong_type(const toml::node& n, std::string_view expected, std::string_view key) {
  throw MappingFault{fmt::format("invalid type: {}, expected {} for key `{}`{}", describe(n), expected, key,
                                 at(n.source()))};
}

std::string to_string(const toml::node& n, std::string_view key) {
  if (const auto* s = n.as_string()) return s->get();
  wrong_type(n, "a string", key);
}

std::uint64_t to_u64(const toml::node& n, std::string_view key) {
  const auto* i = n.as_integer();
  if (i == nullptr) wrong_type(n, "u64", key);
  if (i->get() < 0) {
    throw MappingFault{fmt::format("invalid value: integer `{}`, expected u64 for key `{}`{}", i->get(), key,
                                   at(n.source()))};
  }
  return static_cast<std::uint64_t>(i->get());
}

bool to_bool(const toml::node& n, std::string_view key) {
  if (const auto* b = n.as_boolean()) return b->get();
  wrong_type(n, "a boolean", key);
}

// A number of `unit`s, integer or fractional, from 0.001 to `max`.
double to_amount(const toml::node& n, std::string_view key, std::string_view unit, double max) {
  double v = 0;
  if (const auto* i = n.as_integer()) {
    v = static_cast<double>(i->get());
  } else if (const auto* f = n.as_floating_point()) {
    v = f->get();
  } else {
    wrong_type(n, fmt::format("a number of {}", unit), key);
  }
  if (!(v >= 0.001 && v <= max)) {
    throw MappingFault{fmt::format("invalid value: {}, expected a number of {} from 0.001 to {} for key `{}`{}",
                                   describe(n), unit, max, key, at(n.source()))};
  }
  return v;
}

// A positive number of seconds (at most a year), integer or fractional.
std::chrono::milliseconds to_duration(const toml::node& n, std::string_view key) {
  const double secs = to_amount(n, key, "seconds", 365.0 * 86400);
  return std::chrono::milliseconds(static_cast<std::int64_t>(secs * 1000.0 + 0.5));
}

const toml::table& to_table(const toml::node& n, std::string_view key) {
  if (const auto* t = n.as_table()) return *t;
  wrong_type(n, "a table", key);
}

// One entry of a table: its key, where the key is written, and its value.
struct Entry {
  std::string_view key;
  toml::source_region where;
  const toml::node* value;
};

// The table's entries in the order they appear in the document.
std::vector<Entry> in_document_order(const toml::table& t) {
  std::vector<Entry> entries;
  entries.reserve(t.size());
  for (auto&& [k, v] : t) entries.push_back({k.str(), k.source(), &v});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::pair(a.where.begin.line, a.where.begin.column) < std::pair(b.where.begin.line, b.where.begin.column);
  });
  return entries;
}

[[noreturn]] void missing(std::string_view key, std::string_view table, const toml::node& where) {
  throw MappingFault{fmt::format("missing field `{}` in table `{}`{}", key, table,
                                 where.source().begin.line == 0 ? std::string()
                                                                : " starting" + at(where.source()))};
}

// The keys each table knows, for the suggestions made for unknown ones.
const std::vector<util::KnownTable>& known_tables() {
  static const std::vector<util::KnownTable> tables = {
      {"", {"server", "logging", "extensions"}},
      {"server",
       {"ipc_socket_path", "ws_bind", "max_subscribers", "per_subscriber_buffer", "metrics",
        "request_header_timeout_secs", "keep_alive_timeout_secs", "write_timeout_secs", "max_http_connections",
        "max_http_header_bytes", "ring_max_bytes", "subscriber_write_timeout_secs"}},
      {"server.metrics", {"bind", "on_ws_listener", "max_collection_series", "subscribers"}},
      {"logging", {"level", "format"}},
      {"extensions",
       {"history", "history_path", "history_retention_hours", "history_max_bytes", "history_min_free_bytes",
        "max_replays", "live_options", "hello_timeout_secs", "redis_url", "redis_stream",
         "redis_read_gather_ms"}},
  };
  return tables;
}

// Notes a key the mapping does not know (a whole table counts as one key).
void note_unknown(std::vector<UnknownKey>& unknown, std::string_view table, const Entry& e) {
  unknown.push_back(util::unknown_key(known_tables(), table, e.key, e.where.begin.line, e.where.begin.column));
}

Metrics map_metrics(const toml::node& node, std::vector<UnknownKey>& unknown) {
  const toml::table& t = to_table(node, "server.metrics");
  Metrics m;
  for (const Entry& e : in_document_order(t)) {
    const std::string_view key = e.key;
    const toml::node* value = e.value;
    if (key == "bind") {
      m.bind = to_string(*value, "server.metrics.bind");
    } else if (key == "on_ws_listener") {
      m.on_ws_listener = to_bool(*value, "server.metrics.on_ws_listener");
    } else if (key == "max_collection_series") {
      m.max_collection_series = to_u64(*value, "server.metrics.max_collection_series");
    } else if (key == "subscribers") {
      m.subscribers = to_bool(*value, "server.metrics.subscribers");
    } else {
      note_unknown(unknown, "server.metrics", e);
    }
  }
  return m;
}

Server map_server(const toml::node& node, std::vector<UnknownKey>& unknown) {
  const toml::table& t = to_table(node, "server");
  Server s;
  bool have_ipc = false;
  bool have_ws = false;
  for (const Entry& e : in_document_order(t)) {
    const std::string_view key = e.key;
    const toml::node* value = e.value;
    if (key == "ipc_socket_path") {
      s.ipc_socket_path = to_string(*value, "server.ipc_socket_path");
      have_ipc = true;
    } else if (key == "ws_bind") {
      s.ws_bind = to_string(*value, "server.ws_bind");
      have_ws = true;
    } else if (key == "max_subscribers") {
      s.max_subscribers = to_u64(*value, "server.max_subscribers");
    } else if (key == "per_subscriber_buffer") {
      s.per_subscriber_buffer = to_u64(*value, "server.per_subscriber_buffer");
    } else if (key == "metrics") {
      s.metrics = map_metrics(*value, unknown);
    } else if (key == "request_header_timeout_secs") {
      s.http.request_header_timeout = to_duration(*value, "server.request_header_timeout_secs");
    } else if (key == "keep_alive_timeout_secs") {
      s.http.keep_alive_timeout = to_duration(*value, "server.keep_alive_timeout_secs");
    } else if (key == "write_timeout_secs") {
      s.http.write_timeout = to_duration(*value, "server.write_timeout_secs");
    } else if (key == "max_http_connections") {
      s.http.max_http_connections = to_u64(*value, "server.max_http_connections");
    } else if (key == "max_http_header_bytes") {
      s.http.max_http_header_bytes = to_u64(*value, "server.max_http_header_bytes");
    } else if (key == "ring_max_bytes") {
      s.ring_max_bytes = to_u64(*value, "server.ring_max_bytes");
    } else if (key == "subscriber_write_timeout_secs") {
      s.subscriber_write_timeout = to_duration(*value, "server.subscriber_write_timeout_secs");
    } else {
      note_unknown(unknown, "server", e);
    }
  }
  if (!have_ipc) missing("ipc_socket_path", "server", node);
  if (!have_ws) missing("ws_bind", "server", node);
  return s;
}

Logging map_logging(const toml::node& node, std::vector<UnknownKey>& unknown) {
  const toml::table& t = to_table(node, "logging");
  Logging l;
  for (const Entry& e : in_document_order(t)) {
    const std::string_view key = e.key;
    const toml::node* value = e.value;
    if (key == "level") {
      l.level = to_string(*value, "logging.level");
    } else if (key == "format") {
      l.format = to_string(*value, "logging.format");
    } else {
      note_unknown(unknown, "logging", e);
    }
  }
  return l;
}

Extensions map_extensions(const toml::node& node, std::vector<UnknownKey>& unknown) {
  const toml::table& t = to_table(node, "extensions");
  Extensions x;
  for (const Entry& e : in_document_order(t)) {
    const std::string_view key = e.key;
    const toml::node* value = e.value;
    if (key == "history") {
      x.history = to_bool(*value, "extensions.history");
    } else if (key == "history_path") {
      x.history_path = to_string(*value, "extensions.history_path");
    } else if (key == "history_retention_hours") {
      // At most ten years.
      const double hours = to_amount(*value, "extensions.history_retention_hours", "hours", 87600);
      x.history_retention = std::chrono::seconds(static_cast<std::int64_t>(hours * 3600.0 + 0.5));
    } else if (key == "history_max_bytes") {
      x.history_max_bytes = to_u64(*value, "extensions.history_max_bytes");
    } else if (key == "history_min_free_bytes") {
      x.history_min_free_bytes = to_u64(*value, "extensions.history_min_free_bytes");
    } else if (key == "max_replays") {
      x.max_replays = to_u64(*value, "extensions.max_replays");
    } else if (key == "live_options") {
      x.live_options = to_bool(*value, "extensions.live_options");
    } else if (key == "hello_timeout_secs") {
      x.hello_timeout = to_duration(*value, "extensions.hello_timeout_secs");
    } else if (key == "redis_url") {
      x.redis_url = to_string(*value, "extensions.redis_url");
      // Neither the text nor a part of it is repeated: it may hold a
      // password (one mistaken for a port, say).
      if (auto url = redis::parse_url(x.redis_url); !url) {
        std::string reason = url.error().message();
        if (const auto quote = reason.find(" '"); quote != std::string::npos) reason.erase(quote);
        throw MappingFault{fmt::format("invalid value: {}, expected a Redis URL for key `extensions.redis_url`{}",
                                       reason, at(value->source()))};
      }
    } else if (key == "redis_read_gather_ms") {
      const std::uint64_t ms = to_u64(*value, "extensions.redis_read_gather_ms");
      if (ms > 1000) {
        throw MappingFault{fmt::format("invalid value: {}, expected at most 1000 for key `extensions.redis_read_gather_ms`{}",
                                       describe(*value), at(value->source()))};
      }
      x.redis_read_gather = std::chrono::milliseconds(ms);
    } else if (key == "redis_stream") {
      x.redis_stream = to_string(*value, "extensions.redis_stream");
      if (x.redis_stream.empty()) {
        throw MappingFault{fmt::format("invalid value: {}, expected a stream name for key `extensions.redis_stream`{}",
                                       describe(*value), at(value->source()))};
      }
    } else {
      note_unknown(unknown, "extensions", e);
    }
  }
  // The stream is read with both or not at all.
  if (x.redis_url.empty() != x.redis_stream.empty()) {
    const bool have_url = !x.redis_url.empty();
    throw MappingFault{fmt::format("missing field `{}` in table `extensions`{}, needed with `{}`",
                                   have_url ? "redis_stream" : "redis_url",
                                   node.source().begin.line == 0 ? std::string() : " starting" + at(node.source()),
                                   have_url ? "redis_url" : "redis_stream")};
  }
  return x;
}

Config map_document(const toml::table& doc) {
  Config c;
  bool have_server = false;
  for (const Entry& e : in_document_order(doc)) {
    if (e.key == "server") {
      c.server = map_server(*e.value, c.unknown);
      have_server = true;
    } else if (e.key == "logging") {
      c.logging = map_logging(*e.value, c.unknown);
    } else if (e.key == "extensions") {
      c.extensions = map_extensions(*e.value, c.unknown);
    } else {
      note_unknown(c.unknown, "", e);
    }
  }
  if (!have_server) throw MappingFault{"missing field `server`"};
  return c;
}

// A file that cannot be read is unavailable; one that was read and is wrong
// is invalid input.
Status load_error(const std::string& origin, std::string cause, Status::Code code = Status::Code::invalid_input) {
  return Status(code, "load config from " + origin, {std::move(cause)});
}

}  // namespace

Result<Config> parse_config(std::string_view text, const std::string& origin) {
  toml::table doc;
  try {
    doc = toml::parse(text, origin);
  } catch (const toml::parse_error& e) {
    return unexpected(load_error(origin, fmt::format("TOML parse error: {}{}", e.description(), at(e.source()))));
  }
  try {
    return map_document(doc);
  } catch (const MappingFault& f) {
    return unexpected(load_error(origin, f.text));
  }
}

Result<Config> load_config(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(load_error(path, util::os_error_text(errno), Status::Code::unavailable));
  std::string text;
  char chunk[16384];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return unexpected(load_error(path, util::os_error_text(err), Status::Code::unavailable));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (std::size_t bad = util::first_invalid_utf8(text); bad != std::string_view::npos) {
    return unexpected(load_error(path, fmt::format("file is not valid UTF-8: invalid byte sequence at "
                                                   "offset {}",
                                                   bad)));
  }
  return parse_config(text, path);
}

}  // namespace brinewick::config

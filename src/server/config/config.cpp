#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/debug_quote.h"

namespace brinewick::config {

namespace {

// A mapping fault; caught at the top of parse_config and turned into a cause.
struct MappingFault {
  std::string text;
};

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

// Offset of the first byte that does not belong to a well-formed UTF-8
// sequence, or npos when the whole text is valid.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (i + len > n) return i;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      auto ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

std::string at(const toml::source_region& r) {
  if (r.begin.line == 0) return {};
  return fmt::format(" at line {} column {}", r.begin.line, r.begin.column);
}

// What a value is, for "invalid type" texts: `string "5"`, `integer `-1``.
std::string describe(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string " + debug_quoted(n.as_string()->get());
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

// A positive number of seconds, integer or fractional.
std::chrono::milliseconds to_duration(const toml::node& n, std::string_view key) {
  double secs = 0;
  if (const auto* i = n.as_integer()) {
    secs = static_cast<double>(i->get());
  } else if (const auto* f = n.as_floating_point()) {
    secs = f->get();
  } else {
    wrong_type(n, "a number of seconds", key);
  }
  // At least a millisecond, at most a year.
  if (!(secs >= 0.001 && secs <= 365.0 * 86400)) {
    throw MappingFault{fmt::format("invalid value: {}, expected a number of seconds from 0.001 to 31536000 for key "
                                   "`{}`{}",
                                   describe(n), key, at(n.source()))};
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(secs * 1000.0 + 0.5));
}

const toml::table& to_table(const toml::node& n, std::string_view key) {
  if (const auto* t = n.as_table()) return *t;
  wrong_type(n, "a table", key);
}

// The table's entries in the order they appear in the document.
std::vector<std::pair<std::string_view, const toml::node*>> in_document_order(const toml::table& t) {
  struct Entry {
    std::string_view name;
    const toml::node* node;
    toml::source_position pos;
  };
  std::vector<Entry> entries;
  entries.reserve(t.size());
  for (auto&& [k, v] : t) entries.push_back({k.str(), &v, k.source().begin});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::pair(a.pos.line, a.pos.column) < std::pair(b.pos.line, b.pos.column);
  });
  std::vector<std::pair<std::string_view, const toml::node*>> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.emplace_back(e.name, e.node);
  return out;
}

[[noreturn]] void missing(std::string_view key, std::string_view table, const toml::node& where) {
  throw MappingFault{fmt::format("missing field `{}` in table `{}`{}", key, table,
                                 where.source().begin.line == 0 ? std::string()
                                                                : " starting" + at(where.source()))};
}

Metrics map_metrics(const toml::node& node) {
  const toml::table& t = to_table(node, "server.metrics");
  Metrics m;
  for (auto [key, value] : in_document_order(t)) {
    if (key == "bind") m.bind = to_string(*value, "server.metrics.bind");
  }
  return m;
}

Server map_server(const toml::node& node) {
  const toml::table& t = to_table(node, "server");
  Server s;
  bool have_ipc = false;
  bool have_ws = false;
  for (auto [key, value] : in_document_order(t)) {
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
      s.metrics = map_metrics(*value);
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
    }
  }
  if (!have_ipc) missing("ipc_socket_path", "server", node);
  if (!have_ws) missing("ws_bind", "server", node);
  return s;
}

Logging map_logging(const toml::node& node) {
  const toml::table& t = to_table(node, "logging");
  Logging l;
  for (auto [key, value] : in_document_order(t)) {
    if (key == "level") {
      l.level = to_string(*value, "logging.level");
    } else if (key == "format") {
      l.format = to_string(*value, "logging.format");
    }
  }
  return l;
}

Config map_document(const toml::table& doc) {
  Config c;
  bool have_server = false;
  for (auto [key, value] : in_document_order(doc)) {
    if (key == "server") {
      c.server = map_server(*value);
      have_server = true;
    } else if (key == "logging") {
      c.logging = map_logging(*value);
    }
  }
  if (!have_server) throw MappingFault{"missing field `server`"};
  return c;
}

Error load_error(const std::string& origin, std::string cause) {
  return Error("load config from " + origin, {std::move(cause)});
}

}  // namespace

Result<Config, Error> parse_config(std::string_view text, const std::string& origin) {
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

Result<Config, Error> load_config(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(load_error(path, os_error_text(errno)));
  std::string text;
  char chunk[16384];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return unexpected(load_error(path, os_error_text(err)));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (std::size_t bad = first_invalid_utf8(text); bad != std::string_view::npos) {
    return unexpected(load_error(path, fmt::format("file is not valid UTF-8: invalid byte sequence at "
                                                   "offset {}",
                                                   bad)));
  }
  return parse_config(text, path);
}

}  // namespace brinewick::config

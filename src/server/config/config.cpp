#include "server/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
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

// " starting at line L column C" where the table has a position.
std::string starting(const toml::node& table) {
  return table.source().begin.line == 0 ? std::string() : " starting" + at(table.source());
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

// One value being mapped, with the dotted key the texts of faults name it by.
struct Value {
  const toml::node& node;
  std::string_view key;
  std::vector<UnknownKey>& unknown;  // where a table's unknown keys are noted
};

[[noreturn]] void wrong_type(const Value& v, std::string_view expected) {
  throw MappingFault{fmt::format("invalid type: {}, expected {} for key `{}`{}", describe(v.node), expected, v.key,
                                 at(v.node.source()))};
}

// A value of the right type that is out of range; `shown` says what it is.
[[noreturn]] void invalid(const Value& v, std::string_view shown, std::string_view expected) {
  throw MappingFault{
      fmt::format("invalid value: {}, expected {} for key `{}`{}", shown, expected, v.key, at(v.node.source()))};
}

std::string to_string(const Value& v) {
  if (const auto* s = v.node.as_string()) return s->get();
  wrong_type(v, "a string");
}

std::uint64_t to_u64(const Value& v) {
  const auto* i = v.node.as_integer();
  if (i == nullptr) wrong_type(v, "u64");
  if (i->get() < 0) invalid(v, describe(v.node), "u64");
  return static_cast<std::uint64_t>(i->get());
}

bool to_bool(const Value& v) {
  if (const auto* b = v.node.as_boolean()) return b->get();
  wrong_type(v, "a boolean");
}

// A number of `unit`s, integer or fractional, from 0.001 to `max`.
double to_amount(const Value& v, std::string_view unit, double max) {
  double amount = 0;
  if (const auto* i = v.node.as_integer()) {
    amount = static_cast<double>(i->get());
  } else if (const auto* f = v.node.as_floating_point()) {
    amount = f->get();
  } else {
    wrong_type(v, fmt::format("a number of {}", unit));
  }
  if (!(amount >= 0.001 && amount <= max)) {
    invalid(v, describe(v.node), fmt::format("a number of {} from 0.001 to {}", unit, max));
  }
  return amount;
}

// A positive number of seconds (at most a year), integer or fractional.
std::chrono::milliseconds to_duration(const Value& v) {
  const double secs = to_amount(v, "seconds", 365.0 * 86400);
  return std::chrono::milliseconds(static_cast<std::int64_t>(secs * 1000.0 + 0.5));
}

// A positive number of hours, at most ten years.
std::chrono::seconds to_hours(const Value& v) {
  const double hours = to_amount(v, "hours", 87600);
  return std::chrono::seconds(static_cast<std::int64_t>(hours * 3600.0 + 0.5));
}

const toml::table& to_table(const Value& v) {
  if (const auto* t = v.node.as_table()) return *t;
  wrong_type(v, "a table");
}

// One entry of a table: its key, where the key is written, and its value.
struct Entry {
  // The key is a view into the parsed table and `value` points into it, so an Entry must not
  // outlive that table.
  std::string_view key;
  toml::source_region where;
  const toml::node* value;
};

// The table's entries in the order they appear in the document.
std::vector<Entry> in_document_order(const toml::table& t) {
  std::vector<Entry> entries;
  entries.reserve(t.size());
  for (auto&& [k, v] : t) entries.push_back({k.str(), k.source(), &v});
  // A toml::table iterates in key order, not in file order. Sorting by position makes the mapping
  // stop at the fault written first in the file and list unknown keys as a reader meets them.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::pair(a.where.begin.line, a.where.begin.column) < std::pair(b.where.begin.line, b.where.begin.column);
  });
  return entries;
}

[[noreturn]] void missing(std::string_view key, std::string_view table, const toml::node& where) {
  if (table.empty()) throw MappingFault{fmt::format("missing field `{}`", key)};
  throw MappingFault{fmt::format("missing field `{}` in table `{}`{}", key, table, starting(where))};
}

// One key a table knows: its name, and how its value sets the record.
template <class T>
struct Key {
  std::string_view name;
  void (*set)(T& into, const Value& v);
  bool required = false;
};

constexpr bool kRequired = true;

// A table of the file, mapped onto a record T by its keys' setters.
template <class T>
struct Table {
  std::string_view path;  // dotted, empty for the top level
  std::span<const Key<T>> keys;
  // What the keys must satisfy together, once all are set.
  void (*check)(const T& mapped, const toml::node& where) = nullptr;
};

void note_unknown(std::vector<UnknownKey>& unknown, std::string_view table, std::string_view key,
                  const toml::source_region& where);

// Sets `into` from the entries of `t`, in document order; unknown keys are
// noted (a whole table counts as one key), then required ones looked for.
template <class T>
void walk(const Table<T>& table, const toml::table& t, const toml::node& where, T& into,
          std::vector<UnknownKey>& unknown) {
  std::vector<bool> seen(table.keys.size());
  for (const Entry& e : in_document_order(t)) {
    const auto key =
        std::find_if(table.keys.begin(), table.keys.end(), [&](const Key<T>& k) { return k.name == e.key; });
    if (key == table.keys.end()) {
      note_unknown(unknown, table.path, e.key, e.where);
      continue;
    }
    seen[static_cast<std::size_t>(key - table.keys.begin())] = true;
    const std::string dotted = util::dotted(table.path, e.key);
    key->set(into, Value{*e.value, dotted, unknown});
  }
  for (std::size_t i = 0; i < table.keys.size(); ++i) {
    if (table.keys[i].required && !seen[i]) missing(table.keys[i].name, table.path, where);
  }
  if (table.check != nullptr) table.check(into, where);
}

// The record a nested table maps to, from its defaults.
template <class T>
T map_table(const Table<T>& table, const Value& v) {
  T into;
  walk(table, to_table(v), v.node, into, v.unknown);
  return into;
}

constexpr Key<Metrics> kMetricsKeys[] = {
    {"bind", [](Metrics& m, const Value& v) { m.bind = to_string(v); }},
    {"on_ws_listener", [](Metrics& m, const Value& v) { m.on_ws_listener = to_bool(v); }},
    {"max_collection_series", [](Metrics& m, const Value& v) { m.max_collection_series = to_u64(v); }},
    {"subscribers", [](Metrics& m, const Value& v) { m.subscribers = to_bool(v); }},
};
constexpr Table<Metrics> kMetrics{"server.metrics", kMetricsKeys};

constexpr Key<Server> kServerKeys[] = {
    {"ipc_socket_path", [](Server& s, const Value& v) { s.ipc_socket_path = to_string(v); }, kRequired},
    {"ws_bind", [](Server& s, const Value& v) { s.ws_bind = to_string(v); }, kRequired},
    {"max_subscribers", [](Server& s, const Value& v) { s.max_subscribers = to_u64(v); }},
    {"per_subscriber_buffer", [](Server& s, const Value& v) { s.per_subscriber_buffer = to_u64(v); }},
    {"metrics", [](Server& s, const Value& v) { s.metrics = map_table(kMetrics, v); }},
    {"request_header_timeout_secs", [](Server& s, const Value& v) { s.http.request_header_timeout = to_duration(v); }},
    {"keep_alive_timeout_secs", [](Server& s, const Value& v) { s.http.keep_alive_timeout = to_duration(v); }},
    {"write_timeout_secs", [](Server& s, const Value& v) { s.http.write_timeout = to_duration(v); }},
    {"max_http_connections", [](Server& s, const Value& v) { s.http.max_http_connections = to_u64(v); }},
    {"max_http_header_bytes", [](Server& s, const Value& v) { s.http.max_http_header_bytes = to_u64(v); }},
    {"ring_max_bytes", [](Server& s, const Value& v) { s.ring_max_bytes = to_u64(v); }},
    {"subscriber_write_timeout_secs", [](Server& s, const Value& v) { s.subscriber_write_timeout = to_duration(v); }},
};
constexpr Table<Server> kServer{"server", kServerKeys};

constexpr Key<Logging> kLoggingKeys[] = {
    {"level", [](Logging& l, const Value& v) { l.level = to_string(v); }},
    {"format", [](Logging& l, const Value& v) { l.format = to_string(v); }},
};
constexpr Table<Logging> kLogging{"logging", kLoggingKeys};

void set_redis_url(Extensions& x, const Value& v) {
  x.redis_url = to_string(v);
  // Neither the text nor a part of it is repeated: it may hold a password
  // (one mistaken for a port, say).
  if (auto url = redis::parse_url(x.redis_url); !url) {
    std::string reason = url.error().message();
    if (const auto quote = reason.find(" '"); quote != std::string::npos) reason.erase(quote);
    invalid(v, reason, "a Redis URL");
  }
}

void set_redis_stream(Extensions& x, const Value& v) {
  x.redis_stream = to_string(v);
  if (x.redis_stream.empty()) invalid(v, describe(v.node), "a stream name");
}

void set_redis_read_gather(Extensions& x, const Value& v) {
  const std::uint64_t ms = to_u64(v);
  if (ms > 1000) invalid(v, describe(v.node), "at most 1000");
  x.redis_read_gather = std::chrono::milliseconds(ms);
}

// The stream is read with both or not at all.
void check_extensions(const Extensions& x, const toml::node& where) {
  if (x.redis_url.empty() == x.redis_stream.empty()) return;
  const bool have_url = !x.redis_url.empty();
  throw MappingFault{fmt::format("missing field `{}` in table `extensions`{}, needed with `{}`",
                                 have_url ? "redis_stream" : "redis_url", starting(where),
                                 have_url ? "redis_url" : "redis_stream")};
}

constexpr Key<Extensions> kExtensionsKeys[] = {
    {"history", [](Extensions& x, const Value& v) { x.history = to_bool(v); }},
    {"history_path", [](Extensions& x, const Value& v) { x.history_path = to_string(v); }},
    {"history_retention_hours", [](Extensions& x, const Value& v) { x.history_retention = to_hours(v); }},
    {"history_max_bytes", [](Extensions& x, const Value& v) { x.history_max_bytes = to_u64(v); }},
    {"history_min_free_bytes", [](Extensions& x, const Value& v) { x.history_min_free_bytes = to_u64(v); }},
    {"max_replays", [](Extensions& x, const Value& v) { x.max_replays = to_u64(v); }},
    {"live_options", [](Extensions& x, const Value& v) { x.live_options = to_bool(v); }},
    {"hello_timeout_secs", [](Extensions& x, const Value& v) { x.hello_timeout = to_duration(v); }},
    {"redis_url", set_redis_url},
    {"redis_stream", set_redis_stream},
    {"redis_read_gather_ms", set_redis_read_gather},
};
constexpr Table<Extensions> kExtensions{"extensions", kExtensionsKeys, check_extensions};

constexpr Key<Config> kDocumentKeys[] = {
    {"server", [](Config& c, const Value& v) { c.server = map_table(kServer, v); }, kRequired},
    {"logging", [](Config& c, const Value& v) { c.logging = map_table(kLogging, v); }},
    {"extensions", [](Config& c, const Value& v) { c.extensions = map_table(kExtensions, v); }},
};
constexpr Table<Config> kDocument{"", kDocumentKeys};

template <class T>
util::KnownTable known(const Table<T>& table) {
  util::KnownTable known{table.path, {}};
  for (const Key<T>& k : table.keys) known.keys.push_back(k.name);
  return known;
}

// The keys each table knows, for the suggestions made for unknown ones.
const std::vector<util::KnownTable>& known_tables() {
  static const std::vector<util::KnownTable> tables = {known(kDocument), known(kServer), known(kMetrics),
                                                        known(kLogging), known(kExtensions)};
  return tables;
}

void note_unknown(std::vector<UnknownKey>& unknown, std::string_view table, std::string_view key,
                  const toml::source_region& where) {
  unknown.push_back(util::unknown_key(known_tables(), table, key, where.begin.line, where.begin.column));
}

Config map_document(const toml::table& doc) {
  Config c;
  walk(kDocument, doc, doc, c, c.unknown);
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

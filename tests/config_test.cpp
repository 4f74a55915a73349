// Configuration loading, the command line and the start-up error report.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/config/cli.h"
#include "server/config/config.h"
#include "core/status.h"

namespace {

using brinewick::format_error_report;
using brinewick::Status;
using brinewick::config::Config;
using brinewick::config::load_config;
using brinewick::config::parse_command_line;
using brinewick::config::parse_config;

constexpr const char* kMinimal =
    "[server]\n"
    "ipc_socket_path = \"/run/translator.sock\"\n"
    "ws_bind = \"0.0.0.0:8080\"\n";

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  // The directory is created on construction, so a `TempDir` in scope has a real, uniquely named
  // path. Failure throws, which ends the test before it can write anywhere else.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brinewick-config-XXXXXX").string();
    // `mkdtemp` replaces the trailing X characters in place, so it needs the string's own writable
    // buffer, and `tmpl` holds the final name only after this call.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The `error_code` overload reports a failed removal through `ec` instead of throwing, because
    // an exception leaving a destructor would terminate the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Returns the full path as a string, ready to hand to `load_config`. A name used twice in one
  // directory overwrites the earlier file.
  std::string write(const std::string& name, const std::string& content) const {
    std::string p = (path_ / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // caller can read the file at once. Binary mode keeps the bytes exactly as given, which the
    // invalid UTF-8 case needs.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The single cause of a failed load, checking the outer message on the way.
std::string cause_of(const std::string& toml) {
  auto r = parse_config(toml, "brinewick.toml");
  EXPECT_FALSE(r.ok()) << toml;
  if (r.ok()) return {};
  EXPECT_EQ(r.error().message(), "load config from brinewick.toml");
  EXPECT_EQ(r.error().causes().size(), 1u);
  // The size check above does not stop the function, so the empty list has to be handled before
  // `front()`, which is undefined on an empty vector.
  return r.error().causes().empty() ? std::string() : r.error().causes().front();
}

// ---------------------------------------------------------------------------
// Mapping

TEST(ConfigLoad, MinimalFileTakesEveryDefault) {
  // Neither `[server.metrics]`, `[logging]` nor `[extensions]` appears in the input, so this also
  // shows that leaving out a whole table gives the same kind of defaults as leaving out a key.
  auto r = parse_config(kMinimal, "brinewick.toml");
  // ASSERT rather than EXPECT, since the reads of `value()` below make sense only for a successful
  // result. The full report is printed so a failure shows its cause.
  ASSERT_TRUE(r.ok()) << format_error_report(r.error());
  const Config& c = r.value();
  EXPECT_EQ(c.server.ipc_socket_path, "/run/translator.sock");
  EXPECT_EQ(c.server.ws_bind, "0.0.0.0:8080");
  EXPECT_EQ(c.server.max_subscribers, 100u);
  EXPECT_EQ(c.server.per_subscriber_buffer, 4096u);
  EXPECT_EQ(c.server.metrics.bind, "127.0.0.1:9002");
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.format, "pretty");
  EXPECT_EQ(c.server.http.request_header_timeout, std::chrono::seconds(15));
  EXPECT_EQ(c.server.http.keep_alive_timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.server.http.write_timeout, std::chrono::seconds(15));
  EXPECT_EQ(c.server.http.max_http_connections, 512u);
  // Byte limits are written as shifts: 64u << 20 is 67108864 bytes, or 64 MiB. The ring default
  // below is 256 MiB and the history free-space default, 1u << 30, is 1 GiB.
  EXPECT_EQ(c.server.http.max_http_header_bytes, 64u << 20);
  EXPECT_TRUE(c.server.metrics.on_ws_listener);
  EXPECT_EQ(c.server.metrics.max_collection_series, 1000u);
  EXPECT_FALSE(c.server.metrics.subscribers);
  EXPECT_EQ(c.server.ring_max_bytes, 256u << 20);
  EXPECT_EQ(c.server.subscriber_write_timeout, std::chrono::seconds(60));
  EXPECT_FALSE(c.extensions.history);
  EXPECT_EQ(c.extensions.history_min_free_bytes, 1u << 30);
  EXPECT_EQ(c.extensions.max_replays, 32u);
  EXPECT_FALSE(c.extensions.live_options);
  EXPECT_EQ(c.extensions.hello_timeout, std::chrono::seconds(30));
}

// Values differ from the defaults so that a key that was silently dropped would show up. Zero is
// accepted for `history_min_free_bytes`, while the retention time further down rejects it.
TEST(ConfigLoad, ExtensionsTable) {
  auto r = parse_config(std::string(kMinimal) +
                            "[extensions]\nhistory = true\nhistory_path = \"/var/lib/brinewick/history\"\n"
                            "history_retention_hours = 1.5\nhistory_max_bytes = 1000000\nlive_options = true\n"
                            "history_min_free_bytes = 0\nmax_replays = 2\nhello_timeout_secs = 0.5\n",
                        "brinewick.toml");
  ASSERT_TRUE(r.ok()) << format_error_report(r.error());
  const auto& x = r.value().extensions;
  EXPECT_TRUE(x.history);
  EXPECT_EQ(x.history_path, "/var/lib/brinewick/history");
  // The fraction has to survive the conversion: 1.5 hours is 90 minutes, and 0.5 seconds below is
  // 500 ms. Chrono compares durations of different units exactly, so each expectation can use the
  // handiest unit.
  EXPECT_EQ(x.history_retention, std::chrono::minutes(90));
  EXPECT_EQ(x.history_max_bytes, 1000000u);
  EXPECT_TRUE(x.live_options);
  EXPECT_EQ(x.history_min_free_bytes, 0u);
  EXPECT_EQ(x.max_replays, 2u);
  EXPECT_EQ(x.hello_timeout, std::chrono::milliseconds(500));

  const std::pair<std::string, std::string> failures[] = {
      {"live_options = 1", "invalid type: integer `1`, expected a boolean for key `extensions.live_options` at line "
                           "5 column 16"},
      {"history_retention_hours = 0", "invalid value: integer `0`, expected a number of hours from 0.001 to 87600 "
                                      "for key `extensions.history_retention_hours` at line 5 column 27"},
  };
  for (const auto& [line, cause] : failures) {
    EXPECT_EQ(cause_of(std::string(kMinimal) + "[extensions]\n" + line + "\n"), cause) << line;
  }
}

// The stream is read with both keys or not at all; a URL that does not
// parse is refused without a word of it, as it may hold a password.
TEST(ConfigLoad, RedisKeysComeTogether) {
  const std::string head = std::string(kMinimal) + "[extensions]\nhistory = true\n";
  auto r = parse_config(
      head + "redis_url = \"redis://:pw@10.0.0.5:6380/2\"\nredis_stream = \"events\"\nredis_read_gather_ms = 5\n",
      "brinewick.toml");
  ASSERT_TRUE(r.ok()) << format_error_report(r.error());
  EXPECT_EQ(r.value().extensions.redis_url, "redis://:pw@10.0.0.5:6380/2");
  EXPECT_EQ(r.value().extensions.redis_stream, "events");
  EXPECT_EQ(r.value().extensions.redis_read_gather, std::chrono::milliseconds(5));
  // An empty list shows that the Redis keys are recognised, not merely skipped as unknown ones.
  EXPECT_TRUE(r.value().unknown.empty());
  EXPECT_TRUE(parse_config(kMinimal, "brinewick.toml").value().extensions.redis_url.empty());

  const std::pair<std::string, std::string> failures[] = {
      {"redis_url = \"redis://127.0.0.1\"",
       "missing field `redis_stream` in table `extensions` starting at line 4 column 1, needed with `redis_url`"},
      {"redis_stream = \"events\"",
       "missing field `redis_url` in table `extensions` starting at line 4 column 1, needed with `redis_stream`"},
      {"redis_url = \"http://secret@h\"\nredis_stream = \"e\"",
       "invalid value: a Redis URL starts with redis:// or unix://, expected a Redis URL for key "
       "`extensions.redis_url` at line 6 column 13"},
      {"redis_url = \"redis://user:secret\"\nredis_stream = \"e\"",
       "invalid value: bad port, expected a Redis URL for key `extensions.redis_url` at line 6 column 13"},
      {"redis_url = \"redis://h\"\nredis_stream = \"\"",
       "invalid value: string \"\", expected a stream name for key `extensions.redis_stream` at line 7 column 16"},
      {"redis_url = 6379\nredis_stream = \"e\"",
       "invalid type: integer `6379`, expected a string for key `extensions.redis_url` at line 6 column 13"},
      {"redis_url = \"redis://h\"\nredis_stream = \"e\"\nredis_read_gather_ms = 1001",
       "invalid value: integer `1001`, expected at most 1000 for key `extensions.redis_read_gather_ms` at line 8 "
       "column 24"},
  };
  for (const auto& [lines, cause] : failures) {
    const std::string got = cause_of(head + lines + "\n");
    EXPECT_EQ(got, cause) << lines;
    // The word `secret` is planted in two of the URLs. This check keeps guarding against a leak
    // even if someone later changes the expected messages above.
    EXPECT_EQ(got.find("secret"), std::string::npos) << got;
  }
}

// These keys sit directly under `[server]` in the file although they are stored in the nested
// `http` member, so there is no `[server.http]` table to write.
TEST(ConfigLoad, HttpLimitsTakeSecondsAsIntegersOrFractions) {
  auto r = parse_config(std::string(kMinimal) +
                            "request_header_timeout_secs = 2\nkeep_alive_timeout_secs = 0.25\n"
                            "write_timeout_secs = 1.5\nmax_http_connections = 0\nmax_http_header_bytes = 4096\n",
                        "brinewick.toml");
  ASSERT_TRUE(r.ok()) << format_error_report(r.error());
  const auto& h = r.value().server.http;
  EXPECT_EQ(h.request_header_timeout, std::chrono::seconds(2));
  EXPECT_EQ(h.keep_alive_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(h.write_timeout, std::chrono::milliseconds(1500));
  // Zero is a valid count here and is passed through unchanged, unlike the time limits, which must
  // be at least 0.001 seconds.
  EXPECT_EQ(h.max_http_connections, 0u);
  EXPECT_EQ(h.max_http_header_bytes, 4096u);
}

// Switches are set opposite to their defaults and several counts to zero, so a default left in
// place by mistake would be noticed. The logging table comes first to show that the order of
// tables is free.
TEST(ConfigLoad, EveryKeySet) {
  auto r = parse_config(
      "[logging]\n"
      "level = \"warn,brinewick_server::ws_server=debug\"\n"
      "format = \"JSON\"\n"
      "[server]\n"
      "ipc_socket_path = \"relative/t.sock\"\n"
      "ws_bind = \"[::1]:7000\"\n"
      "max_subscribers = 0\n"
      "per_subscriber_buffer = 9223372036854775807\n"
      "ring_max_bytes = 0\n"
      "subscriber_write_timeout_secs = 2.5\n"
      "[server.metrics]\n"
      "bind = \"10.0.0.1:9100\"\n"
      "on_ws_listener = false\n"
      "max_collection_series = 0\n"
      "subscribers = true\n",
      "brinewick.toml");
  ASSERT_TRUE(r.ok()) << format_error_report(r.error());
  const Config& c = r.value();
  EXPECT_EQ(c.server.ipc_socket_path, "relative/t.sock");
  EXPECT_EQ(c.server.ws_bind, "[::1]:7000");
  EXPECT_EQ(c.server.max_subscribers, 0u);
  // This is 2^63 - 1, the largest value of a signed 64-bit integer, as TOML integers commonly are.
  // The field is unsigned, but the file can reach just this far.
  EXPECT_EQ(c.server.per_subscriber_buffer, 9223372036854775807u);
  EXPECT_EQ(c.server.metrics.bind, "10.0.0.1:9100");
  EXPECT_FALSE(c.server.metrics.on_ws_listener);
  EXPECT_EQ(c.server.metrics.max_collection_series, 0u);
  EXPECT_TRUE(c.server.metrics.subscribers);
  EXPECT_EQ(c.server.ring_max_bytes, 0u);
  EXPECT_EQ(c.server.subscriber_write_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(c.logging.level, "warn,brinewick_server::ws_server=debug");
  EXPECT_EQ(c.logging.format, "JSON");  // kept as written; only the logger interprets it
}

// Different spellings of valid input must reach the same fields. The metrics address is the probe:
// rows that set it expect `m`, and the others expect the default.
TEST(ConfigLoad, AcceptedVariations) {
  struct Case {
    const char* name;
    std::string toml;
    std::string metrics_bind;
  };
  // Inline tables and dotted keys are other TOML forms of the same structure, so they must map
  // like ordinary headers. Empty strings also load successfully at this stage.
  const std::vector<Case> cases = {
      {"empty metrics table", std::string(kMinimal) + "[server.metrics]\n", "127.0.0.1:9002"},
      {"unknown keys and tables, any value type",
       std::string(kMinimal) + "max_subscriber = \"typo\"\nnested = { a = [1, 2] }\n[server.metrics]\nport = 1\n"
                               "[extra]\nx = 1979-05-27T07:32:00Z\n[logging]\ncolour = true\n",
       "127.0.0.1:9002"},
      {"inline tables", "server = { ipc_socket_path = \"p\", ws_bind = \"w\", metrics = { bind = \"m\" } }\n", "m"},
      {"dotted keys", "server.ipc_socket_path = \"p\"\nserver.ws_bind = \"w\"\nserver.metrics.bind = \"m\"\n", "m"},
      {"empty strings are not checked here", "[server]\nipc_socket_path = \"\"\nws_bind = \"\"\n", "127.0.0.1:9002"},
  };
  for (const auto& c : cases) {
    auto r = parse_config(c.toml, "brinewick.toml");
    // ASSERT ends the whole test at the first row that fails to load, so later rows are not tried;
    // the row's name is in the message.
    ASSERT_TRUE(r.ok()) << c.name << ": " << format_error_report(r.error());
    EXPECT_EQ(r.value().server.metrics.bind, c.metrics_bind) << c.name;
  }
}

// Unknown keys are ignored, but each is named, with a known key it may have
// been meant to be.
TEST(ConfigLoad, UnknownKeysAreNamedWithANearMiss) {
  auto r = parse_config(std::string(kMinimal) +
                            "max_subscriber = 1\n"
                            "colour = true\n"
                            "[server.metric]\nbind = \"127.0.0.1:1\"\n"
                            "[server.metrics]\nbnid = \"x\"\n"
                            "[logging]\nws_bind = \"x\"\nlevle = \"debug\"\n"
                            "[extra]\nx = 1\n",
                        "brinewick.toml");
  ASSERT_TRUE(r.ok()) << format_error_report(r.error());
  struct Expected {
    std::string key, position, suggestion;
  };
  // Entries follow document order. An unknown table is listed once, at its name inside the
  // brackets, and its contents are not: `[server.metric]` gives column 9 and no entry for the
  // `bind` under it. Suggestions cover a small misspelling, such as `levle`, and a correct key in
  // the wrong table, such as `ws_bind` under logging. With no near match the suggestion is empty.
  const std::vector<Expected> expected = {
      {"server.max_subscriber", "line 4 column 1", "server.max_subscribers"},
      {"server.colour", "line 5 column 1", ""},
      {"server.metric", "line 6 column 9", "server.metrics"},
      {"server.metrics.bnid", "line 9 column 1", "server.metrics.bind"},
      {"logging.ws_bind", "line 11 column 1", "server.ws_bind"},
      {"logging.levle", "line 12 column 1", "logging.level"},
      {"extra", "line 13 column 2", ""},
  };
  const auto& got = r.value().unknown;
  // The sizes must agree before the loop, because it indexes `got` up to the length of `expected`.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].key, expected[i].key);
    EXPECT_EQ(got[i].position, expected[i].position) << got[i].key;
    EXPECT_EQ(got[i].suggestion, expected[i].suggestion) << got[i].key;
  }
  // The near miss is only reported, never applied: `max_subscriber = 1` leaves the real setting at
  // its default of 100.
  EXPECT_EQ(r.value().server.max_subscribers, 100u) << "still ignored";
  EXPECT_TRUE(parse_config(kMinimal, "brinewick.toml").value().unknown.empty());
}

TEST(ConfigLoad, MappingFailuresNameTheKeyAndPosition) {
  struct Case {
    const char* name;
    std::string toml;
    std::string cause;
  };
  const std::string head = "[server]\nipc_socket_path = \"p\"\nws_bind = \"w\"\n";
  // The wording follows one rule: a wrong kind of value is an invalid type, and a right kind
  // outside its range is an invalid value. So 1.5 for a whole number is a type error, while -1.5
  // seconds is a value error, as fractions are allowed there. Positions point at the value, or at
  // the table header when a field is missing. A missing `server` table has no position at all.
  const std::vector<Case> cases = {
      {"empty file", "", "missing field `server`"},
      {"only another table", "[logging]\nlevel = \"debug\"\n", "missing field `server`"},
      {"no ws_bind", "[server]\nipc_socket_path = \"p\"\n",
       "missing field `ws_bind` in table `server` starting at line 1 column 1"},
      {"no ipc_socket_path", "\n[server]\nws_bind = \"w\"\n",
       "missing field `ipc_socket_path` in table `server` starting at line 2 column 1"},
      {"string with digits for an integer", head + "max_subscribers = \"5\"\n",
       "invalid type: string \"5\", expected u64 for key `server.max_subscribers` at line 4 column 19"},
      {"negative integer", head + "max_subscribers = -1\n",
       "invalid value: integer `-1`, expected u64 for key `server.max_subscribers` at line 4 column 19"},
      {"negative buffer", head + "per_subscriber_buffer = -4096\n",
       "invalid value: integer `-4096`, expected u64 for key `server.per_subscriber_buffer` at line 4 column 25"},
      {"float for an integer", head + "per_subscriber_buffer = 1.5\n",
       "invalid type: floating point `1.5`, expected u64 for key `server.per_subscriber_buffer` at line 4 column 25"},
      {"integer for a string", "[server]\nipc_socket_path = 5\nws_bind = \"w\"\n",
       "invalid type: integer `5`, expected a string for key `server.ipc_socket_path` at line 2 column 19"},
      {"scalar for the server table", "server = 5\n",
       "invalid type: integer `5`, expected a table for key `server` at line 1 column 10"},
      {"array of tables for server", "[[server]]\nipc_socket_path = \"p\"\nws_bind = \"w\"\n",
       "invalid type: array, expected a table for key `server` at line 1 column 1"},
      {"scalar for metrics", head + "metrics = \"127.0.0.1:1\"\n",
       "invalid type: string \"127.0.0.1:1\", expected a table for key `server.metrics` at line 4 column 11"},
      {"wrong type for metrics bind", head + "[server.metrics]\nbind = 9002\n",
       "invalid type: integer `9002`, expected a string for key `server.metrics.bind` at line 5 column 8"},
      {"wrong type for logging", "logging = \"debug\"\n" + head,
       "invalid type: string \"debug\", expected a table for key `logging` at line 1 column 11"},
      {"wrong type for level", head + "[logging]\nlevel = [\"info\"]\n",
       "invalid type: array, expected a string for key `logging.level` at line 5 column 9"},
      {"boolean for format", head + "[logging]\nformat = true\n",
       "invalid type: boolean `true`, expected a string for key `logging.format` at line 5 column 10"},
      {"no time limit", head + "request_header_timeout_secs = 0\n",
       "invalid value: integer `0`, expected a number of seconds from 0.001 to 31536000 for key "
       "`server.request_header_timeout_secs` at line 4 column 31"},
      {"negative time limit", head + "write_timeout_secs = -1.5\n",
       "invalid value: floating point `-1.5`, expected a number of seconds from 0.001 to 31536000 for key "
       "`server.write_timeout_secs` at line 4 column 22"},
      {"text for a switch", head + "[server.metrics]\non_ws_listener = \"no\"\n",
       "invalid type: string \"no\", expected a boolean for key `server.metrics.on_ws_listener` at line 5 column 18"},
      {"number for the subscriber list", head + "[server.metrics]\nsubscribers = 1\n",
       "invalid type: integer `1`, expected a boolean for key `server.metrics.subscribers` at line 5 column 15"},
      {"text for a time limit", head + "keep_alive_timeout_secs = \"30s\"\n",
       "invalid type: string \"30s\", expected a number of seconds for key `server.keep_alive_timeout_secs` at line 4 "
       "column 27"},
      // Keys are converted in document order, before required keys are checked.
      {"type error before missing key", "[server]\nmax_subscribers = \"x\"\n",
       "invalid type: string \"x\", expected u64 for key `server.max_subscribers` at line 2 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(cause_of(c.toml), c.cause) << c.name;
}

// Errors from the TOML syntax stage share the outer message with mapping errors but have their own
// prefix. The parser's wording in between is not compared, so only the prefix and the position are
// fixed here.
TEST(ConfigLoad, SyntaxErrorsCarryTheirPosition) {
  struct Case {
    const char* name;
    std::string toml;
    std::string position;
  };
  const std::vector<Case> cases = {
      {"same key twice", "[server]\nipc_socket_path = \"a\"\nws_bind = \"w\"\nipc_socket_path = \"b\"\n", "line 4 "},
      {"same table twice", "[server]\nipc_socket_path = \"a\"\nws_bind = \"w\"\n\n[server]\n", "line 5 "},
      {"unterminated string", "[server]\nipc_socket_path = \"a\nws_bind = \"w\"\n", "line 2 "},
      {"integer out of range", "[server]\nmax_subscribers = 99999999999999999999\n", "line 2 "},
      {"bare value", "[server]\nws_bind = 0.0.0.0:1\n", "line 2 "},
  };
  for (const auto& c : cases) {
    std::string cause = cause_of(c.toml);
    // `rfind` with start position 0 can match only at the beginning, so a result of 0 means
    // "starts with". The same idiom is used in later tests.
    EXPECT_EQ(cause.rfind("TOML parse error: ", 0), 0u) << c.name << ": " << cause;
    EXPECT_NE(cause.find(" at " + c.position + "column "), std::string::npos) << c.name << ": " << cause;
  }
}

// Covers what `load_config` adds to parsing: reading the file, checking its encoding and putting
// the path in the message. A relative path must appear as it was given, not made absolute.
TEST(ConfigLoad, ReadsFilesAndKeepsThePathAsGiven) {
  TempDir dir;
  std::string path = dir.write("ok.toml", kMinimal);
  auto ok = load_config(path);
  ASSERT_TRUE(ok.ok()) << format_error_report(ok.error());
  EXPECT_EQ(ok.value().server.ws_bind, "0.0.0.0:8080");

  struct Case {
    const char* name;
    std::string path;
    std::string cause_prefix;
  };
  // The byte 0xE9 opens a multi-byte sequence in UTF-8, but a newline follows, so it is invalid
  // even inside a comment. `kMinimal` is 75 bytes and `# caf` adds 5, which puts the bad byte at
  // offset 80, counted from zero.
  std::string bad_utf8 = dir.write("latin1.toml", std::string(kMinimal) + "# caf\xe9\n");
  std::string bad_map = dir.write("bad.toml", "[server]\nws_bind = \"w\"\n");
  // The numbers are Linux errno values: 2 is ENOENT and 21 is EISDIR. Causes are compared as
  // prefixes, which lets the mapping row leave out the table and position that follow the field
  // name.
  const std::vector<Case> cases = {
      {"missing file, relative path", "does/not/exist.toml", "No such file or directory (os error 2)"},
      {"missing file, absolute path", (dir.path() / "none.toml").string(), "No such file or directory (os error 2)"},
      {"a directory", dir.path().string(), "Is a directory (os error 21)"},
      {"not UTF-8", bad_utf8, "file is not valid UTF-8: invalid byte sequence at offset 80"},
      {"mapping error", bad_map, "missing field `ipc_socket_path`"},
  };
  for (const auto& c : cases) {
    auto r = load_config(c.path);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), "load config from " + c.path) << c.name;
    // Must hold before `causes()[0]` is read below.
    ASSERT_EQ(r.error().causes().size(), 1u) << c.name;
    EXPECT_EQ(r.error().causes()[0].rfind(c.cause_prefix, 0), 0u) << c.name << ": " << r.error().causes()[0];
  }
}

// ---------------------------------------------------------------------------
// Error report

TEST(ErrorReport, Layouts) {
  struct Case {
    const char* name;
    Status error;
    std::string report;
  };
  // A single cause is indented by four spaces without a number. With several, each gets a number
  // counted from 0, and further lines of a cause are indented by seven spaces to line up with its
  // first line.
  const std::vector<Case> cases = {
      {"no cause", Status::unavailable("address in use"), "Error: address in use\n"},
      {"one cause", Status::unavailable("load config from a.toml", {"No such file or directory (os error 2)"}),
       "Error: load config from a.toml\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {"one multi-line cause", Status::invalid_input("load config from a.toml", {"first line\nsecond line"}),
       "Error: load config from a.toml\n\nCaused by:\n    first line\n    second line\n"},
      {"several causes", Status::internal("outer", {"middle", "inner\nmore of inner", "root"}),
       "Error: outer\n\nCaused by:\n"
       "    0: middle\n"
       "    1: inner\n"
       "       more of inner\n"
       "    2: root\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_error_report(c.error), c.report) << c.name;
}

TEST(ErrorReport, ManyCausesKeepTheNumberColumn) {
  // Eleven causes are numbered 0 to 10, the smallest count that reaches two digits. The number is
  // right-aligned in five columns, so 9 has four spaces before it and 10 has three, and the texts
  // stay aligned.
  std::vector<std::string> causes(11, "c");
  std::string report = format_error_report(Status::internal("e", causes));
  EXPECT_NE(report.find("\n    9: c\n   10: c\n"), std::string::npos) << report;
}

TEST(ErrorReport, ContextMovesTheMessageIntoTheCauses) {
  // The old message goes in front of the causes it already had, so the list runs from the
  // outermost cause to the root.
  Status e = Status::invalid_input("root", {"deeper"}).context("load config from x");
  EXPECT_EQ(e.message(), "load config from x");
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"root", "deeper"}));
}

// ---------------------------------------------------------------------------
// Command line

class CommandLine : public ::testing::Test {
 protected:
  // The variable belongs to the whole process. Clearing it before each test shields the test from
  // the caller's shell, and clearing it afterwards keeps a value set in one test from reaching the
  // next.
  void SetUp() override { ::unsetenv("BRINEWICK_CONFIG"); }
  void TearDown() override { ::unsetenv("BRINEWICK_CONFIG"); }

  // The parser's decision together with everything it wrote, so a test can check that the right
  // stream was used and the other stayed empty.
  struct Run {
    brinewick::config::CliOutcome outcome;
    std::string out;
    std::string err;
  };
  // Builds a C-style argument vector from strings. `args` is taken by value because the pointers
  // refer into its strings, which must be writable and stay alive until parsing is done.
  static Run run(std::vector<std::string> args) {
    // The program name takes the place of `argv[0]`. It must be inserted before any pointers are
    // collected, since inserting moves the strings and would leave earlier pointers dangling.
    args.insert(args.begin(), "brinewick-server");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The closing null follows the `argv` convention and is not counted: the count passed on is
    // `args.size()`.
    argv.push_back(nullptr);
    std::ostringstream out, err;
    // The texts start empty and are filled in afterwards, because the streams have their content
    // only once the parser has returned.
    Run r{parse_command_line(static_cast<int>(args.size()), argv.data(), out, err), {}, {}};
    r.out = out.str();
    r.err = err.str();
    return r;
  }
};

TEST_F(CommandLine, ConfigPathSources) {
  struct Case {
    const char* name;
    const char* env;  // null: unset
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"option only", nullptr, {"--config", "a.toml"}, "a.toml"},
      {"option with equals sign", nullptr, {"--config=a.toml"}, "a.toml"},
      {"environment only", "env.toml", {}, "env.toml"},
      {"option wins over environment", "env.toml", {"--config", "cli.toml"}, "cli.toml"},
  };
  for (const auto& c : cases) {
    // `SetUp` runs once per test, not once per row, so each row must set or clear the variable
    // itself or it would inherit the value from the row before.
    if (c.env != nullptr) {
      ::setenv("BRINEWICK_CONFIG", c.env, 1);
    } else {
      ::unsetenv("BRINEWICK_CONFIG");
    }
    Run r = run(c.args);
    // A false `exit` means start-up should go on with the parsed arguments. In that case nothing
    // may be printed to either stream.
    EXPECT_FALSE(r.outcome.exit) << c.name;
    EXPECT_EQ(r.outcome.args.config, c.expected) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST_F(CommandLine, RejectedCommandLinesExitWithStatus2) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string problem;  // part of the usage error
  };
  // The fixture has cleared the environment variable, so the row with no arguments really has no
  // source for the path. The rows with a valid `--config` show that one surplus argument is enough
  // for refusal.
  const std::vector<Case> cases = {
      {"no path anywhere", {}, "--config"},
      {"unknown option", {"--config", "a.toml", "--verbose"}, "--verbose"},
      {"positional word", {"--config", "a.toml", "extra"}, "extra"},
      {"option without value", {"--config"}, "--config"},
      {"short form of config", {"-c", "a.toml"}, "-c"},
  };
  for (const auto& c : cases) {
    Run r = run(c.args);
    EXPECT_TRUE(r.outcome.exit) << c.name;
    // Usage errors go to the error stream with status 2, leaving standard output empty for scripts
    // that capture it.
    EXPECT_EQ(r.outcome.exit_status, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.problem), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("Usage: brinewick-server [OPTIONS] --config <CONFIG>\n"), std::string::npos)
        << c.name << ": " << r.err;
  }
}

TEST_F(CommandLine, EmptyEnvironmentValueCountsAsAbsent) {
  ::setenv("BRINEWICK_CONFIG", "", 1);
  // The variable exists here but holds nothing. With no option either, the path counts as missing
  // and the outcome is the usual usage error, not an attempt to load an empty path.
  Run r = run({});
  EXPECT_TRUE(r.outcome.exit);
  EXPECT_EQ(r.outcome.exit_status, 2);
}

// The flags are given without `--config`, so they must take effect before the required path is
// enforced. They end the run with status 0, since the user asked for this output.
TEST_F(CommandLine, VersionAndHelpGoToStandardOutput) {
  for (const char* flag : {"-V", "--version"}) {
    Run r = run({flag});
    EXPECT_TRUE(r.outcome.exit) << flag;
    EXPECT_EQ(r.outcome.exit_status, 0) << flag;
    // The whole output is compared, including the final newline, so a change of version number has
    // to be made here as well.
    EXPECT_EQ(r.out, "brinewick-server 0.1.0\n") << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
  for (const char* flag : {"-h", "--help"}) {
    Run r = run({flag});
    EXPECT_TRUE(r.outcome.exit) << flag;
    EXPECT_EQ(r.outcome.exit_status, 0) << flag;
    EXPECT_EQ(r.err, "") << flag;
    // Help is checked by its first line and a few fragments, which leaves the rest of the text
    // free to change. The fragments include the environment variable's name, as users learn of it
    // here.
    EXPECT_EQ(r.out.rfind("brinewick server\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Usage: brinewick-server [OPTIONS] --config <CONFIG>\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--config <CONFIG> (Env:BRINEWICK_CONFIG)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-V,--version"), std::string::npos) << r.out;
  }
}

}  // namespace

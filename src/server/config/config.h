// The configuration record and its loader.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/util/did_you_mean.h"
#include "core/status.h"

namespace brinewick::config {

struct Metrics {
  std::string bind = "127.0.0.1:9002";
  // Whether the public WebSocket listener answers /metrics as well.
  bool on_ws_listener = true;
  // Distinct collections that get relay series of their own, beyond the
  // pre-created ones; later ones are counted under one overflow label.
  // Anyone can create records of any collection, so this bounds the page.
  std::uint64_t max_collection_series = 1000;
  // GET /subscribers on this listener: every subscriber connection, who it
  // is, what it asked for, how far behind it is.
  bool subscribers = false;
};

// Limits on connections before they upgrade (or while they only ask for
// /health and /metrics), on both listeners. Sized so that any number of
// unfinished requests costs a bounded amount of memory and no descriptor is
// held for long by a client that sends nothing.
struct HttpLimits {
  // A complete request (line, headers and any body) must arrive within this
  // from the accept, or from its first byte on a kept-alive connection.
  std::chrono::milliseconds request_header_timeout{15000};
  // A kept-alive connection must start its next request within this.
  std::chrono::milliseconds keep_alive_timeout{30000};
  // Every answer, the 101 of an upgrade included, must be taken within this.
  std::chrono::milliseconds write_timeout{15000};
  // Connections in their HTTP phase at once, process-wide.
  std::uint64_t max_http_connections = 512;
  // Request bytes those connections may buffer together: room for every
  // default subscriber reconnecting at once with a 10,000-DID query.
  std::uint64_t max_http_header_bytes = 64ull << 20;
};

struct Server {
  std::string ipc_socket_path;
  std::string ws_bind;
  Metrics metrics;
  std::uint64_t max_subscribers = 100;
  std::uint64_t per_subscriber_buffer = 4096;
  // What the ring's events may take in memory together; past it the oldest
  // are dropped as if lapped. 0: no cap.
  std::uint64_t ring_max_bytes = 256ull << 20;
  // A subscriber whose socket takes nothing for this long is closed.
  std::chrono::milliseconds subscriber_write_timeout{60000};
  HttpLimits http;
};

// Extensions a subscriber library may rely on, each off unless turned on
// here; with all of them off the server is exactly the plain fan-out.
struct Extensions {
  // Every published event is also kept on disk, and a subscriber asking
  // with ?cursor=<time_us> first gets what it missed.
  bool history = false;
  std::string history_path = "history";  // the store's directory
  std::chrono::seconds history_retention{24 * 3600};
  std::uint64_t history_max_bytes = 64ull << 30;  // 0: no size cap
  // Writing stops while the history's file system has less free space
  // than this, and resumes by itself once it has it again.
  std::uint64_t history_min_free_bytes = 1ull << 30;
  // Replays read at once; further ones wait for a turn.
  std::uint64_t max_replays = 32;
  // Options by message (options_update, requireHello), maxMessageSizeBytes,
  // and collection prefixes ("app.bsky.feed.*").
  bool live_options = false;
  // A requireHello subscriber must send its first options message within this.
  std::chrono::milliseconds hello_timeout{30000};
  // With both set, events are read from this Redis stream instead of the
  // translator's socket. The URL may hold a password: anything meant for a
  // log shows redis::Url::display() of it, never the text.
  std::string redis_url;
  std::string redis_stream;
  // How long the stream's reader lets entries gather between two reads of
  // the live stream (0: none). One millisecond keeps the hop's added latency
  // under 2 ms at p99 and cuts Redis's work for each reader by about 3x at
  // 2,000 events/s (docs/performance.md).
  std::chrono::milliseconds redis_read_gather{1};
};

struct Logging {
  std::string level = "info";
  std::string format = "pretty";
};

// A key or table the loader does not know. It is ignored like any other;
// start-up names it in a warning once logging is up, so that a typo does not
// pass unseen.
using UnknownKey = util::UnknownKey;

struct Config {
  Server server;
  Logging logging;
  Extensions extensions;
  std::vector<UnknownKey> unknown;  // in document order
};

// Reads and maps the TOML file at path. On failure the error's message is
// "load config from <path>" and its cause says what was wrong and where.
Result<Config> load_config(const std::string& path);

// Same mapping from text already in memory; `origin` stands for the path in
// the error's message ("load config from <origin>").
Result<Config> parse_config(std::string_view text, const std::string& origin);

}  // namespace brinewick::config

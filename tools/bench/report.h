// What one brinewick-bench run measured, and its two renderings: a block for
// people and one JSON object for scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brinewick::bench {

// The latency of some messages, ms.
struct Latency {
  std::uint64_t samples = 0;
  double p50 = 0, p99 = 0, p999 = 0, max = 0;
};

// With --population: the events sent in the window that the kind's filters
// accept, summed over its connections, and how many of them arrived by the
// end of the grace period after the window.
struct DueResult {
  std::uint64_t due = 0;
  std::uint64_t delivered = 0;
  std::size_t short_connections = 0;  // that got fewer than they were due

  std::uint64_t missing() const { return due - delivered; }
};

struct KindResult {
  std::string name;
  std::size_t connections = 0;  // reading ones
  std::uint64_t messages = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t fewest = 0;
  std::uint64_t most = 0;
  Latency latency;              // its text messages (compressed ones only with --verify)
  std::optional<DueResult> due;
};

// --fill: events sent into the server's history before the subscribers came.
struct FillResult {
  std::uint64_t asked = 0;
  std::uint64_t stored = 0;          // the history's written count grew by this much
  std::uint64_t step = 0;            // most events sent but not yet stored at any time
  double seconds = 0;                // from the first event sent to the last one stored
  std::uint64_t missed = 0;          // the history's missed count grew by this much
  std::optional<std::uint64_t> store_bytes;   // the server's gauge, refreshed only at its housekeeping
  std::optional<std::uint64_t> disk_bytes;    // the store's directory, when the bench knows it
  bool complete = false;
  std::string why;                   // when not complete

  double per_s() const { return seconds > 0 ? static_cast<double>(stored) / seconds : 0; }
};

// --replayers: each one's figures, and the spread over them.
struct ReplayerResult {
  std::uint64_t events = 0;
  std::uint64_t before_caught_up = 0;
  std::optional<double> catch_up_s;    // nothing: had not caught up at the end
  std::optional<double> rate;          // events/s before catching up, once caught up
  std::optional<std::int64_t> missing; // events from the cursor to its newest one that it lacked (< 0: extra)
  std::uint64_t out_of_order = 0;
  bool failed = false;
  std::string end;
};

struct Spread {
  double min = 0, median = 0, max = 0;
};

struct ReplayResult {
  std::int64_t cursor_us = 0;
  std::vector<ReplayerResult> each;
  std::size_t caught_up = 0;
  std::optional<Spread> catch_up_s;
  std::optional<Spread> rate;
  double rate_sum = 0;
  std::uint64_t events = 0;
  std::uint64_t missing = 0;        // summed over those whose count could be checked
  std::uint64_t extra = 0;
  std::size_t checked = 0;          // replayers whose count could be checked
  std::uint64_t out_of_order = 0;
  std::size_t failed = 0;
  std::size_t ended = 0;            // opened, then ended
  std::string first_end;
  double receiver_cpu_percent = 0;  // the bench thread that reads the replayers, until all caught up
  double window_cpu_percent = 0;    // the same thread over the whole window
};

// The server's history figures at the end of the run, from its metrics page.
struct HistoryResult {
  std::optional<std::uint64_t> written, missed, replayed, replaying, size_bytes, disk_bytes;
};

// The middle and the ends of some values (not empty).
Spread spread_of(std::vector<double> values);

// --socket-timestamps: the latency to the kernel's receive time, ms.
using SocketLatency = Latency;

struct Result {
  std::string label;
  std::string server_command;   // empty when attached to a running server
  long server_pid = 0;          // 0 when unknown
  int server_cpu = -1;          // the first of server_cpus
  std::string server_cpus;      // as given: "0", "0,2"
  int load_cpu = -1;

  std::size_t connections = 0;
  std::string population;       // --population, as given
  std::size_t source_addresses = 1;
  std::size_t stalled = 0;
  std::string collection;
  double rate_target = 0;       // 0: as fast as the server reads
  double warmup_s = 0;
  double duration_s = 0;        // measured window, actual

  std::uint64_t events_written = 0;  // in the window
  double ingested_per_s = 0;
  std::optional<double> seen_per_s;  // how fast the newest event the subscribers got advanced
  double mean_event_bytes = 0;

  std::uint64_t messages = 0;        // reading connections, in the window
  std::uint64_t payload_bytes = 0;
  std::uint64_t wire_bytes = 0;
  std::uint64_t fewest = 0;
  std::uint64_t most = 0;
  std::vector<KindResult> kinds;

  std::uint64_t latency_samples = 0;
  double p50_ms = 0, p99_ms = 0, p999_ms = 0, max_ms = 0;
  std::optional<SocketLatency> socket_latency;  // with --socket-timestamps

  std::uint64_t lost = 0;            // in the window
  std::uint64_t lost_total = 0;
  std::string first_loss;
  std::uint64_t gaps = 0;
  std::uint64_t missed = 0;
  std::size_t conns_with_gaps = 0;
  std::uint64_t unexpected = 0;
  std::uint64_t out_of_order = 0;
  std::uint64_t untracked = 0;
  // With --population: the kinds' due counts together, and the grace
  // period, s.
  std::optional<DueResult> due;
  double grace_s = 0;

  std::uint64_t verified = 0;
  std::uint64_t verify_failed = 0;
  std::string first_verify_failure;
  std::uint64_t protocol_errors = 0;

  std::optional<double> server_cpu_percent;
  std::optional<std::uint64_t> server_peak_rss;
  std::optional<std::uint64_t> server_rss;
  double bench_cpu_percent = 0;
  double receiver_cpu_percent = 0;
  double translator_cpu_percent = 0;
  std::uint64_t translator_reconnects = 0;
  std::uint64_t reads = 0;  // the subscribers' recv calls in the window

  std::optional<FillResult> fill;
  std::optional<ReplayResult> replay;
  std::optional<HistoryResult> history;

  std::vector<std::string> warnings;

  double messages_per_s() const { return duration_s > 0 ? static_cast<double>(messages) / duration_s : 0; }
  double mb_per_s() const { return duration_s > 0 ? static_cast<double>(payload_bytes) / duration_s / 1e6 : 0; }
};

std::string render_text(const Result& r);
std::string render_json(const Result& r);

}  // namespace brinewick::bench

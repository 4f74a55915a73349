// What one brinewick-bench run measured, and its two renderings: a block for
// people and one JSON object for scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brinewick::bench {

struct KindResult {
  std::string name;
  std::size_t connections = 0;  // reading ones
  std::uint64_t messages = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t fewest = 0;
  std::uint64_t most = 0;
};

struct Result {
  std::string label;
  std::string server_command;   // empty when attached to a running server
  long server_pid = 0;          // 0 when unknown
  int server_cpu = -1;
  int load_cpu = -1;

  std::size_t connections = 0;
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

  std::uint64_t lost = 0;            // in the window
  std::uint64_t lost_total = 0;
  std::string first_loss;
  std::uint64_t gaps = 0;
  std::uint64_t missed = 0;
  std::size_t conns_with_gaps = 0;
  std::uint64_t unexpected = 0;
  std::uint64_t out_of_order = 0;
  std::uint64_t untracked = 0;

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

  std::vector<std::string> warnings;

  double messages_per_s() const { return duration_s > 0 ? static_cast<double>(messages) / duration_s : 0; }
  double mb_per_s() const { return duration_s > 0 ? static_cast<double>(payload_bytes) / duration_s / 1e6 : 0; }
};

std::string render_text(const Result& r);
std::string render_json(const Result& r);

}  // namespace brinewick::bench

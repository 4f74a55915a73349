// brinewick-bench: measures a fan-out server end to end on this machine. It
// plays the translator on a Unix socket (synthetic events, time_us stamped at
// send), opens many WebSocket subscribers on GET /subscribe, waits until all
// are connected, warms up, measures for a set time, and reports throughput,
// latency, lag, and the CPU and memory the server used.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/dictionary.h"
#include "core/util/os_error.h"
#include "feed.h"
#include "host.h"
#include "report.h"
#include "subscribers.h"

namespace {

namespace bench = brinewick::bench;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

bool g_quiet = false;

template <class... Args>
void note(fmt::format_string<Args...> f, Args&&... args) {
  if (g_quiet) return;
  std::string line = "brinewick-bench: ";
  line += fmt::format(f, std::forward<Args>(args)...);
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

template <class... Args>
void complain(fmt::format_string<Args...> f, Args&&... args) {
  std::string line = "brinewick-bench: ";
  line += fmt::format(f, std::forward<Args>(args)...);
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

struct Options {
  std::string server;
  std::string server_cmd;
  std::string server_bin;
  std::size_t server_buffer = 4096;
  long server_pid = 0;
  std::string socket;
  std::uint16_t port = 0;
  int server_cpu = -1;
  int load_cpu = -1;
  std::size_t connections = 100;
  std::string mix;
  bool compress = false;
  std::string collection = "app.bsky.feed.like";
  std::size_t stall = 0;
  double rate = 0;
  std::uint64_t seed = 1;
  std::size_t pool = 65536;
  double warmup = 2;
  double duration = 5;
  bool verify = false;
  std::uint32_t verify_every = 100;
  double start_timeout = 30;
  double connect_timeout = 60;
  bool json = false;
  bool quiet = false;
  std::string label;
  int rcvbuf = 0;
};

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

std::string default_server_bin() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "brinewick-server";
  return (exe.parent_path().parent_path() / "src" / "server" / "brinewick-server").string();
}

// "3:1:0" -> text, compressed, filtered counts adding up to n.
bool split_mix(const Options& o, std::size_t& text, std::size_t& compressed, std::size_t& filtered, std::string& why) {
  const std::size_t n = o.connections;
  if (o.mix.empty()) {
    text = o.compress ? 0 : n;
    compressed = o.compress ? n : 0;
    filtered = 0;
    return true;
  }
  double part[3] = {0, 0, 0};
  std::size_t k = 0;
  std::string_view rest = o.mix;
  while (k < 3) {
    const std::size_t colon = rest.find(':');
    const std::string field(rest.substr(0, colon));
    try {
      std::size_t used = 0;
      part[k] = std::stod(field, &used);
      if (used != field.size() || part[k] < 0) throw std::invalid_argument(field);
    } catch (const std::exception&) {
      why = fmt::format("--mix wants TEXT:COMPRESSED:FILTERED, three non-negative numbers; got '{}'", o.mix);
      return false;
    }
    ++k;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  const double sum = part[0] + part[1] + part[2];
  if (k != 3 || sum <= 0) {
    why = fmt::format("--mix wants TEXT:COMPRESSED:FILTERED, three non-negative numbers, not all 0; got '{}'", o.mix);
    return false;
  }
  compressed = static_cast<std::size_t>(static_cast<double>(n) * part[1] / sum);
  filtered = static_cast<std::size_t>(static_cast<double>(n) * part[2] / sum);
  text = n - compressed - filtered;
  if (part[0] == 0 && text > 0) {  // rounding leftovers go to a kind that was asked for
    if (part[1] > 0) compressed += text;
    else filtered += text;
    text = 0;
  }
  return true;
}

// Removes the run's temporary directory and what is in it.
struct TempDir {
  std::string path;
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Runs the subscribers' loop until the deadline (or a stop).
void run_until(bench::Subscribers& subs, Clock::time_point until, pid_t server, std::optional<std::string>& server_end) {
  for (int guard = 0; guard < 100'000'000; ++guard) {
    const auto now = Clock::now();
    if (now >= until || g_stop) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    subs.poll(static_cast<int>(std::clamp<long long>(left, 0, 100)));
    if (server > 0 && !server_end && (guard & 255) == 0) server_end = bench::child_ended(server);
  }
}

struct Sample {
  Clock::time_point at;
  std::vector<bench::ConnCounts> counts;
  std::uint64_t events = 0;
  std::uint64_t reads = 0;
  std::uint64_t newest_seen = 0;
  std::int64_t backlog = 0;
  std::optional<double> server_cpu;
  double self_cpu = 0;
  double thread_cpu = 0;
};

Sample take_sample(const bench::Subscribers& subs, const bench::Feed& feed, long server_pid) {
  Sample s;
  s.counts = subs.counts();
  s.events = feed.events_written();
  s.reads = subs.totals().reads;
  s.newest_seen = subs.newest_seen();
  s.backlog = feed.backlog_bytes();
  if (server_pid > 0) s.server_cpu = bench::process_cpu_seconds(static_cast<pid_t>(server_pid));
  s.self_cpu = bench::self_cpu_seconds();
  s.thread_cpu = bench::thread_cpu_seconds();
  s.at = Clock::now();
  return s;
}

const char* const kDescription = R"(Measures a fan-out server on this machine. brinewick-bench plays the
translator itself: it listens on a Unix socket, lets the server connect, and
writes synthetic events to it as frames (4-byte little-endian length, then
the JSON text), each with its time_us set to the wall clock as it is sent,
at --rate events/s or as fast as the server reads them. It opens
--connections WebSocket subscribers on GET /subscribe (text, compressed,
filtered to one collection, or a mix), waits until all are connected, warms
up, measures for --duration seconds, and reports:

  events/s ingested by the server; messages/s and MB/s delivered in all;
  latency (receive time minus time_us) p50, p99, p99.9 and max; fewest and
  most messages per connection; connections lost; lag (events a connection
  missed, found from the time_us of what it received); the server's CPU use
  and peak RSS; and the bench's own CPU use.

The server under test is started by the bench (--server brinewick, or any
program that reads the same socket frames and serves /subscribe, with
--server-cmd), or is one already running (--port and --socket; its
configuration must point at that socket). Compressed messages are counted;
with --verify a sample of all messages is checked (decompressed with the
built-in dictionary, valid JSON) and timed.)";

const char* const kExamples = R"(
Examples:
  # 1,000 text subscribers of brinewick-server at the maximum rate, the
  # server on CPU 0 and the load on CPU 1:
  brinewick-bench --server brinewick --connections 1000 --server-cpu 0 --load-cpu 1

  # Latency at 2,000 events/s:
  brinewick-bench --server brinewick --connections 1000 --rate 2000

  # Half compressed, a quarter filtered to posts; check 1 message in 10:
  brinewick-bench --server brinewick --mix 2:1:1 --collection app.bsky.feed.post --verify --verify-every 10

  # Any other server: {socket} and {port} are filled in by the bench:
  brinewick-bench --server-cmd 'node bench/peers/uws/server.js {socket} {port}' --connections 100

  # One subscriber that never reads among 100, as one JSON object:
  brinewick-bench --server brinewick --connections 100 --stall 1 --json

Exit status: 0 after a measurement (losses and lag are reported, not
errors), 1 when the server or the subscriptions could not be set up, 2 for a
bad command line.)";

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "brinewick-bench"};
  app.footer(kExamples);
  app.set_version_flag("-V,--version", "brinewick-bench " BRINEWICK_VERSION);
  app.get_formatter()->column_width(30);
  Options o;

  auto* server_opt = app.add_option("--server", o.server, "Start this server: 'brinewick' (build/src/server/brinewick-server)")
                         ->check(CLI::IsMember({"brinewick"}));
  auto* cmd_opt = app.add_option("--server-cmd", o.server_cmd,
                                 "Start the server with this shell command; {socket}, {port} and {metrics_port} are filled in");
  cmd_opt->excludes(server_opt);
  app.add_option("--server-bin", o.server_bin, "brinewick-server binary for --server brinewick (default: next to this build)")
      ->needs(server_opt);
  app.add_option("--server-buffer", o.server_buffer, "per_subscriber_buffer for --server brinewick (default 4096)")
      ->needs(server_opt);
  app.add_option("--server-pid", o.server_pid, "Pid of an already running server, for its CPU and memory figures")
      ->excludes(server_opt)
      ->excludes(cmd_opt);
  app.add_option("--socket", o.socket, "Unix socket to listen on as the translator (default: a temporary one)");
  app.add_option("-p,--port", o.port, "WebSocket port of the server on 127.0.0.1 (default: a free one)");
  app.add_option("--server-cpu", o.server_cpu, "Pin the server to this CPU")->check(CLI::NonNegativeNumber);
  app.add_option("--load-cpu", o.load_cpu, "Pin the bench (translator and subscribers) to this CPU")
      ->check(CLI::NonNegativeNumber);
  app.add_option("-c,--connections", o.connections, "Subscribers (default 100)")->check(CLI::Range(1, 60000));
  auto* mix_opt = app.add_option("--mix", o.mix, "Ratio TEXT:COMPRESSED:FILTERED of the subscribers (default 1:0:0)");
  app.add_flag("--compress", o.compress, "All subscribers compressed (compress=true)")->excludes(mix_opt);
  app.add_option("--collection", o.collection,
                 "Collection of the filtered subscribers (wantedCollections; default app.bsky.feed.like)");
  app.add_option("--stall", o.stall, "This many of the subscribers stop reading once connected (default 0)");
  app.add_option("-r,--rate", o.rate, "Events per second; 0: as fast as the server reads (default 0)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--seed", o.seed, "Seed of the synthetic events (default 1)");
  app.add_option("--pool", o.pool, "Distinct events made up front and sent in turn (default 65536)")
      ->check(CLI::Range(1, 4'000'000));
  app.add_option("-w,--warmup", o.warmup, "Seconds of traffic before measuring (default 2)")->check(CLI::NonNegativeNumber);
  app.add_option("-d,--duration", o.duration, "Seconds measured (default 5)")->check(CLI::PositiveNumber);
  app.add_flag("--verify", o.verify, "Check a sample of the messages: valid JSON; compressed ones decompressed and timed");
  app.add_option("--verify-every", o.verify_every,
                 "With --verify, check one message in this many per connection (default 100; 1 checks all)")
      ->check(CLI::Range(1, 1'000'000));
  app.add_option("--start-timeout", o.start_timeout, "Seconds to wait for the server to start (default 30)")
      ->check(CLI::PositiveNumber);
  app.add_option("--connect-timeout", o.connect_timeout, "Seconds to wait for all subscribers to connect (default 60)")
      ->check(CLI::PositiveNumber);
  app.add_option("--label", o.label, "Name of this run in the report");
  app.add_option("--rcvbuf", o.rcvbuf, "SO_RCVBUF of each subscriber socket in bytes (default: the kernel's automatic sizing)")
      ->check(CLI::Range(0, 256 * 1024 * 1024));
  app.add_flag("--json", o.json, "Print the result as one JSON object on standard output (the text goes to standard error)");
  app.add_flag("-q,--quiet", o.quiet, "No progress lines");
  try {
    app.parse(argc, argv);
    const bool spawning = !o.server.empty() || !o.server_cmd.empty();
    if (!spawning && (o.port == 0 || o.socket.empty()))
      throw CLI::ValidationError("give --server or --server-cmd, or --port and --socket of a running server");
    if (o.stall >= o.connections) throw CLI::ValidationError("--stall must be below --connections");
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }
  g_quiet = o.quiet;

  std::size_t n_text = 0, n_compressed = 0, n_filtered = 0;
  {
    std::string why;
    if (!split_mix(o, n_text, n_compressed, n_filtered, why)) {
      complain("{}", why);
      return 2;
    }
  }
  if (n_compressed > 0 && !brinewick::dict::available() && o.verify)
    note("this build has no zstd dictionary: compressed messages will be counted but not checked");

  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  // Many connections need many descriptors, here and in the server we start
  // (it inherits the limit).
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }

  cpu_set_t all_cpus;
  CPU_ZERO(&all_cpus);
  ::sched_getaffinity(0, sizeof all_cpus, &all_cpus);

  const bool spawning = !o.server.empty() || !o.server_cmd.empty();
  TempDir tmp;
  {
    char tmpl[] = "/tmp/brinewick-bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      complain("cannot make a temporary directory: {}", brinewick::util::os_error_description(errno));
      return 1;
    }
    tmp.path = tmpl;
  }
  const std::string socket_path = o.socket.empty() ? tmp.path + "/translator.sock" : o.socket;
  const std::uint16_t port = o.port != 0 ? o.port : bench::free_port();
  std::uint16_t metrics_port = bench::free_port();
  for (int i = 0; i < 10 && metrics_port == port; ++i) metrics_port = bench::free_port();
  if (port == 0 || metrics_port == 0) {
    complain("cannot find a free port on 127.0.0.1");
    return 1;
  }

  // The translator stand-in, listening before the server starts.
  std::unique_ptr<bench::Feed> feed;
  try {
    bench::FeedConfig fc;
    fc.socket_path = socket_path;
    fc.rate = o.rate;
    fc.seed = o.seed;
    fc.pool_events = o.pool;
    fc.match_collection = o.collection;
    fc.track_matching = n_filtered > 0;
    feed = std::make_unique<bench::Feed>(fc);
  } catch (const std::exception& e) {
    complain("{}", e.what());
    return 1;
  }
  if (n_filtered > 0 && feed->pool_matching_share() == 0)
    note("warning: no synthetic event has collection {}; the filtered subscribers will get nothing", o.collection);

  std::string why;
  if (o.load_cpu >= 0 && !bench::pin_self(o.load_cpu, why)) {
    complain("{}", why);
    return 1;
  }
  feed->start();

  bench::Result r;
  r.label = o.label;
  r.server_cpu = o.server_cpu;
  r.load_cpu = o.load_cpu;
  pid_t child = -1;
  long server_pid = o.server_pid;
  const std::string log_path = tmp.path + "/server.log";
  auto server_log_tail = [&] {
    if (child <= 0) return;
    const std::string tail = bench::file_tail(log_path, 3000);
    if (!tail.empty()) std::fputs(fmt::format("--- server output (last lines) ---\n{}---\n", tail).c_str(), stderr);
  };
  auto stop_server = [&] {
    if (child > 0) bench::stop_child(child, 5000);
  };

  if (spawning) {
    std::string cmd = o.server_cmd;
    if (!o.server.empty()) {
      const std::string bin = o.server_bin.empty() ? default_server_bin() : o.server_bin;
      if (::access(bin.c_str(), X_OK) != 0) {
        complain("cannot run {}: build it first (ninja brinewick-server), or give --server-bin", bin);
        return 1;
      }
      const std::string config = tmp.path + "/brinewick.toml";
      std::ofstream(config) << fmt::format(
          "[server]\n"
          "ipc_socket_path = \"{}\"\n"
          "ws_bind = \"127.0.0.1:{}\"\n"
          "max_subscribers = {}\n"
          "per_subscriber_buffer = {}\n"
          "[server.metrics]\n"
          "bind = \"127.0.0.1:{}\"\n"
          "[logging]\n"
          "level = \"warn\"\n",
          socket_path, port, o.connections + 64, o.server_buffer, metrics_port);
      cmd = bench::shell_quote(bin) + " --config " + bench::shell_quote(config);
    }
    cmd = replace_all(cmd, "{socket}", socket_path);
    cmd = replace_all(cmd, "{port}", std::to_string(port));
    cmd = replace_all(cmd, "{metrics_port}", std::to_string(metrics_port));
    r.server_command = cmd;
    child = bench::spawn(cmd, log_path, o.server_cpu, all_cpus, why);
    if (child < 0) {
      complain("cannot start the server: {}", why);
      return 1;
    }
    server_pid = child;
    note("started the server (pid {}): {}", child, cmd);
  } else if (server_pid > 0 && o.server_cpu >= 0) {
    if (!bench::pin_process(static_cast<pid_t>(server_pid), o.server_cpu, why)) note("{}", why);
  }
  r.server_pid = server_pid;

  // Wait for the server: attached to the socket and accepting on its port.
  {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.start_timeout));
    bool attached = false, listening = false;
    while (!g_stop && Clock::now() < deadline && !(attached && listening)) {
      attached = attached || feed->attached();
      listening = listening || bench::port_accepts(port);
      if (child > 0) {
        if (const auto end = bench::child_ended(child)) {
          complain("the server {} before it was ready", *end);
          child = -1;
          server_log_tail();
          return 1;
        }
      }
      if (!(attached && listening)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!(attached && listening)) {
      complain("the server did not {} within {} s", !attached ? fmt::format("connect to {}", socket_path)
                                                               : fmt::format("accept connections on port {}", port),
               o.start_timeout);
      stop_server();
      server_log_tail();
      return 1;
    }
  }

  // Subscribers.
  bench::SubscriberConfig sc;
  sc.port = port;
  sc.text = n_text;
  sc.compressed = n_compressed;
  sc.filtered = n_filtered;
  sc.collection = o.collection;
  sc.stall = o.stall;
  sc.verify = o.verify;
  sc.verify_every = o.verify_every;
  sc.rcvbuf = o.rcvbuf;
  const auto dict = brinewick::dict::builtin();
  std::unique_ptr<bench::Subscribers> subs;
  try {
    subs = std::make_unique<bench::Subscribers>(sc, feed->all_log(), feed->matching_log(),
                                                dict ? *dict : std::span<const unsigned char>{});
  } catch (const std::exception& e) {
    complain("{}", e.what());
    stop_server();
    return 1;
  }
  std::optional<std::string> server_end;
  {
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.connect_timeout));
    auto next_note = start + std::chrono::seconds(2);
    while (!g_stop && subs->established() < subs->total() && subs->failed() == 0 && Clock::now() < deadline) {
      subs->poll(20);
      if (child > 0 && !server_end) server_end = bench::child_ended(child);
      if (server_end) break;
      if (Clock::now() >= next_note) {
        note("{} of {} subscribers connected", subs->established(), subs->total());
        next_note += std::chrono::seconds(2);
      }
    }
    if (subs->established() < subs->total()) {
      if (server_end) complain("the server {} while subscribers connected", *server_end);
      else if (subs->failed() > 0) complain("a subscription failed: {}", subs->first_failure());
      else if (g_stop) complain("stopped");
      else complain("only {} of {} subscribers connected within {} s", subs->established(), subs->total(), o.connect_timeout);
      subs->close_all();
      feed->stop();
      if (server_end) child = -1;
      stop_server();
      server_log_tail();
      return 1;
    }
    note("{} subscribers connected in {:.2f} s; warming up for {} s", subs->total(),
         std::chrono::duration<double>(Clock::now() - start).count(), o.warmup);
  }

  // Traffic, warm-up, measurement.
  feed->go();
  const auto warm_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
  run_until(*subs, warm_end, child, server_end);
  const Sample a = take_sample(*subs, *feed, server_pid);
  subs->set_measuring(true);
  note("measuring for {} s", o.duration);
  run_until(*subs, a.at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration)), child,
            server_end);
  subs->set_measuring(false);
  const Sample b = take_sample(*subs, *feed, server_pid);
  if (server_pid > 0) {
    r.server_peak_rss = bench::process_status_bytes(static_cast<pid_t>(server_pid), "VmHWM");
    r.server_rss = bench::process_status_bytes(static_cast<pid_t>(server_pid), "VmRSS");
  }
  const bool interrupted = g_stop != 0;

  feed->stop();
  subs->close_all();
  if (server_end) child = -1;
  stop_server();

  // The figures.
  const double secs = std::chrono::duration<double>(b.at - a.at).count();
  r.connections = subs->total();
  r.stalled = o.stall;
  r.collection = n_filtered > 0 ? o.collection : "";
  r.rate_target = o.rate;
  r.warmup_s = o.warmup;
  r.duration_s = secs;
  r.events_written = b.events - a.events;
  r.mean_event_bytes = feed->mean_frame_bytes() - 4;
  const double backlog_change = static_cast<double>(b.backlog - a.backlog) / feed->mean_frame_bytes();
  r.ingested_per_s = std::max(0.0, (static_cast<double>(r.events_written) - backlog_change) / secs);
  if (a.newest_seen > 0 && b.newest_seen >= a.newest_seen)
    r.seen_per_s = static_cast<double>(b.newest_seen - a.newest_seen) / secs;

  const bench::Kind kind_order[] = {bench::Kind::Text, bench::Kind::Compressed, bench::Kind::Filtered};
  bool first = true;
  for (const bench::Kind k : kind_order) {
    bench::KindResult kr;
    kr.name = bench::kind_name(k);
    bool kfirst = true;
    for (std::size_t i = 0; i < b.counts.size(); ++i) {
      const auto& cb = b.counts[i];
      const auto& ca = a.counts[i];
      if (cb.kind != k || cb.stalled) continue;
      const std::uint64_t m = cb.messages - ca.messages;
      ++kr.connections;
      kr.messages += m;
      kr.payload_bytes += cb.payload_bytes - ca.payload_bytes;
      r.wire_bytes += cb.wire_bytes - ca.wire_bytes;
      kr.fewest = kfirst ? m : std::min(kr.fewest, m);
      kr.most = kfirst ? m : std::max(kr.most, m);
      r.fewest = first ? m : std::min(r.fewest, m);
      r.most = first ? m : std::max(r.most, m);
      kfirst = first = false;
    }
    if (kr.connections == 0) continue;
    r.messages += kr.messages;
    r.payload_bytes += kr.payload_bytes;
    r.kinds.push_back(kr);
  }

  const auto& w = subs->window();
  r.latency_samples = w.latency.count();
  r.p50_ms = w.latency.quantile(0.50) / 1000;
  r.p99_ms = w.latency.quantile(0.99) / 1000;
  r.p999_ms = w.latency.quantile(0.999) / 1000;
  r.max_ms = static_cast<double>(w.latency.max()) / 1000;
  r.lost = w.lost;
  r.lost_total = subs->totals().lost;
  r.first_loss = subs->totals().first_loss;
  r.gaps = w.gaps;
  r.missed = w.missed;
  r.conns_with_gaps = w.conns_with_gaps.size();
  r.unexpected = w.unexpected;
  r.out_of_order = w.out_of_order;
  r.untracked = w.untracked;
  r.verified = subs->totals().verified;
  r.verify_failed = subs->totals().verify_failed;
  r.first_verify_failure = subs->totals().first_verify_failure;
  r.protocol_errors = subs->totals().protocol_errors;
  if (a.server_cpu && b.server_cpu) r.server_cpu_percent = (*b.server_cpu - *a.server_cpu) / secs * 100;
  r.bench_cpu_percent = (b.self_cpu - a.self_cpu) / secs * 100;
  r.receiver_cpu_percent = (b.thread_cpu - a.thread_cpu) / secs * 100;
  r.translator_cpu_percent = std::max(0.0, r.bench_cpu_percent - r.receiver_cpu_percent);
  r.reads = b.reads - a.reads;
  r.translator_reconnects = feed->connections() > 0 ? feed->connections() - 1 : 0;

  if (interrupted) r.warnings.push_back("interrupted: the window is shorter than asked");
  if (server_end) r.warnings.push_back(fmt::format("the server {} during the run", *server_end));
  if (r.translator_reconnects > 0)
    r.warnings.push_back(fmt::format("the server reconnected to the translator socket {} time(s){}", r.translator_reconnects,
                                     feed->error().empty() ? "" : " (" + feed->error() + ")"));
  if ((o.load_cpu >= 0 && r.bench_cpu_percent > 90) || r.receiver_cpu_percent > 90)
    r.warnings.push_back(fmt::format(
        "the bench itself was busy ({:.0f}% CPU): it may have been the bottleneck, so the delivery figures are a lower bound",
        r.bench_cpu_percent));
  if (o.rate > 0 && r.ingested_per_s < o.rate * 0.95)
    r.warnings.push_back(fmt::format("the server took only {:.0f} of the {:.0f} events/s offered", r.ingested_per_s, o.rate));
  if (r.verify_failed > 0) r.warnings.push_back(fmt::format("{} message(s) failed the check", r.verify_failed));
  if (r.protocol_errors > 0) r.warnings.push_back(fmt::format("{} WebSocket protocol error(s)", r.protocol_errors));
  if (subs->totals().no_time > 0)
    r.warnings.push_back(fmt::format("{} text message(s) had no time_us", subs->totals().no_time));
  if (r.unexpected > 0)
    r.warnings.push_back(fmt::format("{} message(s) reached a filtered subscriber that did not ask for them", r.unexpected));

  const std::string text = bench::render_text(r);
  if (o.json) {
    std::fputs(text.c_str(), stderr);
    std::puts(bench::render_json(r).c_str());
  } else {
    std::fputs(text.c_str(), stdout);
  }
  std::fflush(stdout);
  if (server_end) server_log_tail();
  return 0;
}

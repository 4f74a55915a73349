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
#include <atomic>
#include <bit>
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
#include "core/util/tool_line.h"
#include "feed.h"
#include "process_setup.h"
#include "host.h"
#include "report.h"
#include "subscribers.h"

namespace {

namespace bench = brinewick::bench;
using Clock = std::chrono::steady_clock;

// The signal handler does nothing but store here, since volatile sig_atomic_t is a type a handler
// may portably write. The waiting loops in fill_history, run_until and main read it between short
// sleeps or polls, so a signal ends the run in an orderly way, and a measurement cut short still
// gets its report.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Set once from --quiet after the command line is parsed. It silences note but not complain, so
// errors are printed even in a quiet run.
bool g_quiet = false;

// Prints one line under the tool's name, for errors. The format string is a fmt::format_string, so
// a placeholder that does not fit its argument fails to compile instead of failing during a run.
template <class... Args>
void complain(fmt::format_string<Args...> f, Args&&... args) {
  brinewick::util::print_tool_line("brinewick-bench", f, std::forward<Args>(args)...);
}

// Prints a progress line through complain, so both kinds of line look the same. With --quiet the
// arguments are still evaluated but nothing is printed.
template <class... Args>
void note(fmt::format_string<Args...> f, Args&&... args) {
  if (!g_quiet) complain(f, std::forward<Args>(args)...);
}

// The initial values are the real defaults: CLI11 writes a member when its option is given and
// otherwise leaves it alone. The help texts repeat them by hand, so a default changed here has to
// be changed there too. An empty string means the option was not given. Times are in seconds
// unless the name says otherwise.
struct Options {
  std::string server;
  std::string server_cmd;
  std::string server_bin;
  std::size_t server_buffer = 4096;
  std::string server_history;
  std::uint64_t fill = 0;
  std::size_t replayers = 0;
  bool measure_until_caught_up = false;
  // At 0 the server is the bench's own child, or its pid is unknown. With no pid at all the CPU
  // and memory figures are left out of the result.
  long server_pid = 0;
  std::string socket;
  std::string redis_url;
  std::string redis_stream = "brinewick-bench";
  unsigned redis_gather_ms = 1;
  // At 0 main asks for a free port, which makes sense for a server the bench starts itself. A
  // server that is already running needs its port given, and main rejects the command line
  // otherwise.
  std::uint16_t port = 0;
  std::string server_cpu;
  // A negative value leaves the bench unpinned. It also decides how the closing warning about a
  // busy bench is judged.
  int load_cpu = -1;
  std::size_t connections = 100;
  std::string mix;
  std::string population;
  // Kept as text because it may be one number or a range; split_dids turns it into a low and a
  // high bound.
  std::string dids = "10";
  std::uint32_t did_pool = 4000;
  std::size_t source_addresses = 0;  // 0: as many as the connections need
  double grace = 1;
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
  bool socket_timestamps = false;
};

// The search goes on after the inserted text, so a replacement that contains the placeholder is
// not expanded again. from must not be empty: an empty pattern matches at every position and the
// loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// Finds the server relative to this binary instead of the working directory, by going up two
// levels from the link target. A bench at /w/build/bench/brinewick-bench gives
// /w/build/src/server/brinewick-server. When the link cannot be read, the bare program name is
// returned.
std::string default_server_bin() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "brinewick-server";
  return (exe.parent_path().parent_path() / "src" / "server" / "brinewick-server").string();
}

// "3:1:0" -> text, compressed, filtered counts adding up to n.
bool split_mix(const Options& o, std::size_t& text, std::size_t& compressed, std::size_t& filtered, std::string& why) {
  // Works by proportion: 100 connections at 3:1:0 have a sum of 4, so compressed gets 100 * 1 / 4
  // = 25, filtered gets 0 and text takes the other 75. Without --mix all the connections are of
  // one kind, chosen by --compress.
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
      // stod stops at the first character it cannot use, so a field like 1x would pass as 1
      // without the length check. An empty field makes stod itself throw; both end in the same
      // message.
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
  // Compressed and filtered are rounded down and text takes what is left, so the three add up to n
  // whatever the ratio.
  text = n - compressed - filtered;
  // Without this step 0:1:1 with 101 connections would open one text subscriber nobody asked for:
  // 50 and 50 leave 1 over. Here that one goes to compressed, making 51 and 50. The sum is above
  // 0, so when text has no share one of the other two does.
  if (part[0] == 0 && text > 0) {  // rounding leftovers go to a kind that was asked for
    if (part[1] > 0) compressed += text;
    else filtered += text;
    text = 0;
  }
  return true;
}

// The subscribers of each kind, from --mix or --population.
struct Counts {
  std::size_t text = 0, compressed = 0, filtered = 0, collection = 0, dids = 0, none = 0;
};

// "full:5,collection:45,dids:50" -> counts adding up to n, in those
// proportions (the largest remainders get the connections left by rounding).
bool split_population(const Options& o, Counts& out, std::string& why) {
  // One row for each kind. The pointer to member says which Counts field takes the result, so a
  // new kind needs a field in Counts and a row here, not another branch. The order of the rows
  // also settles ties when leftover connections are handed out.
  struct Part {
    const char* name;
    std::size_t Counts::*field;
    double weight = 0;
    std::size_t n = 0;
  };
  Part parts[] = {{"full", &Counts::text},           {"compressed", &Counts::compressed},
                  {"filtered", &Counts::filtered},   {"collection", &Counts::collection},
                  {"dids", &Counts::dids},           {"none", &Counts::none}};
  // Builds the message around the detail and returns false, so that a failing check can end with
  // return bad(...).
  auto bad = [&](const std::string& what) {
    why = fmt::format("--population wants KIND:SHARE,... with KIND one of full, compressed, filtered, collection, dids, "
                      "none and SHARE a non-negative number, not all 0; {} in '{}'",
                      what, o.population);
    return false;
  };
  std::string_view rest = o.population;
  double sum = 0;
  for (int guard = 0; guard < 64; ++guard) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) return bad(fmt::format("no ':' in '{}'", item));
    const std::string_view name = item.substr(0, colon);
    Part* part = nullptr;
    // Accepts text as another name for full. Both lead to the same row, so the two names can be
    // used together in one list.
    for (Part& p : parts)
      if (name == p.name || (name == "text" && std::string_view(p.name) == "full")) part = &p;
    if (part == nullptr) return bad(fmt::format("unknown kind '{}'", name));
    const std::string number(item.substr(colon + 1));
    try {
      std::size_t used = 0;
      const double w = std::stod(number, &used);
      // Written as !(w >= 0) so that NaN, which stod accepts and which fails every comparison, is
      // rejected along with negative numbers.
      if (used != number.size() || !(w >= 0)) throw std::invalid_argument(number);
      // Shares are added up, not overwritten, so a kind that is named twice gets both:
      // full:1,text:2 counts as full:3.
      part->weight += w;
      sum += w;
    } catch (const std::exception&) {
      return bad(fmt::format("'{}' is not a share", number));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!(sum > 0)) return bad("all shares are 0");
  const std::size_t n = o.connections;
  std::size_t given = 0;
  for (Part& p : parts) {
    // First pass: each kind gets its exact quota rounded down. With 19 connections and
    // full:5,collection:45,dids:50 the quotas are 0.95, 8.55 and 9.5, which gives 0, 8 and 9, so 2
    // connections are still to be placed.
    p.n = static_cast<std::size_t>(static_cast<double>(n) * p.weight / sum);
    given += p.n;
  }
  // Second pass: one connection at a time goes to the kind furthest below its quota. In the
  // example with 19, full is 0.95 short and gets the first, then collection at 0.55 gets the
  // second, which makes 1, 9 and 9. The comparison is strict, so the earlier row wins a tie.
  while (given < n) {
    Part* best = nullptr;
    double most = -1;
    for (Part& p : parts) {
      // A kind with share 0 must stay at 0 even when connections are left over. The sum was
      // checked to be above 0, so at least one row passes this test and best is set when the loop
      // ends.
      if (p.weight == 0) continue;
      const double left = static_cast<double>(n) * p.weight / sum - static_cast<double>(p.n);
      if (left > most) {
        most = left;
        best = &p;
      }
    }
    ++best->n;
    ++given;
  }
  for (const Part& p : parts) out.*(p.field) = p.n;
  return true;
}

// "10" or "1-10": the DIDs each DID subscriber asks for.
bool split_dids(const std::string& text, std::uint32_t& lo, std::uint32_t& hi, std::string& why) {
  // Without a dash both bounds get the same number: 10 gives 10 and 10, while 1-10 gives 1 and 10.
  // As in the other parsers, the used length is compared with the field's, so trailing characters
  // are refused.
  const std::size_t dash = text.find('-');
  try {
    std::size_t used = 0;
    const std::string a = text.substr(0, dash);
    const unsigned long x = std::stoul(a, &used);
    if (used != a.size()) throw std::invalid_argument(a);
    unsigned long y = x;
    if (dash != std::string::npos) {
      const std::string b = text.substr(dash + 1);
      y = std::stoul(b, &used);
      if (used != b.size()) throw std::invalid_argument(b);
    }
    // Bounds the values before they are narrowed to 32 bits, and refuses a reversed range such as
    // 5-2. The exception's own text is dropped; the catch below writes one message for all bad
    // input.
    if (x < 1 || y < x || y > 10'000) throw std::out_of_range(text);
    lo = static_cast<std::uint32_t>(x);
    hi = static_cast<std::uint32_t>(y);
    return true;
  } catch (const std::exception&) {
    why = fmt::format("--dids wants N or LOW-HIGH, from 1 to 10000; got '{}'", text);
    return false;
  }
}

// A TOML basic string. Not the JSON writer: TOML forbids a raw DEL, and the
// configuration files have always had uppercase hex.
std::string toml_string(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') out += fmt::format("\\{}", ch);
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
    else out += ch;
  }
  return out + "\"";
}

// The broadcast ring of brinewick-server for a per_subscriber_buffer: the
// next power of two, at least 1024.
std::uint64_t server_ring(std::uint64_t buffer) { return std::bit_ceil(std::max<std::uint64_t>(buffer, 1024)); }

// Removes the run's temporary directory and what is in it.
struct TempDir {
  std::string path;
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Runs the subscribers' loop until the deadline (or a stop; or once every
// replayer of `settled` has caught up or ended).
void run_until(bench::Subscribers& subs, Clock::time_point until, pid_t server, std::optional<std::string>& server_end,
               const bench::Subscribers* settled = nullptr) {
  for (int guard = 0; guard < 100'000'000; ++guard) {
    const auto now = Clock::now();
    if (now >= until || g_stop) return;
    if (settled != nullptr && settled->replayers_settled()) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    // A poll waits at most 100 ms, so a signal, or the last replayer settling, is noticed within
    // about that time even when no message arrives. The lower bound of 0 keeps the timeout from
    // going negative, which poll-like calls commonly take as no limit.
    subs.poll(static_cast<int>(std::clamp<long long>(left, 0, 100)));
    // Asks after the child on the first turn and then on one turn in 256, so that a busy loop does
    // not pay for a process check at every poll.
    if (server > 0 && !server_end && (guard & 255) == 0) server_end = bench::child_ended(server);
  }
}

// The server's metrics page, from the metrics listener or else the
// WebSocket port (remembers which one answered).
struct MetricsSource {
  std::uint16_t ports[2] = {0, 0};
  std::optional<std::string> fetch() {
    for (int k = 0; k < 2; ++k) {
      if (ports[k] == 0) continue;
      if (auto page = bench::http_get(ports[k], "/metrics", 2000)) {
        if (k == 1) std::swap(ports[0], ports[1]);
        return page;
      }
    }
    return std::nullopt;
  }
};

// Empty when there is no page, when the page lacks the metric, or when its value is negative.
// Callers can thus tell an unknown figure from a true 0. Adding 0.5 before the cast rounds to the
// nearest whole number instead of down.
std::optional<std::uint64_t> counter(const std::optional<std::string>& page, std::string_view name) {
  if (!page) return std::nullopt;
  const auto v = bench::metric_value(*page, name);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v + 0.5);
}

// The metric names as the server's page spells them. The fill cannot work without the written and
// missed counters; the others feed the report and may be absent.
constexpr std::string_view kWritten = "brinewick_history_events_written_total";
constexpr std::string_view kMissed = "brinewick_history_events_missed_total";
constexpr std::string_view kSize = "brinewick_history_size_bytes";
constexpr std::string_view kReplayed = "brinewick_history_replay_events_total";
constexpr std::string_view kReplaying = "brinewick_history_replaying_subscribers";

// Sends n events into the server's history as fast as it stores them: at
// most `step` events are ever sent and not yet stored (or counted as
// missed), so its history writer, which is one more reader of the broadcast
// ring, never falls a whole ring behind. Progress comes from the server's
// metrics page, polled every few milliseconds.
bench::FillResult fill_history(bench::Feed& feed, MetricsSource& metrics, std::uint64_t n, std::uint64_t step, pid_t server,
                               std::optional<std::string>& server_end) {
  bench::FillResult f;
  f.asked = n;
  f.step = step;
  // The counters may already hold events from before this fill, so progress is measured from these
  // starting values. Their absence is also how a server without history is recognised, before
  // anything is sent.
  auto page = metrics.fetch();
  const auto base_written = counter(page, kWritten);
  const auto base_missed = counter(page, kMissed);
  if (!base_written || !base_missed) {
    f.why = page ? fmt::format("the server's metrics page has no {}: is its history on?", kWritten)
                 : std::string("the server's metrics page did not answer");
    return f;
  }
  // Also a starting point: fill_to takes a total since the feed began, while allowed counts from
  // the start of this fill.
  const std::uint64_t base_sent = feed.events_written();
  const auto start = Clock::now();
  auto last_progress = start;
  std::uint64_t allowed = 0;
  std::uint64_t done = 0;  // stored or missed
  auto next_note = start + std::chrono::seconds(5);
  // Bounded: ends after 30 s without progress, and at the latest after a
  // fixed number of polls (over 30 hours of them).
  constexpr auto kStallLimit = std::chrono::seconds(30);
  for (long polls = 0; polls < 40'000'000; ++polls) {
    // The sliding limit. With n = 10,000 and a step of 2,048, the first turn allows 2,048 events;
    // once 1,500 are stored it allows 3,548, and near the end it stays at 10,000. Sent minus done
    // therefore never exceeds the step, which is what keeps the writer within the ring.
    const std::uint64_t target = std::min(n, done + step);
    if (target > allowed) {
      allowed = target;
      feed.fill_to(base_sent + allowed);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    if (g_stop) {
      f.why = "stopped";
      break;
    }
    if (server > 0 && (server_end = bench::child_ended(server))) {
      f.why = fmt::format("the server {}", *server_end);
      break;
    }
    page = metrics.fetch();
    const auto written = counter(page, kWritten);
    const auto missed = counter(page, kMissed);
    const auto now = Clock::now();
    if (written && missed) {
      // The smaller of the two values is subtracted so that a counter that has dropped below its
      // starting value gives 0. Plain unsigned subtraction would wrap to a huge number and end the
      // fill as complete.
      f.stored = *written - std::min(*written, *base_written);
      f.missed = *missed - std::min(*missed, *base_missed);
      // Missed events count as progress because they will not be stored later; waiting for them
      // would stall the fill until the time limit. They are kept apart in f.missed, which the
      // notes and the report's warnings show.
      if (f.stored + f.missed > done) {
        done = f.stored + f.missed;
        last_progress = now;
      }
      if (done >= n) {
        f.complete = true;
        break;
      }
    }
    // Runs on turns without a usable page as well, so a metrics page that stops answering ends the
    // fill in the same way as a writer that stops storing.
    if (now - last_progress > kStallLimit) {
      f.why = fmt::format("nothing more was stored for {} s ({} of {} events sent)", kStallLimit.count(),
                          feed.events_written() - base_sent, allowed);
      break;
    }
    if (now >= next_note) {
      note("fill: {} of {} events stored{}", f.stored, n, f.missed > 0 ? fmt::format(", {} MISSED", f.missed) : "");
      next_note += std::chrono::seconds(5);
    }
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Taken from the last page fetched, so it is empty when that fetch failed or the page has no
  // such figure.
  f.store_bytes = counter(page, kSize);
  if (!f.complete && f.why.empty()) f.why = "gave up";
  return f;
}

// The counters at one moment: the window's start or its end. Result's
// figures are worked out from two of them, hence the same names.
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

// Has to run on the thread that polls the live subscribers, since thread_cpu is the calling
// thread's own time and is reported as the receiver's. The clock is read last, and the window's
// length comes from these two readings, not from the requested duration.
Sample take_sample(const bench::Subscribers& subs, const bench::Feed& feed, long server_pid) {
  Sample s;
  s.counts = subs.counts();
  s.events = feed.events_written();
  s.reads = subs.totals().reads;
  s.newest_seen = subs.newest_seen();
  s.backlog = feed.backlog_bytes();
  // Left empty when no pid is known. The CPU percentage is worked out when both samples have a
  // value.
  if (server_pid > 0) s.server_cpu = bench::process_cpu_seconds(static_cast<pid_t>(server_pid));
  s.self_cpu = bench::self_cpu_seconds();
  s.thread_cpu = bench::thread_cpu_seconds();
  s.at = Clock::now();
  return s;
}

// An event that reaches a replayer within this long of its time_us is live:
// that replayer has caught up.
constexpr std::int64_t kLiveWithinUs = 1'000'000;

// Turns the raw counts of the replayers into figures for each one and for all. cursor is passed
// through for the report. The check for missing events relies on the cursor being the time of the
// feed's first event, so that log numbers and received counts start at the same place.
bench::ReplayResult replay_figures(const std::vector<bench::ReplayerCounts>& counts, std::int64_t cursor,
                                   const bench::SentLog& log) {
  bench::ReplayResult rp;
  rp.cursor_us = cursor;
  // The event at the cursor is the first one sent, number 0 in the log;
  // the event with a replayer's newest time_us tells how many it should have.
  std::vector<double> catch_up, rate;
  for (const auto& c : counts) {
    bench::ReplayerResult e;
    e.events = c.events;
    e.before_caught_up = c.before_caught_up;
    e.out_of_order = c.out_of_order;
    e.failed = c.failed;
    e.end = c.end;
    // A zero time means this replayer never caught up; its catch-up time and rate stay empty and
    // do not enter the spreads. Otherwise 3,000,000 events before the live stream, reached 12 s
    // after the connect, give a rate of 250,000 events/s.
    if (c.caught_up_us > 0) {
      const double secs = static_cast<double>(c.caught_up_us - c.connect_us) / 1e6;
      e.catch_up_s = secs;
      e.rate = secs > 0 ? static_cast<double>(c.before_caught_up) / secs : 0;
      catch_up.push_back(*e.catch_up_s);
      rate.push_back(*e.rate);
      rp.rate_sum += *e.rate;
      ++rp.caught_up;
    }
    if (c.events > 0) {
      const bench::SentLog::Lookup at = log.find(c.last_ts);
      // Unknown when the newest is older than the log still holds (a
      // replayer far from caught up after a large fill).
      if (at.kind == bench::SentLog::Lookup::Kind::Found) {
        // Log numbers start at 0, so a newest event with number 999 means 1,000 events were due.
        // If 990 arrived, 10 are missing; if 1,002 arrived, the result is -2 and counts as 2
        // extra. The casts to signed make the negative case possible. Missing and extra are summed
        // apart so that one replayer's surplus cannot hide another's loss.
        e.missing = static_cast<std::int64_t>(at.seq + 1) - static_cast<std::int64_t>(c.events);
        ++rp.checked;
        if (*e.missing > 0) rp.missing += static_cast<std::uint64_t>(*e.missing);
        else rp.extra += static_cast<std::uint64_t>(-*e.missing);
      }
    }
    rp.events += c.events;
    rp.out_of_order += c.out_of_order;
    // A failed connection is not counted as ended too, even if it has an end text. first_end keeps
    // the first such text from either sort, as a sample for the report.
    if (c.failed) ++rp.failed;
    else if (!c.end.empty()) ++rp.ended;
    if (rp.first_end.empty() && !c.end.empty()) rp.first_end = c.end;
    rp.each.push_back(e);
  }
  // Both lists are filled together, so one test covers the two. With nobody caught up the spreads
  // keep their initial values.
  if (!catch_up.empty()) {
    rp.catch_up_s = bench::spread_of(catch_up);
    rp.rate = bench::spread_of(rate);
  }
  return rp;
}

// Shown by CLI11 at the top of the help. It quotes limits that the code holds elsewhere: 25,000
// connections to an address, half the ring for the fill, 1 s for a live event and the 2 s warm-up.
// Change the text together with the code.
const char* const kDescription = R"(Measures a fan-out server on this machine. brinewick-bench plays the
translator itself: it listens on a Unix socket, lets the server connect, and
writes synthetic events to it as frames (4-byte little-endian length, then
the JSON text), each with its time_us set to the wall clock as it is sent,
at --rate events/s or as fast as the server reads them. It opens
--connections WebSocket subscribers on GET /subscribe (text, compressed,
filtered to one collection, a mix of those, or a --population of sparse
filters), waits until all are connected, warms up, measures for --duration
seconds, and reports:

  events/s ingested by the server; messages/s and MB/s delivered in all;
  latency (receive time minus time_us) p50, p99, p99.9 and max; fewest and
  most messages per connection; connections lost; lag (events a connection
  missed, found from the time_us of what it received); the server's CPU use
  and peak RSS; and the bench's own CPU use. With --socket-timestamps, also
  the latency at the socket (the kernel's receive time minus time_us).

The server under test is started by the bench (--server brinewick, or any
program that reads the same socket frames and serves /subscribe, with
--server-cmd), or is one already running (--port and --socket; its
configuration must point at that socket). Compressed messages are counted;
with --verify a sample of all messages is checked (decompressed with the
built-in dictionary, valid JSON) and timed.

Sparse subscribers (--population KIND:SHARE,...): each one has a filter of
its own. KIND is full (no filter; also text), compressed, filtered (all on
--collection), collection (one collection each, drawn evenly from the
collections of the synthetic events), dids (--dids of the events' authors
each, drawn evenly from the --did-pool accounts that write every synthetic
event) or none (as many DIDs that no event has: a filter that matches
nothing). SHAREs are relative: full:5,collection:45,dids:50 makes 5% full,
45% collection and 50% dids. Each message is found among the events sent,
by its time_us, and checked against its subscriber's filter; for each kind
the report gives its latency and what it was due: the events sent in the
window that its filters accept, and how many of them arrived by --grace
seconds after the window (the stream goes on meanwhile). Connections come
from 127.0.0.1 and, past 25,000 of them (or with --source-addresses),
127.0.0.2 and on, each bound before it connects: one address has only about
28,000 ephemeral ports towards the server's port.

Replay from the server's event history (--server-history DIR turns it on in
the generated configuration, with no size cap): --fill N first sends N
events, before any subscriber connects, as fast as the history writer
stores them, never more than half the server's broadcast ring
(--server-buffer rounded up to a power of two, at least 1024) ahead of what
its metrics page shows stored, so that the writer loses none. It reports
the fill rate, the store's size, and any event the writer missed. Then
--replayers K more subscribers connect as the measurement starts, each
with cursor= the time_us of the first event sent, and are read on a thread
of their own. For each: events received; catch-up time, from its connect
to its first event received within 1 s of its time_us; replay rate, the
events before that over the catch-up time; and whether it got every event
from the cursor on once and in order. Reported: min, median and max of the
catch-up times and the rates, and the sum of the rates. Latency, lag and
per-connection figures are the live subscribers' alone. The window lasts
--duration; with --measure-until-caught-up it ends as soon as every
replayer has caught up (--duration is then the limit). With replayers the
warm-up lasts at least 2 s, so that no stored event is under 1 s old when
they connect.)";

// Shown as the footer of the help. The placeholder names must match those main replaces in the
// command, and the exit statuses must match its return values.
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

  # One subscriber alone replaying 2 million stored events (the live
  # stream goes on at 2,000 events/s, so that it can catch up):
  brinewick-bench --server brinewick --server-history /tmp/bwh --server-buffer 65536 --fill 2000000 \
    --connections 0 --rate 2000 --replayers 1 --measure-until-caught-up --duration 120

  # 50 subscribers replaying an hour of history (7.2 million events) while
  # 1,000 live ones get 2,000 events/s:
  brinewick-bench --server brinewick --server-history /tmp/bwh --server-buffer 65536 --fill 7200000 \
    --connections 1000 --rate 2000 --replayers 50 --measure-until-caught-up --duration 900

  # 10,000 subscribers of 10 authors each, at 2,000 events/s, the server
  # on CPU 0:
  brinewick-bench --server brinewick --connections 10000 --population dids:1 --dids 10 --rate 2000 \
    --server-cpu 0 --load-cpu 1

  # 1,000 full-stream subscribers beside 18,000 whose filters match nothing:
  brinewick-bench --server brinewick --connections 19000 --population full:1000,none:18000 --rate 2000

  # 5% full, 45% one collection, 50% 1 to 10 authors, the server on two CPUs:
  brinewick-bench --server brinewick --connections 19000 --population full:5,collection:45,dids:50 \
    --dids 1-10 --rate 2000 --server-cpu 0,2 --load-cpu 1

  # One subscriber that never reads among 100, as one JSON object:
  brinewick-bench --server brinewick --connections 100 --stall 1 --json

Exit status: 0 after a measurement (losses and lag are reported, not
errors), 1 when the server or the subscriptions could not be set up, 2 for a
bad command line.)";

}  // namespace

int main(int argc, char** argv) {
  // Set up as the other tools' are: the calls are CLI11's, the name, texts
  // and width this tool's.
  CLI::App app{kDescription, "brinewick-bench"};
  app.footer(kExamples);
  app.set_version_flag("-V,--version", "brinewick-bench " BRINEWICK_VERSION);
  app.get_formatter()->column_width(30);
  // Must outlive the parse: the options registered below hold references to its members and write
  // to them when app.parse runs.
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
  app.add_option("--server-history", o.server_history,
                 "History store directory for --server brinewick: turns on [extensions] history "
                 "(no size cap) and live_options")
      ->needs(server_opt);
  app.add_option("--fill", o.fill,
                 "Before the subscribers connect, send this many events into the server's history, as fast as it "
                 "stores them without losing any (default 0)");
  auto* replayers_opt =
      app.add_option("--replayers", o.replayers,
                     "When the measurement starts, this many more subscribers connect with cursor= the first event "
                     "sent, replay the history and join the live stream (default 0)")
          ->check(CLI::Range(0, 60000));
  app.add_flag("--measure-until-caught-up", o.measure_until_caught_up,
               "End the measurement once every replayer has caught up (or ended), --duration at the latest")
      ->needs(replayers_opt);
  app.add_option("--server-pid", o.server_pid, "Pid of an already running server, for its CPU and memory figures")
      ->excludes(server_opt)
      ->excludes(cmd_opt);
  app.add_option("--redis-url", o.redis_url,
                 "Publish the events to a Redis stream at this URL instead of a Unix socket; --server brinewick reads it");
  app.add_option("--redis-stream", o.redis_stream, "The stream's key with --redis-url (default brinewick-bench)");
  app.add_option("--redis-read-gather-ms", o.redis_gather_ms,
                 "redis_read_gather_ms for --server brinewick with --redis-url (default 1, the server's)")
      ->check(CLI::Range(0, 1000));
  app.add_option("--socket", o.socket, "Unix socket to listen on as the translator (default: a temporary one)");
  app.add_option("-p,--port", o.port, "WebSocket port of the server on 127.0.0.1 (default: a free one)");
  app.add_option("--server-cpu", o.server_cpu, "Pin the server to this CPU, or these (0,2 or 2-3)");
  app.add_option("--load-cpu", o.load_cpu, "Pin the bench (translator and subscribers) to this CPU")
      ->check(CLI::NonNegativeNumber);
  app.add_option("-c,--connections", o.connections, "Live subscribers (default 100; 0 only with --replayers)")
      ->check(CLI::Range(0, 60000));
  auto* mix_opt = app.add_option("--mix", o.mix, "Ratio TEXT:COMPRESSED:FILTERED of the subscribers (default 1:0:0)");
  auto* compress_opt =
      app.add_flag("--compress", o.compress, "All subscribers compressed (compress=true)")->excludes(mix_opt);
  app.add_option("--population", o.population,
                 "Shares of the kinds of subscribers, KIND:SHARE,... with KIND full, compressed, filtered, "
                 "collection, dids or none (see above)")
      ->excludes(mix_opt)
      ->excludes(compress_opt);
  app.add_option("--dids", o.dids, "DIDs per dids and none subscriber: N, or LOW-HIGH drawn evenly (default 10)");
  app.add_option("--did-pool", o.did_pool,
                 "Accounts that write the synthetic events, which the dids subscribers' DIDs are drawn from "
                 "(default 4000)")
      ->check(CLI::Range(1, 4'000'000));
  app.add_option("--grace", o.grace,
                 "With --population: seconds after the window in which its events still count as delivered "
                 "(default 1)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--source-addresses", o.source_addresses,
                 "Connect from 127.0.0.1 to 127.0.0.N, in turn (default: one address per 25,000 connections)")
      ->check(CLI::Range(1, 254));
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
  app.add_flag("--socket-timestamps", o.socket_timestamps,
               "Also report the latency at the socket: the kernel's receive time (SO_TIMESTAMPNS) minus time_us, which "
               "leaves out how long the bench took to get to a readable socket. The kernel then timestamps every "
               "packet, which costs both processes a little");
  app.add_flag("--json", o.json, "Print the result as one JSON object on standard output (the text goes to standard error)");
  app.add_flag("-q,--quiet", o.quiet, "No progress lines");
  // The rules that span several options are checked inside this try and thrown as CLI11's own
  // error type, so they are printed and end the program just as a malformed option does.
  try {
    app.parse(argc, argv);
    const bool spawning = !o.server.empty() || !o.server_cmd.empty();
    if (!spawning && (o.port == 0 || o.socket.empty()))
      throw CLI::ValidationError("give --server or --server-cmd, or --port and --socket of a running server");
    if (o.connections == 0 && o.replayers == 0)
      throw CLI::ValidationError("--connections 0 is for runs of replayers alone: give --replayers");
    // The test for a stall above 0 comes first because a run of replayers alone has 0 connections,
    // and 0 >= 0 would reject it. At least one live subscriber has to keep reading, since stalled
    // ones are left out of the delivery figures.
    if (o.stall > 0 && o.stall >= o.connections) throw CLI::ValidationError("--stall must be below --connections");
    // Applies to --server brinewick, whose configuration is generated here. For another command or
    // a running server the bench cannot tell whether history is on until fill_history reads the
    // metrics page.
    if (!o.server.empty() && o.server_history.empty() && (o.fill > 0 || o.replayers > 0))
      throw CLI::ValidationError("--fill and --replayers need the server's history: give --server-history DIR");
  } catch (const CLI::ParseError& e) {
    // CLI11 also reports --help and --version through this exception, and app.exit returns 0 for
    // them. Any other code becomes 2, the status for a bad command line.
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }
  g_quiet = o.quiet;

  std::size_t n_text = 0, n_compressed = 0, n_filtered = 0;
  Counts counts;
  std::uint32_t dids_min = 10, dids_max = 10;
  cpu_set_t server_cpus;
  CPU_ZERO(&server_cpus);
  // Stays -1 when the server is not to be pinned, and is tested for that further down. Otherwise
  // it is the lowest CPU of the list, so 2-3 gives 2; the whole set is still what the server gets.
  int first_server_cpu = -1;
  {
    std::string why;
    // Either parser fills the first three counts, but only --population sets the collection, dids
    // and none counts, which stay 0 with --mix.
    if (!o.population.empty()) {
      if (!split_population(o, counts, why)) {
        complain("{}", why);
        return 2;
      }
      n_text = counts.text;
      n_compressed = counts.compressed;
      n_filtered = counts.filtered;
    } else if (!split_mix(o, n_text, n_compressed, n_filtered, why)) {
      complain("{}", why);
      return 2;
    }
    if (!split_dids(o.dids, dids_min, dids_max, why)) {
      complain("{}", why);
      return 2;
    }
    if (!o.server_cpu.empty()) {
      if (!bench::parse_cpu_list(o.server_cpu, server_cpus, why)) {
        complain("--server-cpu: {}", why);
        return 2;
      }
      for (int c = 0; c < CPU_SETSIZE && first_server_cpu < 0; ++c)
        if (CPU_ISSET(c, &server_cpus)) first_server_cpu = c;
    }
  }
  // Rounds up: 25,000 connections need one address and 25,001 need two. The lower bound of 1
  // covers a run with 0 live connections, for which the division gives 0.
  const std::size_t source_addresses =
      o.source_addresses > 0 ? o.source_addresses : std::max<std::size_t>(1, (o.connections + 24'999) / 25'000);
  if (n_compressed > 0 && !brinewick::dict::available() && o.verify)
    note("this build has no zstd dictionary: compressed messages will be counted but not checked");

  bench::prepare_process(on_signal);

  // Read before the bench pins itself. A child inherits its parent's CPU mask, so spawn is handed
  // this full one; otherwise an unpinned server could end up sharing the single CPU meant for the
  // load.
  cpu_set_t all_cpus;
  CPU_ZERO(&all_cpus);
  ::sched_getaffinity(0, sizeof all_cpus, &all_cpus);

  const bool spawning = !o.server.empty() || !o.server_cmd.empty();
  // Declared before the feed and the subscribers, so it is destroyed after them, and the directory
  // goes once the users of its socket are gone. This holds for the early returns as well.
  TempDir tmp;
  {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array,
    // not a pointer to a literal.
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
  // The first free port has not been bound by anyone yet, so the second search may return the same
  // number. The server could not bind both of its listeners to it.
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
    fc.redis_url = o.redis_url;
    fc.redis_stream = o.redis_stream;
    fc.rate = o.rate;
    fc.seed = o.seed;
    fc.pool_events = o.pool;
    fc.match_collection = o.collection;
    fc.authors = o.did_pool;
    // The feed's log of matching events is needed when there are filtered subscribers, all of whom
    // share the one --collection. The population's collection and dids kinds have a filter each,
    // so this single log would not serve them.
    fc.track_matching = n_filtered > 0;
    feed = std::make_unique<bench::Feed>(fc);
  } catch (const std::exception& e) {
    complain("{}", e.what());
    return 1;
  }
  if (n_filtered > 0 && feed->pool_matching_share() == 0)
    note("warning: no synthetic event has collection {}; the filtered subscribers will get nothing", o.collection);

  std::string why;
  // Comes before feed->start and the replay thread because a new thread inherits the CPU mask of
  // the one that creates it. Pinned later, threads already running would keep the wider mask.
  if (o.load_cpu >= 0 && !bench::pin_self(o.load_cpu, why)) {
    complain("{}", why);
    return 1;
  }
  feed->start();

  bench::Result r;
  r.label = o.label;
  r.server_cpu = first_server_cpu;
  r.server_cpus = o.server_cpu;
  r.load_cpu = o.load_cpu;
  r.population = o.population;
  r.source_addresses = source_addresses;
  pid_t child = -1;
  long server_pid = o.server_pid;
  const std::string log_path = tmp.path + "/server.log";
  auto server_log_tail = [&] {
    if (child <= 0) return;
    const std::string tail = bench::file_tail(log_path, 3000);
    if (!tail.empty()) std::fputs(fmt::format("--- server output (last lines) ---\n{}---\n", tail).c_str(), stderr);
  };
  // Does nothing while child is 0 or less. A server the bench only attached to, with or without
  // --server-pid, is therefore left running, and so is nothing signalled once child has been reset
  // after the server's end.
  auto stop_server = [&] {
    if (child > 0) bench::stop_child(child, 5000);
  };

  if (spawning) {
    std::string cmd = o.server_cmd;
    if (!o.server.empty()) {
      const std::string bin = o.server_bin.empty() ? default_server_bin() : o.server_bin;
      // Checked here because the command goes through a shell, where a missing binary would show
      // up later and less clearly, as a server that ended before it was ready.
      if (::access(bin.c_str(), X_OK) != 0) {
        complain("cannot run {}: build it first (ninja brinewick-server), or give --server-bin", bin);
        return 1;
      }
      const std::string config = tmp.path + "/brinewick.toml";
      // The stream is a temporary, closed at the end of the statement. The file is therefore
      // complete on disk before the appends below open it again and before the server starts. The
      // subscriber limit leaves room for the live ones, the replayers and 64 more.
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
          socket_path, port, o.connections + o.replayers + 64, o.server_buffer, metrics_port);
      // The table header is written once here, although two options add keys under it: TOML does
      // not allow the same table to be defined twice.
      if (!o.server_history.empty() || !o.redis_url.empty()) std::ofstream(config, std::ios::app) << "[extensions]\n";
      if (!o.server_history.empty())
        std::ofstream(config, std::ios::app) << fmt::format(
            "history = true\n"
            "history_path = {}\n"
            "history_max_bytes = 0\n"
            "live_options = true\n",
            toml_string(o.server_history));
      if (!o.redis_url.empty())
        std::ofstream(config, std::ios::app)
            << fmt::format("redis_url = {}\nredis_stream = {}\nredis_read_gather_ms = {}\n", toml_string(o.redis_url),
                           toml_string(o.redis_stream), o.redis_gather_ms);
      cmd = bench::shell_quote(bin) + " --config " + bench::shell_quote(config);
    }
    // Replaces every occurrence, so a command may use a placeholder several times or not at all.
    // The expanded text is what the report shows as the server's command.
    cmd = replace_all(cmd, "{socket}", socket_path);
    cmd = replace_all(cmd, "{port}", std::to_string(port));
    cmd = replace_all(cmd, "{metrics_port}", std::to_string(metrics_port));
    r.server_command = cmd;
    child = bench::spawn(cmd, log_path, first_server_cpu >= 0 ? &server_cpus : nullptr, all_cpus, why);
    if (child < 0) {
      complain("cannot start the server: {}", why);
      return 1;
    }
    server_pid = child;
    note("started the server (pid {}): {}", child, cmd);
  } else if (server_pid > 0 && first_server_cpu >= 0) {
    if (!bench::pin_process(static_cast<pid_t>(server_pid), server_cpus, why)) note("{}", why);
  }
  r.server_pid = server_pid;

  // Wait for the server: attached to the socket and accepting on its port.
  {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.start_timeout));
    bool attached = false, listening = false;
    while (!g_stop && Clock::now() < deadline && !(attached && listening)) {
      // Once either condition has been seen it stays true and is not asked again, so no further
      // test connections are made to a port that has already accepted one.
      attached = attached || feed->attached();
      listening = listening || bench::port_accepts(port);
      // Noticing the child's end here reports it at once instead of after the whole start timeout.
      // child is reset so that nothing later treats the old pid as running.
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

  // Every event sent before the warm-up (the fill) or at its start must be
  // over a second old when the replayers come: one younger than that would
  // count as live, and its replayer as caught up, at once.
  const double warmup = o.replayers > 0 ? std::max(o.warmup, 2.0) : o.warmup;
  if (warmup > o.warmup) note("with --replayers the warm-up lasts at least 2 s");

  // The history, filled before anyone subscribes.
  MetricsSource metrics;
  // A server the bench started was offered a metrics port of its own, so that is tried first and
  // the WebSocket port second. For a running server the WebSocket port is the only one known.
  metrics.ports[0] = spawning ? metrics_port : port;
  metrics.ports[1] = spawning ? port : 0;
  std::optional<std::string> server_end;
  if (o.fill > 0) {
    // Half the ring: the writer may be that far behind and still lose nothing.
    const std::uint64_t step = std::max<std::uint64_t>(1, server_ring(o.server_buffer) / 2);
    note("filling the history with {} events, at most {} unstored at a time", o.fill, step);
    r.fill = fill_history(*feed, metrics, o.fill, step, child, server_end);
    if (!o.server_history.empty()) r.fill->disk_bytes = bench::directory_bytes(o.server_history);
    const auto& f = *r.fill;
    note("fill: {} events stored in {:.2f} s ({:.0f} events/s){}", f.stored, f.seconds, f.per_s(),
         f.missed > 0 ? fmt::format("; THE HISTORY WRITER MISSED {} EVENTS", f.missed) : "");
    if (!f.complete) {
      // An incomplete fill ends the run: replayers would start from a history with an unknown part
      // missing, and their figures would mean little.
      complain("the fill did not complete: {}", f.why);
      feed->stop();
      if (server_end) child = -1;
      stop_server();
      server_log_tail();
      return 1;
    }
  }

  // Subscribers. Their settings come from the options one by one, as the
  // feed's did above: each part takes its own.
  bench::SubscriberConfig sc;
  sc.port = port;
  sc.text = n_text;
  sc.compressed = n_compressed;
  sc.filtered = n_filtered;
  sc.collection = o.collection;
  sc.by_collection = counts.collection;
  sc.by_dids = counts.dids;
  sc.nothing = counts.none;
  sc.dids_min = dids_min;
  sc.dids_max = dids_max;
  sc.seed = o.seed;
  sc.source_addresses = source_addresses;
  sc.stall = o.stall;
  sc.verify = o.verify;
  sc.verify_every = o.verify_every;
  sc.rcvbuf = o.rcvbuf;
  sc.socket_timestamps = o.socket_timestamps;
  const auto dict = brinewick::dict::builtin();
  std::unique_ptr<bench::Subscribers> subs;
  try {
    // Receives the feed as a raw pointer, so the feed must outlive the subscribers; being declared
    // earlier in main, it does. The dictionary's view may be empty, which is the case in a build
    // without one.
    subs = std::make_unique<bench::Subscribers>(sc, feed->all_log(), feed->matching_log(),
                                                dict ? *dict : std::span<const unsigned char>{}, feed.get());
  } catch (const std::exception& e) {
    complain("{}", e.what());
    stop_server();
    return 1;
  }
  {
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.connect_timeout));
    auto next_note = start + std::chrono::seconds(2);
    // One failed subscription ends the wait, since the measurement needs the full number and
    // waiting longer would not bring it back. The polls here drive the connecting itself as well
    // as any reading.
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
         std::chrono::duration<double>(Clock::now() - start).count(), warmup);
  }

  // Traffic, warm-up, measurement.
  feed->go();
  const auto warm_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  run_until(*subs, warm_end, child, server_end);
  // Opens the window. What arrived during the warm-up is already in these totals and so drops out
  // when they are subtracted from the closing sample.
  const Sample a = take_sample(*subs, *feed, server_pid);
  const bool accounting = !o.population.empty();
  // Event numbers, not times, bound what the subscribers are due: the number sent up to this
  // sample is the lower bound, and the number at the closing sample the upper one. Events of the
  // warm-up are thus left out even if they arrive late.
  if (accounting) subs->set_due_from(a.events);
  // The replayers come as the window opens, so that it covers their replay.
  // They are read on a thread of their own: their bulk would otherwise hold
  // up the reads of the live subscribers and show as live latency that the
  // server did not cause.
  const std::int64_t cursor = feed->first_time_us() > 0 ? feed->first_time_us() : bench::wall_clock_us();
  std::unique_ptr<bench::Subscribers> replay_subs;
  std::thread replay_thread;
  std::atomic<bool> replay_stop{false};
  // The reader thread's CPU time and the time it took, until every replayer
  // had caught up (or to the end of the window).
  double replay_cpu_s = 0, replay_busy_s = 0, replay_cpu_total_s = 0;
  if (o.replayers > 0) {
    bench::SubscriberConfig rc = sc;
    // Starts from the live settings so that port, verification and socket options agree, then
    // clears every kind. This second object holds the replayers alone, and their messages cannot
    // enter the live counts or latencies.
    rc.text = rc.compressed = rc.filtered = rc.stall = 0;
    rc.by_collection = rc.by_dids = rc.nothing = 0;
    replay_subs = std::make_unique<bench::Subscribers>(rc, feed->all_log(), nullptr, std::span<const unsigned char>{});
    replay_subs->add_replayers(o.replayers, cursor, kLiveWithinUs);
    note("{} replayers connecting with cursor={}", o.replayers, cursor);
    // Captures by reference variables that live in main until after the join. The polls wait up to
    // 20 ms, which is also about how long the thread takes to see the stop flag when nothing
    // arrives.
    replay_thread = std::thread([&replay_subs, &replay_stop, &replay_cpu_s, &replay_busy_s, &replay_cpu_total_s] {
      const double cpu0 = bench::thread_cpu_seconds();
      const auto t0 = Clock::now();
      bool settled = false;
      for (long guard = 0; guard < 1'000'000'000 && !replay_stop.load(std::memory_order_acquire); ++guard) {
        replay_subs->poll(20);
        // Recorded once. Later CPU time belongs to following the live stream and would dilute the
        // figure for the replay itself.
        if (!settled && replay_subs->replayers_settled()) {
          settled = true;
          replay_cpu_s = bench::thread_cpu_seconds() - cpu0;
          replay_busy_s = std::chrono::duration<double>(Clock::now() - t0).count();
        }
      }
      replay_cpu_total_s = bench::thread_cpu_seconds() - cpu0;
      // Some replayer was still behind when the window closed, so the whole run of the thread
      // counts as its replay time.
      if (!settled) {
        replay_cpu_s = replay_cpu_total_s;
        replay_busy_s = std::chrono::duration<double>(Clock::now() - t0).count();
      }
    });
  }
  subs->set_measuring(true);
  note("measuring for {} s{}", o.duration, o.measure_until_caught_up ? " at most, until every replayer has caught up" : "");
  // The deadline counts from the opening sample, not from now, so the time spent setting up the
  // replayers is part of the window and does not lengthen it. A null settled argument makes
  // run_until wait for the full duration.
  run_until(*subs, a.at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration)), child,
            server_end, o.measure_until_caught_up ? replay_subs.get() : nullptr);
  subs->set_measuring(false);
  // Taken before the grace period, so the extra time changes neither the rates nor the message
  // counts, just the tally of what was due.
  const Sample b = take_sample(*subs, *feed, server_pid);
  if (accounting) {
    // The window's events that are still on their way count as delivered
    // when they arrive within the grace period; the stream goes on.
    subs->set_due_until(b.events);
    run_until(*subs, Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.grace)),
              child, server_end);
  }
  std::vector<bench::ReplayerCounts> replayers;
  // The stop flag is set first and the counts are read after the join, when the other thread can
  // no longer change them.
  if (replay_thread.joinable()) {
    replay_stop.store(true, std::memory_order_release);
    replay_thread.join();
    replayers = replay_subs->replayers();
  }
  if (!o.server_history.empty() || o.fill > 0 || o.replayers > 0) {
    // Fetched while the server is still up. When it has already ended there is no page to ask for,
    // and the history part of the report is left out.
    const auto page = server_end ? std::nullopt : metrics.fetch();
    if (page) {
      bench::HistoryResult h;
      h.written = counter(page, kWritten);
      h.missed = counter(page, kMissed);
      h.replayed = counter(page, kReplayed);
      h.replaying = counter(page, kReplaying);
      h.size_bytes = counter(page, kSize);
      if (!o.server_history.empty()) h.disk_bytes = bench::directory_bytes(o.server_history);
      r.history = h;
    }
  }
  // Read before the server is stopped, because its entry under /proc goes away with the process.
  // VmHWM is the peak of resident memory and VmRSS the present amount.
  if (server_pid > 0) {
    r.server_peak_rss = bench::process_status_bytes(static_cast<pid_t>(server_pid), "VmHWM");
    r.server_rss = bench::process_status_bytes(static_cast<pid_t>(server_pid), "VmRSS");
  }
  // Latched before the shutdown, so a signal that arrives while things are being closed does not
  // mark a complete measurement as interrupted.
  const bool interrupted = g_stop != 0;

  feed->stop();
  subs->close_all();
  if (replay_subs) replay_subs->close_all();
  if (server_end) child = -1;
  stop_server();

  // The figures.
  const double secs = std::chrono::duration<double>(b.at - a.at).count();
  r.connections = subs->total();
  r.stalled = o.stall;
  r.collection = n_filtered > 0 ? o.collection : "";
  r.rate_target = o.rate;
  r.warmup_s = warmup;
  r.duration_s = secs;
  r.events_written = b.events - a.events;
  // The mean frame includes the 4-byte length in front of the JSON text, which is not part of the
  // event.
  r.mean_event_bytes = feed->mean_frame_bytes() - 4;
  // Events written may still wait in the socket unread. If 10,000 were written and the backlog
  // grew by 300,000 bytes at 300 bytes a frame, 1,000 are still waiting and 9,000 were ingested. A
  // shrinking backlog adds to the count instead. The mean makes this an estimate, hence the lower
  // bound of 0 on the rate.
  const double backlog_change = static_cast<double>(b.backlog - a.backlog) / feed->mean_frame_bytes();
  r.ingested_per_s = std::max(0.0, (static_cast<double>(r.events_written) - backlog_change) / secs);
  // A second view of throughput, from the newest event the subscribers have seen. A value of 0 in
  // the opening sample means none had been seen, so there is no starting point to subtract and the
  // figure is left out.
  if (a.newest_seen > 0 && b.newest_seen >= a.newest_seen)
    r.seen_per_s = static_cast<double>(b.newest_seen - a.newest_seen) / secs;

  // Sets the order of the kinds in the report. The enum value itself indexes the latency and due
  // arrays, so this list can be reordered freely.
  const bench::Kind kind_order[] = {bench::Kind::Text,       bench::Kind::Compressed, bench::Kind::Filtered,
                                    bench::Kind::Collection, bench::Kind::Dids,       bench::Kind::Nothing};
  const auto due = accounting ? subs->due_counts() : std::array<bench::DueCounts, bench::kKinds>{};
  if (accounting) {
    r.due = bench::DueResult{};
    r.grace_s = o.grace;
  }
  bool first = true;
  for (const bench::Kind k : kind_order) {
    bench::KindResult kr;
    kr.name = bench::kind_name(k);
    {
      const bench::Histogram& h = subs->window().kind_latency[static_cast<std::size_t>(k)];
      // The histograms hold microseconds and the report shows milliseconds, hence the division:
      // 2,500 becomes 2.5.
      kr.latency = bench::Latency{h.count(), h.quantile(0.50) / 1000, h.quantile(0.99) / 1000, h.quantile(0.999) / 1000,
                                  static_cast<double>(h.max()) / 1000};
    }
    const bench::DueCounts& d = due[static_cast<std::size_t>(k)];
    if (accounting && d.connections > 0) {
      kr.due = bench::DueResult{d.due, d.delivered, d.short_connections};
      r.due->due += d.due;
      r.due->delivered += d.delivered;
      r.due->short_connections += d.short_connections;
    }
    bool kfirst = true;
    // The two samples are paired by index. This works because no connection is added to this
    // object between them; the replayers have an object of their own.
    for (std::size_t i = 0; i < b.counts.size(); ++i) {
      const auto& cb = b.counts[i];
      const auto& ca = a.counts[i];
      // A stalled connection does not read, so it would drag the fewest count towards 0 and say
      // nothing about the server's delivery to the others.
      if (cb.kind != k || cb.stalled) continue;
      const std::uint64_t m = cb.messages - ca.messages;
      ++kr.connections;
      kr.messages += m;
      kr.payload_bytes += cb.payload_bytes - ca.payload_bytes;
      r.wire_bytes += cb.wire_bytes - ca.wire_bytes;
      // The first connection sets both ends, since an initial 0 would otherwise stay as the
      // minimum. There is one flag for the kind and one for the whole report.
      kr.fewest = kfirst ? m : std::min(kr.fewest, m);
      kr.most = kfirst ? m : std::max(kr.most, m);
      r.fewest = first ? m : std::min(r.fewest, m);
      r.most = first ? m : std::max(r.most, m);
      kfirst = first = false;
    }
    // A kind without a reading connection gets no row in the report.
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
  if (o.socket_timestamps) {
    const bench::Histogram& h = w.socket_latency;
    r.socket_latency = bench::Latency{h.count(), h.quantile(0.50) / 1000, h.quantile(0.99) / 1000,
                                      h.quantile(0.999) / 1000, static_cast<double>(h.max()) / 1000};
  }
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
  // In percent of one CPU, so a server that used 7.5 CPU seconds in a 5 s window shows 150.
  // Missing when either sample could not read the process.
  if (a.server_cpu && b.server_cpu) r.server_cpu_percent = (*b.server_cpu - *a.server_cpu) / secs * 100;
  r.bench_cpu_percent = (b.self_cpu - a.self_cpu) / secs * 100;
  r.receiver_cpu_percent = (b.thread_cpu - a.thread_cpu) / secs * 100;
  // The feed has no CPU clock of its own here, so its share is what remains of the whole process
  // after the receiver and the replay thread. The replay thread's total also covers time after the
  // closing sample, which can push the remainder below 0; it is then shown as 0.
  r.translator_cpu_percent = std::max(0.0, r.bench_cpu_percent - r.receiver_cpu_percent - replay_cpu_total_s / secs * 100);
  r.reads = b.reads - a.reads;
  // The first connection to the feed is the normal one, and only those after it count as
  // reconnects.
  r.translator_reconnects = feed->connections() > 0 ? feed->connections() - 1 : 0;

  if (replay_subs) {
    r.replay = replay_figures(replayers, cursor, feed->all_log());
    // Two different bases: the first percentage is over the time until the replayers settled and
    // shows whether the reader was the limit, while the second spreads all of the thread's CPU
    // time over the window.
    r.replay->receiver_cpu_percent = replay_busy_s > 0 ? replay_cpu_s / replay_busy_s * 100 : 0;
    r.replay->window_cpu_percent = secs > 0 ? replay_cpu_total_s / secs * 100 : 0;
    const auto& t = replay_subs->totals();
    // The replayers' checks are added to the live subscribers' totals, but a failure text from a
    // live subscriber is kept in preference to one from a replayer.
    r.verified += t.verified;
    r.verify_failed += t.verify_failed;
    if (r.first_verify_failure.empty()) r.first_verify_failure = t.first_verify_failure;
    r.protocol_errors += t.protocol_errors;
    if (t.no_time > 0) r.warnings.push_back(fmt::format("{} replayed message(s) had no time_us", t.no_time));
    if (r.replay->receiver_cpu_percent > 90)
      r.warnings.push_back(fmt::format(
          "the bench thread that reads the replayers was busy ({:.0f}% CPU): the replay rates may be the bench's limit",
          r.replay->receiver_cpu_percent));
  }

  if (r.fill && r.fill->missed > 0)
    r.warnings.push_back(fmt::format("the history writer missed {} events during the fill", r.fill->missed));
  // This counter runs since the server started, so it includes what the fill missed. The warning
  // appears when it is higher than that number, meaning that events were missed at some other
  // time.
  if (r.history && r.history->missed && *r.history->missed > (r.fill ? r.fill->missed : 0))
    r.warnings.push_back(fmt::format("the history writer missed {} events in all", *r.history->missed));
  if (r.replay) {
    const auto& rp = *r.replay;
    if (rp.caught_up < rp.each.size())
      r.warnings.push_back(fmt::format("{} of {} replayers had not caught up when the window ended{}",
                                       rp.each.size() - rp.caught_up, rp.each.size(),
                                       o.measure_until_caught_up ? "" : " (a longer --duration, or --measure-until-caught-up)"));
    if (rp.missing > 0 || rp.extra > 0 || rp.out_of_order > 0)
      r.warnings.push_back(fmt::format("replayers: {} events missing, {} extra, {} out of order", rp.missing, rp.extra,
                                       rp.out_of_order));
  }
  if (interrupted) r.warnings.push_back("interrupted: the window is shorter than asked");
  if (server_end) r.warnings.push_back(fmt::format("the server {} during the run", *server_end));
  if (r.translator_reconnects > 0)
    r.warnings.push_back(fmt::format("the server reconnected to the translator socket {} time(s){}", r.translator_reconnects,
                                     feed->error().empty() ? "" : " (" + feed->error() + ")"));
  // When the bench is pinned, its threads share one CPU and the total says whether that CPU is
  // full. Unpinned, the total may pass 100% harmlessly, so the receiving thread, which cannot use
  // more than one CPU, is what counts.
  if ((o.load_cpu >= 0 && r.bench_cpu_percent > 90) || r.receiver_cpu_percent > 90)
    r.warnings.push_back(fmt::format(
        "the bench itself was busy ({:.0f}% CPU): it may have been the bottleneck, so the delivery figures are a lower bound",
        r.bench_cpu_percent));
  // Allows 5% for the estimate and for timing: with --rate 2000 the warning appears below 1,900
  // events/s. At rate 0 there is no target to compare with.
  if (o.rate > 0 && r.ingested_per_s < o.rate * 0.95)
    r.warnings.push_back(fmt::format("the server took only {:.0f} of the {:.0f} events/s offered", r.ingested_per_s, o.rate));
  if (r.verify_failed > 0) r.warnings.push_back(fmt::format("{} message(s) failed the check", r.verify_failed));
  if (r.protocol_errors > 0) r.warnings.push_back(fmt::format("{} WebSocket protocol error(s)", r.protocol_errors));
  if (subs->totals().no_time > 0)
    r.warnings.push_back(fmt::format("{} text message(s) had no time_us", subs->totals().no_time));
  if (r.unexpected > 0)
    r.warnings.push_back(fmt::format("{} message(s) reached a filtered subscriber that did not ask for them", r.unexpected));
  if (r.due && r.due->missing() > 0)
    r.warnings.push_back(fmt::format("{} of the {} messages due did not arrive within {:g} s of the window", r.due->missing(),
                                     r.due->due, o.grace));

  const std::string text = bench::render_text(r);
  // With --json standard output carries the JSON object alone, so it can be piped into another
  // program while the readable report still shows on the terminal.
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

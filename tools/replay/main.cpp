// brinewick-replay: stands in for the translator. It listens on a Unix socket,
// lets brinewick-server connect, and writes events to it as frames (4-byte
// little-endian length, then the JSON text), read from a JSON-lines file or
// made up by the synthetic generator, as fast as the server reads them or at
// a fixed rate. Or it publishes them as entries of a Redis stream, in the
// translator's entry format, for servers that read the stream.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/link_frame.h"
#include "core/redis/client.h"
#include "core/redis/id_allocator.h"
#include "core/redis/stream_id.h"
#include "core/redis/url.h"
#include "synthetic/synthetic.h"
#include "core/util/os_error.h"
#include "core/util/token_bucket.h"
#include "core/util/tool_line.h"
#include "core/util/unix_listener.h"
#include "json_line.h"

namespace {

using namespace brinewick;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
bool should_stop() { return g_stop != 0; }

template <class... Args>
void log(fmt::format_string<Args...> f, Args&&... args) {
  util::print_tool_line("brinewick-replay", f, std::forward<Args>(args)...);
}

std::int64_t wall_clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// ---------------------------------------------------------------------------
// Event sources

class Source {
 public:
  virtual ~Source() = default;
  // Appends the next event body to out; false when there are no more.
  virtual bool next(std::string& out) = 0;
  // The same for a stream entry: the event's time_us is stamped with ids
  // (which holds it at or above the newest ID's time, and is then asked for
  // the entry's ID) and written so; seq is the event's line number in the
  // file, or its place (from 1) among the generated ones.
  virtual bool next_entry(std::string& out, redis::IdAllocator& ids, std::int64_t& seq) = 0;
};

// The good lines of a JSON-lines file, sent as they are (or with their
// time_us replaced), once or over and over.
class FileSource final : public Source {
 public:
  struct Line {
    std::string text;
    std::size_t time_us_at;
    std::size_t time_us_len;
    std::size_t line_no = 0;
    std::int64_t time_us = -1;  // the value, when it is a whole number
  };

  FileSource(std::vector<Line> lines, bool loop, bool stamp)
      : lines_(std::move(lines)), loop_(loop), stamp_(stamp) {}

  bool next(std::string& out) override {
    if (pos_ == lines_.size()) {
      if (!loop_) return false;
      pos_ = 0;
    }
    const Line& l = lines_[pos_++];
    if (!stamp_ || l.time_us_at == std::string::npos) {
      out += l.text;
      return true;
    }
    out.append(l.text, 0, l.time_us_at);
    append_int(out, wall_clock_us());
    out.append(l.text, l.time_us_at + l.time_us_len);
    return true;
  }

  bool next_entry(std::string& out, redis::IdAllocator& ids, std::int64_t& seq) override {
    if (pos_ == lines_.size()) {
      if (!loop_) return false;
      pos_ = 0;
    }
    const Line& l = lines_[pos_++];
    seq = static_cast<std::int64_t>(l.line_no);
    const std::int64_t t = ids.stamp_at(stamp_ ? wall_clock_us() : l.time_us);
    if (t == l.time_us) {
      out += l.text;
      return true;
    }
    out.append(l.text, 0, l.time_us_at);
    append_int(out, t);
    out.append(l.text, l.time_us_at + l.time_us_len);
    return true;
  }

 private:
  std::vector<Line> lines_;
  std::size_t pos_ = 0;
  bool loop_;
  bool stamp_;
};

// Made-up events. Without --stamp their times come from a fixed clock that
// starts at 2024-10-27 and advances 20 µs per event, so a seed gives the same
// bytes every run.
class SyntheticSource final : public Source {
 public:
  SyntheticSource(std::uint64_t seed, bool stamp) : gen_(seed), stamp_(stamp) {}

  bool next(std::string& out) override {
    virtual_us_ += 20;
    gen_.next_into(out, stamp_ ? wall_clock_us() : virtual_us_);
    return true;
  }

  bool next_entry(std::string& out, redis::IdAllocator& ids, std::int64_t& seq) override {
    virtual_us_ += 20;
    gen_.next_into(out, ids.stamp_at(stamp_ ? wall_clock_us() : virtual_us_));
    seq = ++made_;
    return true;
  }

 private:
  synth::Generator gen_;
  bool stamp_;
  std::int64_t virtual_us_ = 1'730'000'000'000'000;
  std::int64_t made_ = 0;
};

// Reads and checks the file. Bad lines are reported as "<path>:<line>: <reason>";
// returns nothing when --strict and a line is bad, or the file cannot be read.
// For a stream every line needs a whole number in time_us (its entry's ID).
std::optional<std::vector<FileSource::Line>> load_lines(const std::string& path, bool strict, bool need_time) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) {
    log("cannot open {}: {}", path, util::os_error_description(errno));
    return std::nullopt;
  }
  std::string data;
  char chunk[1 << 16];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0;) data.append(chunk, n);
  if (std::ferror(f.get())) {
    log("cannot read {}: {}", path, util::os_error_description(errno));
    return std::nullopt;
  }

  std::vector<FileSource::Line> lines;
  std::size_t bad = 0;
  std::size_t line_no = 0;
  for (std::size_t at = 0; at < data.size();) {
    std::size_t end = data.find('\n', at);
    if (end == std::string::npos) end = data.size();
    std::string_view line(data.data() + at, end - at);
    at = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;

    std::string reason;
    const replay::LineCheck check = replay::check_line(line);
    if (line.size() > link::MAX_LINK_FRAME_BYTES) {
      reason = fmt::format("line is {} bytes, more than a frame can carry ({})", line.size(), link::MAX_LINK_FRAME_BYTES);
    } else if (!check.ok) {
      reason = check.reason;
    }
    std::int64_t time_us = -1;
    if (reason.empty() && need_time) {
      if (check.time_us_at == std::string_view::npos) {
        reason = "no top-level time_us, which a stream entry's ID is made of";
      } else {
        const char* b = line.data() + check.time_us_at;
        const char* e = b + check.time_us_len;
        const auto r = std::from_chars(b, e, time_us);
        if (r.ec != std::errc() || r.ptr != e || time_us < 0) {
          reason = "time_us is not a whole number of microseconds, which a stream entry's ID needs";
          time_us = -1;
        }
      }
    }
    if (!reason.empty()) {
      std::fputs(fmt::format("{}:{}: {}\n", path, line_no, reason).c_str(), stderr);
      if (strict) {
        log("stopping: {} has a bad line and --strict is set", path);
        return std::nullopt;
      }
      ++bad;
      continue;
    }
    lines.push_back({std::string(line), check.time_us_at, check.time_us_len, line_no, time_us});
  }
  if (bad > 0) log("skipped {} bad line{} of {}", bad, bad == 1 ? "" : "s", path);
  if (lines.empty()) {
    log("{} holds no events", path);
    return std::nullopt;
  }
  log("loaded {} events from {}", lines.size(), path);
  return lines;
}

// ---------------------------------------------------------------------------
// Pacing

// ---------------------------------------------------------------------------
// Sending

constexpr std::size_t kBufferTarget = 256 * 1024;

struct Totals {
  std::uint64_t events = 0;  // frames written in full
  std::uint64_t bytes = 0;   // bytes of those frames, prefixes included
  std::uint64_t connections = 0;
  Clock::duration serving{};  // time spent with a client attached
};

// Frames waiting to be written, with where each one ends, so that after a
// failed write the frames the client did not get in full can go to the next
// client.
struct Outbox {
  std::string buf;
  std::vector<std::size_t> ends;

  bool empty() const { return ends.empty(); }

  // Appends the source's next event as a frame; false when it has no more.
  bool add(Source& src) {
    const std::size_t start = buf.size();
    buf.append(4, '\0');
    if (!src.next(buf)) {
      buf.resize(start);
      return false;
    }
    const auto prefix = link::encode_prefix(static_cast<std::uint32_t>(buf.size() - start - 4));
    std::memcpy(buf.data() + start, prefix.data(), 4);
    ends.push_back(buf.size());
    return true;
  }

  // Drops the frames that lie wholly within the first `written` bytes;
  // returns how many.
  std::size_t consume(std::size_t written) {
    const auto done = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), written) - ends.begin());
    const std::size_t cut = done == 0 ? 0 : ends[done - 1];
    buf.erase(0, cut);
    ends.erase(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(done));
    for (auto& e : ends) e -= cut;
    return done;
  }
};

enum class WriteResult { Done, Disconnected, Stopped };

// Writes all of data. The socket is non-blocking only so that a signal is
// noticed while the reader is slow: we wait in poll() for room.
WriteResult write_all(int fd, std::string_view data, std::size_t& written, std::string& why) {
  written = 0;
  while (written < data.size()) {
    const ssize_t n = ::send(fd, data.data() + written, data.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      if (should_stop()) return WriteResult::Stopped;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 250) < 0 && errno != EINTR) {
        why = util::os_error_description(errno);
        return WriteResult::Disconnected;
      }
      if (should_stop()) return WriteResult::Stopped;
      continue;
    }
    why = n < 0 ? util::os_error_description(errno) : "connection closed";
    return WriteResult::Disconnected;
  }
  return WriteResult::Done;
}

struct Plan {
  std::optional<std::uint64_t> count;  // events in all; none: no end
  double rate = 0;
};

enum class ServeEnd { Finished, Disconnected, Stopped };

// Feeds one client until the events run out, it goes away, or a signal comes.
ServeEnd serve(int fd, Source& src, Outbox& out, std::uint64_t& made, bool& source_done, const Plan& plan,
               util::TokenBucket& pacer, Totals& totals) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  pacer.restart();
  std::uint64_t sent_here = 0;
  std::uint64_t allowed = 0;  // events the pacer let through that are not made yet
  for (;;) {
    if (should_stop()) return ServeEnd::Stopped;
    if (out.empty()) {
      if (source_done) return ServeEnd::Finished;
      if (allowed == 0) {
        allowed = pacer.take(plan.count ? *plan.count - made : UINT64_MAX, should_stop, 0.1);
        if (allowed == 0) return ServeEnd::Stopped;
      }
      for (; allowed > 0 && out.buf.size() < kBufferTarget; --allowed) {
        if (!out.add(src)) {
          source_done = true;
          break;
        }
        ++made;
      }
      if (plan.count && made >= *plan.count) source_done = true;
      if (out.empty()) continue;
    }
    std::size_t written = 0;
    std::string why;
    const WriteResult r = write_all(fd, out.buf, written, why);
    const std::size_t frames = out.consume(written);
    totals.events += frames;
    sent_here += frames;
    totals.bytes += written;  // a cut-off frame's bytes did go out
    if (r == WriteResult::Stopped) return ServeEnd::Stopped;
    if (r == WriteResult::Disconnected) {
      log("server disconnected ({}) after {} events on this connection; waiting for the next one", why, sent_here);
      return ServeEnd::Disconnected;
    }
  }
}

// ---------------------------------------------------------------------------
// Publishing to a Redis stream

// XADDs sent before their replies are read.
constexpr std::uint64_t kPipeline = 512;

// Publishes the events as stream entries (ID "<time_us>-<n>", fields event
// and seq), after whatever the stream holds. Returns the exit status.
int publish(const redis::Url& url, const std::string& stream, Source& src, const Plan& plan,
            util::TokenBucket& pacer) {
  auto opened = redis::Connection::open(url);
  if (!opened) {
    log("cannot connect to {}: {}", url.display(), opened.error().message());
    return 1;
  }
  redis::Connection& conn = **opened;
  redis::IdAllocator ids;
  auto newest = conn.command({"XREVRANGE", stream, "+", "-", "COUNT", "1"});
  if (!newest || newest->is_error()) {
    log("cannot read the newest entry of {}: {}", stream,
        newest ? std::string(newest->str()) : newest.error().message());
    return 1;
  }
  if (newest->size() > 0) ids.resume_after(redis::parse_stream_id(newest->at(0).at(0).str()));
  log("publishing to stream {} on {} ({}, after {})", stream, url.display(),
      plan.rate > 0 ? fmt::format("{} events/s", plan.rate) : "unpaced",
      ids.newest() ? ids.newest()->text() : std::string("nothing"));

  std::uint64_t made = 0, bytes = 0;
  bool done = false;
  std::string body, id, seq_text;
  const auto t0 = Clock::now();
  pacer.restart();
  while (!done && !should_stop()) {
    const std::uint64_t want = std::min(kPipeline, plan.count ? *plan.count - made : kPipeline);
    const std::uint64_t allowed = pacer.take(want, should_stop, 0.1);
    if (allowed == 0) break;
    std::uint64_t sent = 0;
    for (; sent < allowed; ++sent) {
      body.clear();
      std::int64_t seq = 0;
      if (!src.next_entry(body, ids, seq)) {
        done = true;
        break;
      }
      id = ids.next().text();
      seq_text = std::to_string(seq);
      conn.append({"XADD", stream, id, redis::kEventField, body, redis::kSeqField, seq_text});
      bytes += body.size();
    }
    for (std::uint64_t i = 0; i < sent; ++i) {
      auto r = conn.next_reply();
      if (!r || r->is_error()) {
        log("XADD to {} failed after {} events: {}", stream, made, r ? std::string(r->str()) : r.error().message());
        return 1;
      }
      ++made;
    }
    if (plan.count && made >= *plan.count) done = true;
  }
  if (should_stop()) log("stopping on signal");
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  log("published {} events, {} bytes of JSON in {:.3f} s ({:.0f} events/s, {:.1f} MB/s) to stream {}", made, bytes,
      secs, secs > 0 ? static_cast<double>(made) / secs : 0.0, secs > 0 ? static_cast<double>(bytes) / secs / 1e6 : 0.0,
      stream);
  return 0;
}

const char* const kDescription = R"(Stand-in for the translator: listens on a Unix socket, waits for
brinewick-server to connect (set ipc_socket_path in its configuration to the
same path), and writes events to it as frames: a 4-byte little-endian length
followed by the event's JSON text.

Events come from a JSON-lines file (--file: one event object per line, sent
exactly as written) or from the built-in generator of realistic events
(--synthetic). One server is served at a time; when it disconnects, the next
one to connect gets the stream from where it stopped. The program ends when
the events run out (--count, or the end of a file without --loop), or on
Ctrl-C / SIGTERM, and then prints a summary. The socket file is removed on
exit.

With --redis-url and --redis-stream it serves no socket: it publishes the
events as entries of that Redis stream, as brinewick-translator does, and
ends when they run out. Entry IDs are <time_us>-<n> from each event's
time_us, held at the newest ID's time when they would go back (the event's
time_us is then rewritten to match), so they always increase, also after
what the stream already holds; field event is the event's JSON, field seq
its line number in the file (or its place among the generated events). The
stream is not trimmed.)";

const char* const kExamples = R"(
Examples:
  # 50,000 made-up events per second, until stopped:
  brinewick-replay --socket /tmp/brinewick.sock --synthetic --rate 50000

  # A recorded file, over and over, with fresh timestamps, 100 events/s:
  brinewick-replay --socket /tmp/brinewick.sock --file events.jsonl --loop --stamp --rate 100

  # One million events as fast as the server reads them (for benchmarks):
  brinewick-replay --socket /tmp/brinewick.sock --synthetic --seed 7 --count 1000000

  # 2,000 events/s with fresh timestamps into a Redis stream:
  brinewick-replay --redis-url redis://127.0.0.1:6379 --redis-stream brinewick:events \
      --synthetic --stamp --rate 2000

Bad lines in a file are reported as <path>:<line>: <reason> and skipped
(--strict stops with status 1 instead). Log lines go to standard error.
Exit status: 0 when done or stopped by a signal, 1 on errors, 2 for a bad
command line.)";

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "brinewick-replay"};
  app.footer(kExamples);
  app.set_version_flag("-V,--version", "brinewick-replay " BRINEWICK_VERSION);
  app.get_formatter()->column_width(26);

  std::string socket_path;
  std::string file;
  bool synthetic = false;
  std::uint64_t seed = 1;
  double rate = 0;
  std::uint64_t count = 0;
  bool loop = false;
  bool stamp = false;
  bool strict = false;
  bool group = false;
  std::string redis_url;
  std::string redis_stream;

  auto* socket_opt = app.add_option("-s,--socket", socket_path, "Unix socket path to listen on (or --redis-url)");
  auto* redis_url_opt =
      app.add_option("--redis-url", redis_url, "Publish to a Redis stream on this server instead (redis://host:port)");
  auto* redis_stream_opt = app.add_option("--redis-stream", redis_stream, "The Redis stream's key, with --redis-url");
  redis_url_opt->needs(redis_stream_opt)->excludes(socket_opt);
  redis_stream_opt->needs(redis_url_opt);
  auto* file_opt = app.add_option("-f,--file", file, "JSON-lines file of events to send")->check(CLI::ExistingFile);
  auto* synth_opt = app.add_flag("--synthetic", synthetic, "Send generated events instead of a file");
  file_opt->excludes(synth_opt);
  app.add_option("--seed", seed, "Seed of the generator; the same seed gives the same events (default 1)")
      ->needs(synth_opt);
  app.add_option("-r,--rate", rate, "Events per second; 0 sends as fast as the server reads (default 0)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("-n,--count", count, "Stop after this many events (default: no limit)")
      ->check(CLI::PositiveNumber);
  app.add_flag("--loop", loop, "Start the file again when it ends")->needs(file_opt);
  app.add_flag("--stamp", stamp, "Set each event's time_us to the moment it is sent (microseconds since 1970)");
  app.add_flag("--strict", strict, "Exit with status 1 on the first bad line of the file")->needs(file_opt);
  app.add_flag("--group-access", group, "Make the socket file 0660 instead of 0600");
  try {
    app.parse(argc, argv);
    if (file.empty() && !synthetic) throw CLI::RequiredError("one of --file or --synthetic");
    if (socket_path.empty() && redis_url.empty()) throw CLI::RequiredError("--socket");
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking calls return early with EINTR
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  std::unique_ptr<Source> src;
  if (synthetic) {
    src = std::make_unique<SyntheticSource>(seed, stamp);
  } else {
    auto lines = load_lines(file, strict, !redis_url.empty());
    if (!lines) return 1;
    src = std::make_unique<FileSource>(std::move(*lines), loop, stamp);
  }

  Plan plan;
  if (count > 0) plan.count = count;
  plan.rate = rate;
  util::TokenBucket pacer(rate);
  if (!redis_url.empty()) {
    auto url = redis::parse_url(redis_url);
    if (!url) {
      log("--redis-url: {}", url.error().message());
      return 2;
    }
    return publish(*url, redis_stream, *src, plan, pacer);
  }
  Totals totals;
  Outbox out;
  out.buf.reserve(kBufferTarget + 64 * 1024);
  std::uint64_t made = 0;
  bool source_done = false;

  try {
    util::UnixListener listener(socket_path, group, [&] {
      fmt::print(stderr, "brinewick-replay: removed stale socket file {}\n", socket_path);
    });
    log("listening on {} ({}, {})", socket_path, rate > 0 ? fmt::format("{} events/s", rate) : "unpaced",
        synthetic ? fmt::format("synthetic, seed {}", seed) : file);
    bool done = false;
    while (!done) {
      const int fd = listener.accept_client(should_stop);
      if (fd < 0) break;
      ++totals.connections;
      log("server connected (connection {})", totals.connections);
      const auto t0 = Clock::now();
      const ServeEnd end = serve(fd, *src, out, made, source_done, plan, pacer, totals);
      totals.serving += Clock::now() - t0;
      ::close(fd);
      if (end == ServeEnd::Finished) {
        log("all events sent");
        done = true;
      } else if (end == ServeEnd::Stopped) {
        done = true;
      }
    }
    if (should_stop()) log("stopping on signal");
  } catch (const std::exception& e) {
    log("{}", e.what());
    return 1;
  }

  const double secs = std::chrono::duration<double>(totals.serving).count();
  log("sent {} events, {} bytes in {:.3f} s ({:.0f} events/s, {:.1f} MB/s); served {} connection{}",
      totals.events, totals.bytes, secs, secs > 0 ? static_cast<double>(totals.events) / secs : 0.0,
      secs > 0 ? static_cast<double>(totals.bytes) / secs / 1e6 : 0.0, totals.connections,
      totals.connections == 1 ? "" : "s");
  return 0;
}

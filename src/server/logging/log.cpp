#include "server/logging/log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "core/util/os_error.h"
#include "core/util/utf8.h"
#include "server/logging/sink.h"

namespace brinewick::log {

namespace {

// The installed sink. Set once, never replaced or freed: readers load it with
// acquire ordering and then use it without locking.
std::atomic<const Sink*> g_sink{nullptr};
std::atomic<std::uint32_t> g_generation{0};
std::atomic<bool> g_claimed{false};

// Serialises writes to one output so that a line written in several pieces
// (a partial write) is not split by another thread's line.
std::mutex g_write_mutex;

// Buffers above this size are released after use rather than kept per thread.
constexpr std::size_t kMaxKeptBuffer = 64 * 1024;

// Writes all of `data`; returns 0 or the errno of the failure.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      return errno;
    }
    return n < 0 ? errno : EIO;
  }
  return 0;
}

// True when a filter lets nothing of the server's own targets through,
// without saying so with an explicit "off" (which is taken as meant).
bool silences_the_server(const Filter& filter) {
  for (std::string_view target : {kServer, kIpcClient, kWsServer, kHistory, kStreamSource}) {
    if (filter.enabled(Level::Error, target)) return false;
  }
  for (const Directive& d : filter.directives()) {
    if (d.level == LevelFilter::Off && !d.needs_span()) return false;
  }
  return true;
}

}  // namespace

Settings choose_settings(std::string_view level, std::string_view format, const char* filter_env,
                         const char* no_color_env) {
  Settings s;
  bool have_filter = false;
  if (filter_env != nullptr && util::valid_utf8(filter_env)) {
    // Strict: a variable with any invalid directive is dropped silently.
    if (auto f = parse_filter_strict(filter_env)) {
      s.filter = std::move(f.value());
      have_filter = true;
    }
  }
  if (!have_filter) {
    std::vector<Status> skipped;
    s.filter = parse_filter_lenient(level, skipped);
    for (const auto& d : skipped) s.diagnostics.push_back(ignoring_line(d));
    if (silences_the_server(s.filter)) {
      s.diagnostics.push_back("brinewick-server: logging.level \"" + std::string(level) +
                              "\" lets no line of this server through, errors included: a bare word is a target "
                              "name, not a level (levels: trace, debug, info, warn, error, off)");
    }
  }
  s.format = choose_format(format);
  bool no_color = no_color_env != nullptr && no_color_env[0] != '\0' && util::valid_utf8(no_color_env);
  s.colour = s.format == Format::Text && !no_color;
  return s;
}

Sink::Sink(Settings settings, int out_fd, int err_fd, Clock clock)
    : settings_(std::move(settings)), out_fd_(out_fd), err_fd_(err_fd), clock_(clock) {}

void Sink::emit(Level level, std::string_view target, std::string_view message,
                std::span<const Field> fields) const {
  thread_local std::string buffer;
  buffer.clear();

  std::timespec now{};
  TimestampBuffer ts_buf;
  std::string_view timestamp = format_timestamp(ts_buf, clock_ != nullptr && clock_(now) ? &now : nullptr);

  EventView e{level, target, message, fields};
  if (settings_.format == Format::Json) {
    format_json(buffer, timestamp, e);
  } else {
    format_text(buffer, timestamp, e, settings_.colour);
  }

  int err;
  {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    err = write_all(out_fd_, buffer);
  }
  if (err != 0) {
    std::string diag = "brinewick-server: failed to write a log line to standard output: " +
                       util::os_error_text(err) + "\n";
    (void)write_all(err_fd_, diag);
  }
  if (buffer.capacity() > kMaxKeptBuffer) std::string().swap(buffer);
}

bool enabled(Level level, std::string_view target) {
  const Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  const Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr) sink->emit(level, target, message, fields);
}

std::uint32_t generation() { return g_generation.load(std::memory_order_acquire); }

void install(std::string_view level, std::string_view format) {
  bool expected = false;
  if (!g_claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    throw std::runtime_error("Unable to install global subscriber: a global log sink has already been installed");
  }
  Settings settings = choose_settings(level, format, std::getenv(kFilterEnv), std::getenv("NO_COLOR"));
  for (const std::string& line : settings.diagnostics) (void)write_all(2, line + "\n");
  // Lives until the process exits.
  const Sink* sink = new Sink(std::move(settings));
  g_sink.store(sink, std::memory_order_release);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace brinewick::log

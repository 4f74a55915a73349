/*
 * Builds a pool of generated events once, then replays it in a loop to a server, over a Unix
 * stream socket or into a Redis stream. The frames lie end to end in one buffer, and just before
 * each sending the current time is written over the digits already there, so no event is formatted
 * again. A single thread does the sending: both transports run through drive(), which sends up to
 * the fill_to() level, waits for go(), then paces by rate. The time of each stamped event also
 * goes into a SentLog, where find() turns a time back into the event's position. Other threads
 * follow progress through atomics, and stop() ends the loop and joins the thread.
 */
#include "feed.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "core/link_frame.h"
#include "core/redis/client.h"
#include "core/redis/stream_id.h"
#include "synthetic/synthetic.h"
#include "core/util/os_error.h"
#include "core/util/token_bucket.h"

namespace brinewick::bench {

namespace {

using Clock = std::chrono::steady_clock;

// The pool's events are made with times from this one on, 20 µs apart: 16
// digits, like every wall-clock time from 2001 to 2286, so that the digits
// can be overwritten in place when an event is sent.
constexpr std::int64_t kPoolStartUs = 1'730'000'000'000'000;
// The size limit for one socket batch. A batch is stamped whole before its first send(), so this
// also limits how many events carry a time taken before earlier bytes have gone out.
constexpr std::size_t kBatchBytes = 64 * 1024;
// The text of a string member of a generated event (no escapes: DIDs and
// NSIDs have none), from the first `"key":"` on.
std::string_view string_member(std::string_view body, std::string_view key_and_quote) {
  const std::size_t at = body.find(key_and_quote);
  // Empty means that the key or the closing quote is missing. Otherwise the result is a view into
  // body and lives no longer than body's bytes do.
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + key_and_quote.size();
  const std::size_t end = body.find('"', from);
  return end == std::string_view::npos ? std::string_view() : body.substr(from, end - from);
}

// At most this much per send(): the socket then holds smaller buffers, which
// the server frees as it reads, so the backlog is known more finely.
constexpr std::size_t kSendBytes = 16 * 1024;

std::runtime_error sys_error(const std::string& what, int err) {
  return std::runtime_error(fmt::format("{}: {}", what, util::os_error_description(err)));
}

// Fills exactly 16 bytes from the last digit back, with no terminator, so the JSON around the
// number stays intact. A shorter number would get leading zeros.
void write_digits16(char* at, std::int64_t v) {
  for (int i = 15; i >= 0; --i) {
    at[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::int64_t wall_clock_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// ---------------------------------------------------------------------------
// SentLog

SentLog::SentLog(unsigned bits)
    : slots_(new std::atomic<std::int64_t>[std::size_t{1} << bits]), mask_((std::uint64_t{1} << bits) - 1) {
  // -1 is no real time, so an unwritten slot cannot match one. Relaxed order is enough because no
  // other thread can see the log during construction.
  for (std::uint64_t i = 0; i <= mask_; ++i) slots_[i].store(-1, std::memory_order_relaxed);
}

// Binary search over the newest entries, which works because stamp() pushes strictly increasing
// times. With 22 bits there are 4,194,304 slots, of which the newest 4,190,208 are searched. An
// empty log, or a time older than that window, gives a default Lookup rather than Absent, since an
// overwritten entry can no longer be ruled out.
SentLog::Lookup SentLog::find(std::int64_t ts) const {
  const std::uint64_t head = size();
  // Keep clear of the slots the writer may be overwriting right now.
  const std::uint64_t usable = mask_ + 1 - 4096;
  std::uint64_t lo = head > usable ? head - usable : 0;
  std::uint64_t hi = head;
  if (lo == hi) return {};
  auto ts_of = [&](std::uint64_t seq) { return slots_[seq & mask_].load(std::memory_order_relaxed); };
  if (ts < ts_of(lo)) return {};
  while (lo < hi) {  // first seq whose time_us is >= ts
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (ts_of(mid) < ts) lo = mid + 1;
    else hi = mid;
  }
  if (lo < head && ts_of(lo) == ts) return {Lookup::Kind::Found, lo};
  // Here lo is the position of the first later entry, or head if ts is newer than everything
  // logged.
  return {Lookup::Kind::Absent, lo};
}

// ---------------------------------------------------------------------------
// Feed

Feed::Feed(const FeedConfig& cfg) : cfg_(cfg), all_log_(22) {
  if (cfg.track_matching) matching_log_ = std::make_unique<SentLog>(22);

  synth::Generator gen(cfg.seed, cfg.authors);
  // The closing quote is part of the pattern, so a collection a.b does not match a.b.c.
  const std::string want = fmt::format("\"collection\":\"{}\"", cfg.match_collection);
  std::size_t matching = 0;
  // The authors as the generator made them, each once (two accounts of the
  // pool may share a did:web name).
  std::unordered_map<std::string, std::uint32_t> author_index;
  for (std::size_t i = 0; i < gen.authors(); ++i) {
    // The index is the author's place in authors_, so emplace must see the size before the
    // push_back.
    if (author_index.emplace(gen.author_did(i), static_cast<std::uint32_t>(authors_.size())).second)
      authors_.push_back(gen.author_did(i));
  }
  std::unordered_map<std::string, std::uint16_t> collection_index;
  pool_.reserve(cfg.pool_events * 600);
  for (std::size_t i = 0; i < cfg.pool_events; ++i) {
    const std::size_t start = pool_.size();
    // Room for the length prefix, which can be written only once the body's size is known.
    pool_.append(4, '\0');
    const std::int64_t made_at = kPoolStartUs + static_cast<std::int64_t>(i) * 20;
    gen.next_into(pool_, made_at);
    // Taken after next_into() because appending may move the buffer. For the same reason
    // everything kept past this round is an offset, not a pointer.
    const std::string_view body(pool_.data() + start + 4, pool_.size() - start - 4);
    const std::string time_field = fmt::format("\"time_us\":{}", made_at);
    const std::size_t at = body.find(time_field);
    if (at == std::string_view::npos) throw std::runtime_error("generated event without a time_us field");
    const auto prefix = link::encode_prefix(static_cast<std::uint32_t>(body.size()));
    std::memcpy(pool_.data() + start, prefix.data(), 4);
    // Offset of the first of the 16 time digits, for stamp(). With start 0 and the field found at
    // 40, time_field is 26 long, so the digits begin at 4 + 40 + 26 - 16 = 54.
    ts_at_.push_back(static_cast<std::uint32_t>(start + 4 + at + time_field.size() - 16));
    ends_.push_back(static_cast<std::uint32_t>(pool_.size()));
    const bool m = !cfg.match_collection.empty() && body.find("\"kind\":\"commit\"") != std::string_view::npos &&
                   body.find(want) != std::string_view::npos;
    matches_.push_back(m ? 1 : 0);
    matching += m ? 1 : 0;
    // The event's top-level did comes first, and a commit's collection
    // before its record.
    const auto author = author_index.find(std::string(string_member(body, "{\"did\":\"")));
    if (author == author_index.end()) throw std::runtime_error("generated event whose author is not in the pool");
    author_of_.push_back(author->second);
    std::uint16_t coll = kNoCollection;
    if (body.find("\"kind\":\"commit\"") != std::string_view::npos) {
      const std::string name(string_member(body, "\"collection\":\""));
      auto [it, added] = collection_index.emplace(name, static_cast<std::uint16_t>(collections_.size()));
      if (added) {
        // Keeps real indices below kNoCollection, which marks events that are not commits.
        if (collections_.size() + 1 >= kNoCollection) throw std::runtime_error("too many collections in the pool");
        collections_.push_back(name);
      }
      coll = it->second;
    }
    collection_of_.push_back(coll);
    // Offsets are stored in 32 bits. The 8 MiB margin leaves room for the next event, whose end is
    // stored before this check runs again.
    if (pool_.size() > UINT32_MAX - 8 * 1024 * 1024) throw std::runtime_error("event pool too large");
  }
  // The mean counts the 4-byte prefixes too. Both figures divide by the number of events, so the
  // pool needs at least one.
  mean_frame_bytes_ = static_cast<double>(pool_.size()) / static_cast<double>(ends_.size());
  matching_share_ = static_cast<double>(matching) / static_cast<double>(ends_.size());

  if (!cfg.redis_url.empty()) return;  // publishes to Redis; no socket

  // The listening socket.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A length equal to the array is refused as well: one byte must stay zero to end the path, and
  // addr{} has already zeroed it.
  if (cfg.socket_path.empty() || cfg.socket_path.size() >= sizeof addr.sun_path)
    throw std::runtime_error(fmt::format("socket path must be 1 to {} bytes long", sizeof addr.sun_path - 1));
  std::memcpy(addr.sun_path, cfg.socket_path.data(), cfg.socket_path.size());
  struct stat st {};
  // lstat() does not follow symbolic links, so a link at this path is refused even if it points to
  // a socket.
  if (::lstat(cfg.socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(fmt::format("{} exists and is not a socket", cfg.socket_path));
    // A socket file: in use if someone answers on it, else a leftover.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) throw std::runtime_error(fmt::format("{} is in use by another process", cfg.socket_path));
    ::unlink(cfg.socket_path.c_str());
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw sys_error("socket", errno);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0) {
    // Saved first, as close() may change errno. The descriptor is closed here because the
    // destructor does not run when a constructor throws.
    const int err = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    throw sys_error(fmt::format("listen on {}", cfg.socket_path), err);
  }
}

Feed::~Feed() {
  // The thread must be joined before the listening socket it polls is closed.
  stop();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(cfg_.socket_path.c_str());
  }
}

// Call once: assigning over a thread that is still joinable terminates the process.
void Feed::start() {
  thread_ = std::thread([this] {
    if (cfg_.redis_url.empty()) run();
    else run_redis();
  });
}

// Can be called again, as the destructor does after an explicit stop(). The socket loops wait at
// most 100 ms at a time, so they see the flag soon.
void Feed::stop() {
  stop_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

// Zero can mean an empty queue, no connection or a failed ioctl().
std::int64_t Feed::backlog_bytes() const {
  const int fd = conn_fd_.load(std::memory_order_acquire);
  if (fd < 0) return 0;
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

void Feed::run() {
  // Bounded: at most one server connection at a time, checked for the stop
  // flag every 100 ms.
  while (!stop_.load(std::memory_order_acquire)) {
    pollfd p{listen_fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, 100);
    if (n <= 0) continue;
    // Non-blocking, so that send_batch() gets EAGAIN from a full socket and can check the stop
    // flag instead of hanging in send().
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    connections_.fetch_add(1, std::memory_order_acq_rel);
    // Stored before attached_, so a thread that sees the feed attached finds the descriptor
    // already set. It is reset before close(), because the kernel may reuse the number.
    conn_fd_.store(fd, std::memory_order_release);
    attached_.store(true, std::memory_order_release);
    serve(fd);
    attached_.store(false, std::memory_order_release);
    conn_fd_.store(-1, std::memory_order_release);
    ::close(fd);
  }
}

void Feed::run_redis() {
  auto url = redis::parse_url(cfg_.redis_url);
  if (!url) {
    error_ = "--redis-url: " + url.error().message();
    return;
  }
  // One connection; a failure ends the feed (the bench reports it).
  auto conn = redis::Connection::open(*url);
  if (!conn) {
    error_ = "redis: " + conn.error().message();
    return;
  }
  redis::Connection& c = **conn;
  // A fresh stream for every run: the server starts at its newest entry.
  if (auto r = c.command({"DEL", cfg_.redis_stream}); !r) {
    error_ = "redis: " + r.error().message();
    return;
  }
  connections_.fetch_add(1, std::memory_order_acq_rel);
  attached_.store(true, std::memory_order_release);
  std::uint64_t sent_events = 0, sent_bytes = 0;
  drive(
      sent_events,
      [&](std::uint64_t max) { return publish_batch(c, std::min<std::uint64_t>(max, 512), sent_events, sent_bytes); },
      [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
      });
  attached_.store(false, std::memory_order_release);
}

// Appends a whole batch of XADD commands, then reads one reply for each. The counters move only
// after every reply has succeeded; a failure sets error_ and returns 0, which ends drive().
std::uint64_t Feed::publish_batch(redis::Connection& c, std::uint64_t max_events, std::uint64_t& sent_events,
                                  std::uint64_t& sent_bytes) {
  const std::size_t pool_n = ends_.size();
  const std::size_t first = next_event_;
  std::size_t last = first;
  const std::string maxlen = std::to_string(cfg_.redis_max_entries);
  std::string id, seq;
  do {
    const std::int64_t ts = stamp(last);
    const std::size_t begin = last == 0 ? 0 : ends_[last - 1];
    // Redis gets the JSON alone; the 4-byte length prefix is for the socket.
    const std::string_view body(pool_.data() + begin + 4, ends_[last] - begin - 4);
    // The sequence part can stay 0 because stamp() never gives the same time twice.
    id = redis::StreamId{ts, 0}.text();
    // The event's number within the run: after 1000 sent events, the third of this batch gets
    // 1002.
    seq = std::to_string(sent_events + (last - first));
    // With ~ Redis trims approximately, so the stream may hold somewhat more than maxlen entries.
    c.append({"XADD", cfg_.redis_stream, "MAXLEN", "~", maxlen, id, redis::kEventField, body, redis::kSeqField, seq});
    sent_bytes += body.size();
    ++last;
  } while (last < pool_n && last - first < max_events);
  // A batch stops at the end of the pool, and the next one starts again from the first event.
  next_event_ = last == pool_n ? 0 : last;
  for (std::size_t i = first; i < last; ++i) {
    auto r = c.next_reply();
    if (!r || r->is_error()) {
      error_ = "redis XADD: " + (r ? std::string(r->str()) : r.error().message());
      return 0;
    }
  }
  sent_events += last - first;
  events_written_.store(sent_events, std::memory_order_release);
  bytes_written_.store(sent_bytes, std::memory_order_release);
  return last - first;
}

void Feed::serve(int fd) {
  // Totals carry on from the previous connection instead of starting at zero. This thread is their
  // only writer, so a relaxed load is enough.
  std::uint64_t sent_events = events_written_.load(std::memory_order_relaxed);
  std::uint64_t sent_bytes = bytes_written_.load(std::memory_order_relaxed);
  drive(
      sent_events, [&](std::uint64_t max) { return send_batch(fd, max, sent_events, sent_bytes); },
      [fd] {  // a server that leaves before go() is noticed
        // The 5 ms timeout is also the pause between checks of fill_to_ and go_.
        pollfd p{fd, POLLRDHUP, 0};
        return !(::poll(&p, 1, 5) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
      });
}

// The loop shared by both transports. send(max) returns how many events it sent, with 0 meaning
// stop; idle() returns false to give up. sent_events is a reference to the counter that send
// updates, so the fill check sees each batch's progress.
template <class Send, class Idle>
void Feed::drive(const std::uint64_t& sent_events, Send send, Idle idle) {
  // Before go(), only what fill_to() allows.
  while (!go_.load(std::memory_order_acquire)) {
    if (stop_.load(std::memory_order_acquire)) return;
    const std::uint64_t fill = fill_to_.load(std::memory_order_acquire);
    if (sent_events < fill) {
      if (send(fill - sent_events) == 0) return;
      continue;
    }
    if (!idle()) return;
  }
  util::TokenBucket pacer(cfg_.rate);
  pacer.restart();
  std::uint64_t allowed = 0;
  while (!stop_.load(std::memory_order_relaxed)) {
    if (allowed == 0) {
      // A rate of 0 or less means unpaced. Otherwise a grant of 0 ends the loop.
      allowed = cfg_.rate > 0 ? pacer.take(UINT64_MAX, [this] { return stop_.load(std::memory_order_relaxed); }, 0.05) : UINT64_MAX;
      if (allowed == 0) return;
    }
    const std::uint64_t made = send(allowed);
    if (made == 0) return;
    // A grant may take several batches: of 1000 allowed, a Redis batch of 512 leaves 488 for the
    // next round, before the pacer is asked again.
    allowed -= std::min(allowed, made);
  }
}

std::int64_t Feed::stamp(std::size_t event) {
  // Strictly increasing even if the clock steps back or two events fall in the same microsecond:
  // if the last time ended in 005 and the clock still says 005, this one ends in 006.
  // SentLog::find() and the Redis IDs rely on it.
  const std::int64_t ts = std::max(wall_clock_us(), last_ts_ + 1);
  if (last_ts_ == 0) first_ts_.store(ts, std::memory_order_release);
  last_ts_ = ts;
  write_digits16(pool_.data() + ts_at_[event], ts);
  all_log_.push(ts);
  // Positions in this log count matching events alone, so they differ from those in all_log_.
  if (matches_[event] != 0 && matching_log_) matching_log_->push(ts);
  return ts;
}

std::uint64_t Feed::send_batch(int fd, std::uint64_t max_events, std::uint64_t& sent_events, std::uint64_t& sent_bytes) {
  // Make a batch: events [first, last) of the pool, stamped now. One event
  // larger than a batch still goes out on its own.
  const std::size_t pool_n = ends_.size();
  const std::size_t first = next_event_;
  const std::size_t begin_off = first == 0 ? 0 : ends_[first - 1];
  std::size_t last = first;
  // Adds the next event only if the batch stays under 64 KiB with it: frames of 600 bytes give 109
  // events, 65,400 bytes. The pool_n test must come first, since ends_[last] does not exist past
  // the end.
  do {
    stamp(last);
    ++last;
  } while (last < pool_n && last - first < max_events && ends_[last] - begin_off < kBatchBytes);
  next_event_ = last == pool_n ? 0 : last;

  // Write it, however long the server takes to read it.
  const std::size_t end_off = ends_[last - 1];
  std::size_t off = begin_off;
  std::size_t done_event = first;
  while (off < end_off) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would kill the
    // process.
    const ssize_t n = ::send(fd, pool_.data() + off, std::min(end_off - off, kSendBytes), MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      sent_bytes += static_cast<std::uint64_t>(n);
      // A send() can end in the middle of an event, which counts only once its last byte is
      // accepted. With frames ending at 600 and 1200, reaching offset 1000 counts one.
      while (done_event < last && ends_[done_event] <= off) {
        ++done_event;
        ++sent_events;
      }
      events_written_.store(sent_events, std::memory_order_release);
      bytes_written_.store(sent_bytes, std::memory_order_release);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Stopping may leave an event half written. error_ stays untouched, as this is not a
      // failure.
      if (stop_.load(std::memory_order_relaxed)) return 0;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    error_ = n < 0 ? fmt::format("server connection failed: {}", util::os_error_description(errno)) : "server connection closed";
    return 0;
  }
  return last - first;
}

}  // namespace brinewick::bench

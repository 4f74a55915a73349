#include "subscribers.h"

#include "core/percent_encode.h"
#include "core/util/os_error.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "handshake.h"
#include "json_check.h"
#include "ws_frame.h"

namespace brinewick::bench {

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
constexpr int kReadsPerTurn = 4;  // then other connections get their turn
constexpr std::size_t kMaxEvents = 1024;
constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;

using brinewick::percent_encode;

// The value of the first "time_us" member, read straight from the JSON text;
// -1 when there is none. hint is where the member was in the connection's
// previous message: events of one stream mostly have it at the same place,
// so one comparison usually replaces the search.
std::int64_t find_time_us(const char* p, std::size_t n, std::uint32_t& hint) {
  static constexpr char kKey[] = "\"time_us\":";
  constexpr std::size_t kKeyLen = sizeof kKey - 1;
  const char* at = nullptr;
  if (hint + kKeyLen <= n && std::memcmp(p + hint, kKey, kKeyLen) == 0) {
    at = p + hint;
  } else {
    at = static_cast<const char*>(::memmem(p, n, kKey, kKeyLen));
    if (at == nullptr) return -1;
    hint = static_cast<std::uint32_t>(at - p);
  }
  const char* d = at + kKeyLen;
  const char* end = p + n;
  while (d < end && *d == ' ') ++d;
  std::int64_t v = 0;
  const char* start = d;
  for (; d < end && *d >= '0' && *d <= '9' && d - start < 18; ++d) v = v * 10 + (*d - '0');
  return d == start ? -1 : v;
}

std::uint64_t next_random(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

}  // namespace

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Text: return "text";
    case Kind::Compressed: return "compressed";
    case Kind::Filtered: return "filtered";
    case Kind::Replay: return "replay";
  }
  return "?";
}

Subscribers::Subscribers(const SubscriberConfig& cfg, const SentLog& all, const SentLog* matching,
                         std::span<const unsigned char> dictionary)
    : cfg_(cfg), all_(all), matching_(matching) {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) throw std::runtime_error(fmt::format("epoll_create1: {}", util::os_error_description(errno)));
  if (cfg.verify && cfg.compressed > 0) {
    if (dictionary.empty())
      throw std::runtime_error("--verify of compressed messages needs the zstd dictionary, and this build has none");
    dctx_ = ZSTD_createDCtx();
    ddict_ = ZSTD_createDDict(dictionary.data(), dictionary.size());
    if (dctx_ == nullptr || ddict_ == nullptr || ZSTD_isError(ZSTD_DCtx_refDDict(dctx_, ddict_)))
      throw std::runtime_error("cannot load the zstd dictionary");
    scratch_.resize(8 * 1024 * 1024);
  }
  rbuf_.resize(kReadChunk * 2);

  query_text_ = "/subscribe";
  query_compressed_ = "/subscribe?compress=true";
  query_filtered_ = "/subscribe?wantedCollections=" + percent_encode(cfg.collection);

  // Kinds are interleaved so that each kind is spread over the whole run of
  // connections; the stalled ones are taken evenly from all of them.
  const std::size_t n = cfg.text + cfg.compressed + cfg.filtered;
  conns_.resize(n);
  std::size_t t = cfg.text, c = cfg.compressed, f = cfg.filtered;
  for (std::size_t i = 0; i < n; ++i) {
    // Pick the kind furthest behind its share.
    const double done = static_cast<double>(i);
    const double need_t = static_cast<double>(cfg.text) * (done + 1) / static_cast<double>(n) -
                          static_cast<double>(cfg.text - t);
    const double need_c = static_cast<double>(cfg.compressed) * (done + 1) / static_cast<double>(n) -
                          static_cast<double>(cfg.compressed - c);
    const double need_f = static_cast<double>(cfg.filtered) * (done + 1) / static_cast<double>(n) -
                          static_cast<double>(cfg.filtered - f);
    Kind k = Kind::Text;
    double best = -1e300;
    if (t > 0 && need_t > best) { k = Kind::Text; best = need_t; }
    if (c > 0 && need_c > best) { k = Kind::Compressed; best = need_c; }
    if (f > 0 && need_f > best) { k = Kind::Filtered; best = need_f; }
    (k == Kind::Text ? t : k == Kind::Compressed ? c : f) -= 1;
    conns_[i].kind = k;
  }
  for (std::size_t s = 0; s < cfg.stall && s < n; ++s) conns_[(s * n) / cfg.stall + n / (2 * cfg.stall)].stall = true;
  for (auto& cn : conns_) {
    cn.stash.reserve(4096);
    cn.verify_left = cfg.verify_every;
  }
  work_.reserve(n);
  more_.reserve(n);
}

Subscribers::~Subscribers() {
  close_all();
  if (epfd_ >= 0) ::close(epfd_);
  ZSTD_freeDCtx(dctx_);
  ZSTD_freeDDict(ddict_);
}

void Subscribers::close_all() {
  for (auto& c : conns_) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    if (c.state != State::Idle) c.state = State::Closed;
  }
}

void Subscribers::set_measuring(bool on) { measuring_ = on; }

void Subscribers::add_replayers(std::size_t k, std::int64_t cursor_us, std::int64_t live_within_us) {
  query_replay_ = fmt::format("/subscribe?cursor={}", cursor_us);
  live_within_us_ = live_within_us;
  const std::size_t from = conns_.size();
  conns_.resize(from + k);
  for (std::size_t j = 0; j < k; ++j) {
    Conn& cn = conns_[from + j];
    cn.kind = Kind::Replay;
    cn.replay = static_cast<std::uint32_t>(replay_.size());
    cn.stash.reserve(4096);
    cn.verify_left = cfg_.verify_every;
    replay_.emplace_back();
  }
  replayers_ += k;
  work_.reserve(conns_.size());
  more_.reserve(conns_.size());
}

std::vector<ReplayerCounts> Subscribers::replayers() const {
  std::vector<ReplayerCounts> out = replay_;
  for (const auto& c : conns_)
    if (c.kind == Kind::Replay) out[c.replay].open = c.state == State::Open;
  return out;
}

void Subscribers::replayed(Conn& c, std::int64_t ts) {
  ReplayerCounts& r = replay_[c.replay];
  if (r.events == 0) r.first_ts = ts;
  else if (ts <= r.last_ts) ++r.out_of_order;
  r.last_ts = std::max(r.last_ts, ts);
  ++r.events;
  if (r.caught_up_us != 0) return;
  if (now_us_ - ts <= live_within_us_) {
    r.caught_up_us = now_us_;
    replay_settled_.fetch_add(1, std::memory_order_release);
  } else {
    ++r.before_caught_up;
  }
}

void Subscribers::replay_ended(Conn& c, const std::string& why, bool failed) {
  ReplayerCounts& r = replay_[c.replay];
  if (r.end.empty()) r.end = why;
  r.failed = failed;
  if (r.caught_up_us == 0) replay_settled_.fetch_add(1, std::memory_order_release);
}

std::vector<ConnCounts> Subscribers::counts() const {
  std::vector<ConnCounts> out;
  out.reserve(conns_.size());
  for (const auto& c : conns_)
    out.push_back({c.kind, c.stall, c.state == State::Open || c.state == State::Stalled, c.messages, c.payload_bytes,
                   c.wire_bytes});
  return out;
}

std::uint64_t Subscribers::newest_seen() const {
  std::uint64_t newest = 0;
  for (const auto& c : conns_)
    if (c.kind != Kind::Filtered && c.in_sync) newest = std::max(newest, c.expected_seq);
  return newest;
}

void Subscribers::start_connect(std::uint32_t i) {
  Conn& c = conns_[i];
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) {
    fail(c, i, fmt::format("socket: {}", util::os_error_description(errno)));
    return;
  }
  const int one = 1;
  ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (cfg_.rcvbuf > 0) ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &cfg_.rcvbuf, sizeof cfg_.rcvbuf);
  if (cfg_.socket_timestamps && ::setsockopt(c.fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0) {
    fail(c, i, fmt::format("SO_TIMESTAMPNS: {}", util::os_error_description(errno)));
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(cfg_.port);
  ::inet_pton(AF_INET, cfg_.host.c_str(), &addr.sin_addr);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u32 = i;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
    fail(c, i, fmt::format("epoll_ctl: {}", util::os_error_description(errno)));
    return;
  }
  c.key = make_key(rng_);
  const std::string& target = c.kind == Kind::Text         ? query_text_
                             : c.kind == Kind::Compressed ? query_compressed_
                             : c.kind == Kind::Filtered   ? query_filtered_
                                                          : query_replay_;
  if (c.kind == Kind::Replay) replay_[c.replay].connect_us = wall_clock_us();
  c.request = upgrade_request(cfg_.host, cfg_.port, target, c.key);
  c.state = State::Connecting;
  ++pending_handshakes_;
  if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    fail(c, i, fmt::format("connect to {}:{}: {}", cfg_.host, cfg_.port, util::os_error_description(errno)));
  }
}

void Subscribers::fail(Conn& c, std::uint32_t, const std::string& why) {
  if (c.state == State::Connecting || c.state == State::Handshake) --pending_handshakes_;
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  c.state = State::Closed;
  if (c.kind == Kind::Replay) {
    replay_ended(c, why, true);
    return;
  }
  ++failed_;
  if (first_failure_.empty()) first_failure_ = why;
}

void Subscribers::lose(Conn& c, std::uint32_t, const std::string& why) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  c.state = State::Closed;
  if (c.kind == Kind::Replay) {
    replay_ended(c, why, false);
    return;
  }
  ++totals_.lost;
  if (measuring_) ++window_.lost;
  if (totals_.first_loss.empty()) totals_.first_loss = why;
}

void Subscribers::poll(int timeout_ms) {
  while (next_to_start_ < conns_.size() && pending_handshakes_ < cfg_.max_pending_handshakes) start_connect(next_to_start_++);

  if (!more_.empty()) timeout_ms = 0;
  epoll_event events[kMaxEvents];
  const int n = ::epoll_wait(epfd_, events, static_cast<int>(kMaxEvents), timeout_ms);
  for (int k = 0; k < n; ++k) on_event(events[k].data.u32, events[k].events);

  work_.swap(more_);
  more_.clear();
  for (const std::uint32_t i : work_) {
    Conn& c = conns_[i];
    c.queued = false;
    if (c.state == State::Open) on_readable(c, i);
  }
  work_.clear();
}

void Subscribers::on_event(std::uint32_t i, std::uint32_t events) {
  Conn& c = conns_[i];
  switch (c.state) {
    case State::Connecting: {
      if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        fail(c, i, fmt::format("connect to {}:{}: {}", cfg_.host, cfg_.port, util::os_error_description(err)));
        return;
      }
      c.state = State::Handshake;
      c.out = std::move(c.request);
      flush(c);
      if (events & EPOLLIN) handshake_read(c, i);
      return;
    }
    case State::Handshake:
      if (events & EPOLLOUT) flush(c);
      handshake_read(c, i);
      return;
    case State::Open:
      if ((events & EPOLLOUT) && !c.out.empty()) flush(c);
      if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) on_readable(c, i);
      return;
    default:
      return;
  }
}

void Subscribers::flush(Conn& c) {
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // EAGAIN: EPOLLOUT will come; an error shows up on the next read
  }
}

void Subscribers::handshake_read(Conn& c, std::uint32_t i) {
  char buf[16384];
  for (int guard = 0; guard < 64; ++guard) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      // Frames that came with the answer are timed by this read.
      now_us_ = wall_clock_us();
      kernel_us_ = 0;
      c.stash.append(buf, static_cast<std::size_t>(n));
      const HandshakeAnswer a = check_answer(c.stash, c.key);
      if (a.status == HandshakeAnswer::Status::Incomplete) continue;
      if (a.status != HandshakeAnswer::Status::Accepted) {
        fail(c, i, a.status == HandshakeAnswer::Status::Refused ? fmt::format("refused: {}", a.why) : a.why);
        return;
      }
      --pending_handshakes_;
      ++established_;
      c.stash.erase(0, a.header_bytes);
      if (c.stall) {
        // From here on this connection never reads: the server's frames pile
        // up in its socket buffers and then in the server.
        c.state = State::Stalled;
        c.stash.clear();
        c.stash.shrink_to_fit();
        ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
        return;
      }
      c.state = State::Open;
      // Frames that came with the answer; then read on (edge-triggered).
      const std::size_t used = parse(c, i, c.stash.data(), c.stash.size());
      if (c.state != State::Open) return;
      c.stash.erase(0, used);
      on_readable(c, i);
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fail(c, i, n == 0 ? std::string("the server closed the connection during the handshake")
                      : fmt::format("handshake: {}", util::os_error_description(errno)));
    return;
  }
}

void Subscribers::on_readable(Conn& c, std::uint32_t i) {
  for (int r = 0; r < kReadsPerTurn; ++r) {
    const std::size_t have = c.stash.size();
    std::size_t need = 0;  // bytes still missing from the incomplete frame, when known
    if (const auto h = read_frame_header(c.stash.data(), have)) {
      if (h->payload_bytes < kMaxMessage && h->header_bytes + h->payload_bytes > have)
        need = h->header_bytes + static_cast<std::size_t>(h->payload_bytes) - have;
    }
    const std::size_t want = std::max(kReadChunk, need);
    if (rbuf_.size() < have + want) rbuf_.resize(have + want);
    if (have > 0) std::memcpy(rbuf_.data(), c.stash.data(), have);
    const ssize_t n = cfg_.socket_timestamps ? recv_timed(c.fd, rbuf_.data() + have, want)
                                             : ::recv(c.fd, rbuf_.data() + have, want, 0);
    if (n > 0) {
      now_us_ = wall_clock_us();
      ++totals_.reads;
      const std::size_t avail = have + static_cast<std::size_t>(n);
      const std::size_t used = parse(c, i, rbuf_.data(), avail);
      if (c.state != State::Open) return;
      c.stash.assign(rbuf_.data() + used, avail - used);
      if (static_cast<std::size_t>(n) < want) return;  // drained for now; the next arrival is a new edge
      continue;
    }
    if (n < 0 && errno == EINTR) {
      --r;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    lose(c, i, n == 0 ? std::string("the server closed the connection") : fmt::format("read: {}", util::os_error_description(errno)));
    return;
  }
  if (!c.queued) {
    c.queued = true;
    more_.push_back(i);
  }
}

ssize_t Subscribers::recv_timed(int fd, char* buf, std::size_t size) {
  iovec iov{buf, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, 0);
  kernel_us_ = 0;
  if (n <= 0) return n;
  // TCP reports the receive time of the last segment the read took: earlier
  // messages of the same read are timed a little late, never early.
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts{};
    std::memcpy(&ts, CMSG_DATA(cm), sizeof ts);
    kernel_us_ = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
  }
  return n;
}

std::size_t Subscribers::parse(Conn& c, std::uint32_t i, const char* data, std::size_t n) {
  std::size_t at = 0;
  while (n - at >= 2) {
    const auto h = read_frame_header(data + at, n - at);
    if (!h) break;
    if (h->masked) {
      ++totals_.protocol_errors;
      lose(c, i, "the server sent a masked frame");
      return at;
    }
    if (h->rsv != 0) {
      ++totals_.protocol_errors;
      lose(c, i, "the server sent a frame with reserved bits set");
      return at;
    }
    const std::size_t hdr = h->header_bytes;
    const std::uint64_t len = h->payload_bytes;
    if (len > kMaxMessage) {
      ++totals_.protocol_errors;
      lose(c, i, fmt::format("the server sent a frame of {} bytes", len));
      return at;
    }
    if (n - at - hdr < len) break;
    const char* payload = data + at + hdr;
    const auto plen = static_cast<std::size_t>(len);
    const bool fin = h->fin;
    const unsigned opcode = h->opcode;
    c.wire_bytes += hdr + plen;
    at += hdr + plen;
    switch (opcode) {
      case 0x1:
      case 0x2:
        if (c.in_message) {
          ++totals_.protocol_errors;
          lose(c, i, "a new message began inside a fragmented one");
          return at;
        }
        if (fin) {
          on_message(c, i, opcode == 0x2, payload, plen);
        } else {
          c.in_message = true;  // fragmented: counted, but not looked into
          c.payload_bytes += plen;
        }
        break;
      case 0x0:
        if (!c.in_message) {
          ++totals_.protocol_errors;
          lose(c, i, "a continuation frame outside a message");
          return at;
        }
        c.payload_bytes += plen;
        if (fin) {
          c.in_message = false;
          ++c.messages;
        }
        break;
      case 0x8:
        lose(c, i, plen >= 2 ? fmt::format("the server sent Close, code {}", (static_cast<unsigned char>(payload[0]) << 8) |
                                                                              static_cast<unsigned char>(payload[1]))
                             : std::string("the server sent Close"));
        return at;
      case 0x9:
        send_control(c, 0xA, payload, std::min<std::size_t>(plen, 125));
        break;
      case 0xA:
        break;
      default:
        ++totals_.protocol_errors;
        lose(c, i, fmt::format("the server sent opcode {}", opcode));
        return at;
    }
  }
  return at;
}

void Subscribers::on_message(Conn& c, std::uint32_t i, bool binary, const char* p, std::size_t n) {
  ++c.messages;
  c.payload_bytes += n;
  const bool sample = cfg_.verify && --c.verify_left == 0;
  if (sample) c.verify_left = cfg_.verify_every;

  if (!binary) {
    if (sample) {
      ++totals_.verified;
      if (!verify_text(std::string_view(p, n))) return;
    }
    const std::int64_t ts = find_time_us(p, n, c.ts_hint);
    if (ts < 0) {
      ++totals_.no_time;
      return;
    }
    if (c.kind == Kind::Replay) {
      replayed(c, ts);
      return;
    }
    if (measuring_) record_latency(ts);
    track(c, i, ts);
    return;
  }
  // Binary: one zstd frame. Looked into only when sampled.
  if (!sample || dctx_ == nullptr) return;
  ++totals_.verified;
  ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
  ZSTD_inBuffer in{p, n, 0};
  ZSTD_outBuffer out{scratch_.data(), scratch_.size(), 0};
  std::size_t rc = 0;
  for (int guard = 0; guard < 1024; ++guard) {
    rc = ZSTD_decompressStream(dctx_, &out, &in);
    if (ZSTD_isError(rc) || rc == 0 || out.pos == out.size || in.pos == in.size) break;
  }
  std::string failure;
  if (ZSTD_isError(rc)) failure = fmt::format("cannot decompress a message: {}", ZSTD_getErrorName(rc));
  else if (rc != 0) failure = "a compressed message is truncated or decompresses to more than 8 MiB";
  else if (in.pos != in.size) failure = "data after the end of the zstd frame";
  if (!failure.empty()) {
    ++totals_.verify_failed;
    if (totals_.first_verify_failure.empty()) totals_.first_verify_failure = failure;
    return;
  }
  if (!verify_text(std::string_view(scratch_.data(), out.pos))) return;
  const std::int64_t ts = find_time_us(scratch_.data(), out.pos, c.ts_hint);
  if (ts < 0) {
    ++totals_.no_time;
    return;
  }
  if (measuring_) record_latency(ts);
  // The place in the stream says something only when every message is looked at.
  if (cfg_.verify_every == 1) track(c, i, ts);
}

bool Subscribers::verify_text(std::string_view text) {
  if (is_valid_json(text, why_)) return true;
  ++totals_.verify_failed;
  if (totals_.first_verify_failure.empty())
    totals_.first_verify_failure = fmt::format("invalid JSON ({}): {:.120}", why_, text);
  return false;
}

// Which events this connection missed: each message's time_us is looked up
// among the events sent (for a filtered connection, among those of its
// collection); the next one expected is checked first, which is almost always
// right, so a lookup is rare.
void Subscribers::track(Conn& c, std::uint32_t i, std::int64_t ts) {
  const SentLog* log = c.kind == Kind::Filtered ? matching_ : &all_;
  if (log == nullptr) return;
  if (c.in_sync && log->at(c.expected_seq, ts)) {
    ++c.expected_seq;
    return;
  }
  const SentLog::Lookup r = log->find(ts);
  switch (r.kind) {
    case SentLog::Lookup::Kind::Unknown:
      c.in_sync = false;
      if (measuring_) ++window_.untracked;
      return;
    case SentLog::Lookup::Kind::Found:
    case SentLog::Lookup::Kind::Absent: {
      const bool found = r.kind == SentLog::Lookup::Kind::Found;
      if (!found && measuring_) ++window_.unexpected;
      if (c.in_sync && measuring_) {
        if (r.seq > c.expected_seq) {
          ++window_.gaps;
          window_.missed += r.seq - c.expected_seq;
          if (!c.gapped) {
            c.gapped = true;
            window_.conns_with_gaps.push_back(i);
          }
        } else if (r.seq < c.expected_seq) {
          ++window_.out_of_order;
        }
      }
      if (!c.in_sync || r.seq >= c.expected_seq) c.expected_seq = found ? r.seq + 1 : r.seq;
      c.in_sync = true;
      return;
    }
  }
}

void Subscribers::send_control(Conn& c, std::uint8_t opcode, const char* p, std::size_t n) {
  // Client frames are masked (RFC 6455, section 5.3).
  append_client_frame(c.out, opcode, true, std::string_view(p, n), static_cast<std::uint32_t>(next_random(rng_)));
  flush(c);
}

}  // namespace brinewick::bench

/*
 * Opens many WebSocket connections to the server from one epoll loop and measures what arrives on
 * them. poll() starts connections while handshake slots are free, on_event() moves a connection
 * through connect and handshake, and on_readable() feeds received bytes to parse(), which hands
 * unfragmented messages to on_message(). From there the event time leads to track(), account() or
 * replayed(), depending on the connection's kind. Connections share one receive buffer, so the
 * tail of an unfinished frame is kept in the connection's stash between reads. Sockets are
 * edge-triggered: one that may still hold unread data has to queue itself in more_, or nothing
 * would wake it again. Window counters move while set_measuring() is on; totals and per-connection
 * counts always do.
 */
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

// The least room offered to a read; on_readable() asks for more when a larger frame is pending.
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr int kReadsPerTurn = 4;  // then other connections get their turn
constexpr std::size_t kMaxEvents = 1024;
// Larger frames end the connection in parse().
constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;

using brinewick::percent_encode;

// The value of the first "time_us" member, read straight from the JSON text;
// -1 when there is none. hint is where the member was in the connection's
// previous message: events of one stream mostly have it at the same place,
// so one comparison usually replaces the search.
std::int64_t find_time_us(const char* p, std::size_t n, std::uint32_t& hint) {
  // The key is matched with no space before the colon; spaces after it are skipped below.
  static constexpr char kKey[] = "\"time_us\":";
  constexpr std::size_t kKeyLen = sizeof kKey - 1;
  const char* at = nullptr;
  // The length test comes first, so a hint taken from a longer message cannot make the comparison
  // read past the end of this one.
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
  // Stopping at 18 digits keeps v within int64, since 18 nines are below 9.2e18. A key with no
  // digit after it gives -1, as does a negative number.
  for (; d < end && *d >= '0' && *d <= '9' && d - start < 18; ++d) v = v * 10 + (*d - '0');
  return d == start ? -1 : v;
}

// A xorshift step: the state is also the result. A state of zero would stay zero for ever, so
// seeds must not be zero.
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
    case Kind::Collection: return "collection";
    case Kind::Dids: return "dids";
    case Kind::Nothing: return "none";
  }
  return "?";
}

// Checks the settings and lays out the connections, but opens none: that is left to poll(). The
// checks have to precede draw_filters(), which divides by the pool's sizes and subtracts dids_min
// from dids_max.
Subscribers::Subscribers(const SubscriberConfig& cfg, const SentLog& all, const SentLog* matching,
                         std::span<const unsigned char> dictionary, const Feed* pool)
    : cfg_(cfg), all_(all), matching_(matching), pool_(pool) {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) throw std::runtime_error(fmt::format("epoll_create1: {}", util::os_error_description(errno)));
  if (cfg.verify && cfg.compressed > 0) {
    if (dictionary.empty())
      throw std::runtime_error("--verify of compressed messages needs the zstd dictionary, and this build has none");
    dctx_ = ZSTD_createDCtx();
    ddict_ = ZSTD_createDDict(dictionary.data(), dictionary.size());
    if (dctx_ == nullptr || ddict_ == nullptr || ZSTD_isError(ZSTD_DCtx_refDDict(dctx_, ddict_)))
      throw std::runtime_error("cannot load the zstd dictionary");
    // Also the limit on a verified message: one that decompresses to more than this is counted as
    // a verify failure.
    scratch_.resize(8 * 1024 * 1024);
  }
  const std::size_t sparse = cfg.by_collection + cfg.by_dids + cfg.nothing;
  if (sparse > 0 && (pool == nullptr || pool->authors().empty() || (cfg.by_collection > 0 && pool->collections().empty())))
    throw std::runtime_error("the sparse subscribers need the feed's pool of authors and collections");
  if (cfg.dids_min == 0 || cfg.dids_min > cfg.dids_max)
    throw std::runtime_error("the DIDs per subscriber must be a range from 1 up");
  if (cfg.source_addresses < 1 || cfg.source_addresses > 254)
    throw std::runtime_error("the source addresses must be 1 to 254 (127.0.0.1 to 127.0.0.254)");
  rbuf_.resize(kReadChunk * 2);

  query_text_ = "/subscribe";
  query_compressed_ = "/subscribe?compress=true";
  query_filtered_ = "/subscribe?wantedCollections=" + percent_encode(cfg.collection);

  // Kinds are interleaved so that each kind is spread over the whole run of
  // connections (and over the server's loops); the stalled ones are taken
  // evenly from all of them.
  struct Share {
    Kind kind;
    std::size_t want, left;
  };
  // The order matters on ties, where the earlier kind wins.
  Share shares[] = {{Kind::Text, cfg.text, cfg.text},
                    {Kind::Compressed, cfg.compressed, cfg.compressed},
                    {Kind::Filtered, cfg.filtered, cfg.filtered},
                    {Kind::Collection, cfg.by_collection, cfg.by_collection},
                    {Kind::Dids, cfg.by_dids, cfg.by_dids},
                    {Kind::Nothing, cfg.nothing, cfg.nothing}};
  std::size_t n = 0;
  for (const Share& sh : shares) n += sh.want;
  conns_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Pick the kind furthest behind its share.
    Share* best = nullptr;
    // Low enough that a kind with connections left is taken even when it is ahead of its share.
    // The left counts add up to n - i, so best is always found.
    double behind = -1e300;
    for (Share& sh : shares) {
      if (sh.left == 0) continue;
      // How many connections of this kind there should be after i + 1 picks, less those it already
      // has. With 3 text and 1 compressed, the needs are 0.75 and 0.25, then 0.5 each (text wins
      // the tie), then 0.25 and 0.75, so the order is text, text, compressed, text.
      const double need = static_cast<double>(sh.want) * static_cast<double>(i + 1) / static_cast<double>(n) -
                          static_cast<double>(sh.want - sh.left);
      if (need > behind) {
        behind = need;
        best = &sh;
      }
    }
    best->left -= 1;
    conns_[i].kind = best->kind;
  }
  // Takes the middle of each of cfg.stall equal stretches: with 100 connections and 4 to stall,
  // these are numbers 12, 37, 62 and 87.
  for (std::size_t s = 0; s < cfg.stall && s < n; ++s) conns_[(s * n) / cfg.stall + n / (2 * cfg.stall)].stall = true;
  for (auto& cn : conns_) {
    cn.stash.reserve(4096);
    cn.verify_left = cfg.verify_every;
  }
  // Has to come after the kinds are dealt out, since the filters are drawn by kind.
  if (sparse > 0) draw_filters();
  work_.reserve(n);
  more_.reserve(n);
}

// Each sparse subscriber's filter, drawn from the seed: Collection one of
// the pool's collections, evenly; Dids a number of distinct authors in the
// range, evenly; Nothing as many DIDs of the same form that no author has.
void Subscribers::draw_filters() {
  std::uint64_t rng = cfg_.seed * 0x9E3779B97F4A7C15ull + 0x51ed;
  // next_random() would never leave a zero state.
  if (rng == 0) rng = 1;
  auto below = [&](std::uint64_t k) { return next_random(rng) % k; };
  const auto& authors = pool_->authors();
  // There cannot be more distinct authors than the pool has, so a larger dids_max is cut to the
  // pool's size.
  const std::uint32_t most = std::min<std::uint32_t>(cfg_.dids_max, static_cast<std::uint32_t>(authors.size()));
  std::vector<std::uint32_t> picked;
  for (Conn& c : conns_) {
    if (c.kind == Kind::Collection) {
      c.want_collection = static_cast<std::uint16_t>(below(pool_->collections().size()));
      continue;
    }
    if (c.kind != Kind::Dids && c.kind != Kind::Nothing) continue;
    // Both ends are included: a range of 10 to 20 draws 0 to 10 and adds it to 10.
    const std::uint32_t k = cfg_.dids_min + static_cast<std::uint32_t>(below(cfg_.dids_max - cfg_.dids_min + 1));
    if (c.kind == Kind::Nothing) {
      // dids_at and dids_n mark a slice of nothing_dids_ for this kind, but of dids_ for
      // Kind::Dids; target_of() must pick the array by kind.
      c.dids_at = static_cast<std::uint32_t>(nothing_dids_.size());
      c.dids_n = k;
      for (std::uint32_t j = 0; j < k; ++j) {
        // "did:plc:" and 24 letters, as the pool's own, from a part of the
        // alphabet its DIDs share: a draw that is an author is drawn again.
        for (int guard = 0; guard < 64; ++guard) {
          std::string d = "did:plc:";
          for (int q = 0; q < 24; ++q) d.push_back("abcdefghijklmnopqrstuvwxyz234567"[below(32)]);
          if (std::find(authors.begin(), authors.end(), d) == authors.end()) {
            nothing_dids_.push_back(std::move(d));
            break;
          }
        }
      }
      // Counted afresh, because a place whose 64 draws were all authors is left out.
      c.dids_n = static_cast<std::uint32_t>(nothing_dids_.size()) - c.dids_at;
      continue;
    }
    // Distinct authors: drawn again on a repeat (few, with k far below the pool).
    const std::uint32_t want = std::min(k, most);
    picked.clear();
    // The guard bounds the loop when repeats pile up; the slice then holds fewer authors than
    // wanted, and dids_n records the real number.
    for (std::uint64_t guard = 0; picked.size() < want && guard < 64ull * want + 1024; ++guard) {
      const auto a = static_cast<std::uint32_t>(below(authors.size()));
      if (std::find(picked.begin(), picked.end(), a) == picked.end()) picked.push_back(a);
    }
    // wants() runs a binary search on this slice and depends on the order.
    std::sort(picked.begin(), picked.end());
    c.dids_at = static_cast<std::uint32_t>(dids_.size());
    c.dids_n = static_cast<std::uint32_t>(picked.size());
    dids_.insert(dids_.end(), picked.begin(), picked.end());
  }
}

// The request target that carries the connection's filter. It is built when the connection starts,
// so the filters must be drawn by then, and for replayers the cursor must be set.
std::string Subscribers::target_of(const Conn& c) const {
  switch (c.kind) {
    case Kind::Text: return query_text_;
    case Kind::Compressed: return query_compressed_;
    case Kind::Filtered: return query_filtered_;
    case Kind::Replay: return query_replay_;
    case Kind::Collection:
      return "/subscribe?wantedCollections=" + percent_encode(pool_->collections()[c.want_collection]);
    case Kind::Dids:
    case Kind::Nothing: {
      std::string t = "/subscribe?wantedDids=";
      for (std::uint32_t j = 0; j < c.dids_n; ++j) {
        // The comma is added outside percent_encode(), so it stays a separator while the DIDs
        // themselves are encoded.
        if (j > 0) t += ',';
        t += percent_encode(c.kind == Kind::Dids ? pool_->authors()[dids_[c.dids_at + j]]
                                                 : nothing_dids_[c.dids_at + j]);
      }
      return t;
    }
  }
  return query_text_;
}

// Whether the connection's filter accepts an event. pool_event is a position in the pool, not a
// number in the sent log: callers reduce that modulo pool_events() first.
bool Subscribers::wants(const Conn& c, std::size_t pool_event) const {
  switch (c.kind) {
    case Kind::Collection: return pool_->collection_of(pool_event) == c.want_collection;
    case Kind::Dids: {
      const auto first = dids_.begin() + c.dids_at;
      return std::binary_search(first, first + c.dids_n, pool_->author_of(pool_event));
    }
    case Kind::Nothing: return false;
    default: return true;
  }
}

// The decompression context goes before the dictionary it refers to.
Subscribers::~Subscribers() {
  close_all();
  if (epfd_ >= 0) ::close(epfd_);
  ZSTD_freeDCtx(dctx_);
  ZSTD_freeDDict(ddict_);
}

// Closes without going through lose() or fail(), so the bench's own shutdown is not counted as a
// loss or as a replayer's end. Afterwards counts() and replayers() show nothing as open, so their
// open flags mean something only before this. Idle connections stay Idle, which due_counts() uses
// to leave out those that never started.
void Subscribers::close_all() {
  for (auto& c : conns_) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    if (c.state != State::Idle) c.state = State::Closed;
  }
}

void Subscribers::set_measuring(bool on) { measuring_ = on; }

// Appends k replayers, which the next poll() calls start like the others. The cursor and the live
// threshold are shared by all of them. Growing conns_ may move its elements, so no Conn reference
// may be held across this call.
void Subscribers::add_replayers(std::size_t k, std::int64_t cursor_us, std::int64_t live_within_us) {
  query_replay_ = fmt::format("/subscribe?cursor={}", cursor_us);
  live_within_us_ = live_within_us;
  const std::size_t from = conns_.size();
  conns_.resize(from + k);
  for (std::size_t j = 0; j < k; ++j) {
    Conn& cn = conns_[from + j];
    cn.kind = Kind::Replay;
    // The index of this connection's entry in replay_, where its figures outlive the socket.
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

// Books one event of a replayer. It has caught up at the first event no older than
// live_within_us_: with a threshold of 1,000,000, an event 3 s old counts as before catching up
// and one 0.4 s old ends that phase. Later events still count towards the total and the order
// check.
void Subscribers::replayed(Conn& c, std::int64_t ts) {
  ReplayerCounts& r = replay_[c.replay];
  if (r.events == 0) r.first_ts = ts;
  else if (ts <= r.last_ts) ++r.out_of_order;
  // Keeping the maximum means an event that goes back in time does not lower the mark for those
  // after it. An equal time counts as out of order too.
  r.last_ts = std::max(r.last_ts, ts);
  ++r.events;
  if (r.caught_up_us != 0) return;
  if (now_us_ - ts <= live_within_us_) {
    r.caught_up_us = now_us_;
    // Raised once per replayer, here or in replay_ended(). Release order lets a thread that reads
    // the new value with an acquire load also see the writes made before it.
    replay_settled_.fetch_add(1, std::memory_order_release);
  } else {
    ++r.before_caught_up;
  }
}

void Subscribers::replay_ended(Conn& c, const std::string& why, bool failed) {
  ReplayerCounts& r = replay_[c.replay];
  if (r.end.empty()) r.end = why;
  r.failed = failed;
  // One that had caught up was already counted by replayed(); counting it again would make the
  // total exceed the replayers there are.
  if (r.caught_up_us == 0) replay_settled_.fetch_add(1, std::memory_order_release);
}

std::vector<ConnCounts> Subscribers::counts() const {
  std::vector<ConnCounts> out;
  out.reserve(conns_.size());
  // A stalled connection counts as open: it finished its handshake and its socket is still held.
  for (const auto& c : conns_)
    out.push_back({c.kind, c.stall, c.state == State::Open || c.state == State::Stalled, c.messages, c.payload_bytes,
                   c.wire_bytes});
  return out;
}

// One past the newest event that a connection in step has received, or 0 when none is in step.
// Filtered connections are left out because their expected_seq numbers the matching log, not the
// log of all events.
std::uint64_t Subscribers::newest_seen() const {
  std::uint64_t newest = 0;
  for (const auto& c : conns_)
    if (c.kind != Kind::Filtered && c.in_sync) newest = std::max(newest, c.expected_seq);
  return newest;
}

// Opens connection i and sends it on its way; the outcome arrives later in on_event(). Failures
// before the state becomes Connecting leave pending_handshakes_ alone, as fail() lowers it only
// for connections already counted there.
void Subscribers::start_connect(std::uint32_t i) {
  Conn& c = conns_[i];
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) {
    fail(c, i, fmt::format("socket: {}", util::os_error_description(errno)));
    return;
  }
  const int one = 1;
  ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set before connect(), because TCP settles its window scaling in the opening exchange.
  if (cfg_.rcvbuf > 0) ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &cfg_.rcvbuf, sizeof cfg_.rcvbuf);
  if (cfg_.socket_timestamps && ::setsockopt(c.fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0) {
    fail(c, i, fmt::format("SO_TIMESTAMPNS: {}", util::os_error_description(errno)));
    return;
  }
  if (cfg_.source_addresses > 1) {
    // One address has about 28,000 ephemeral ports towards the server's one
    // port; more connections come from the next addresses of 127.0.0.0/8.
    // The port is then chosen at connect() (IP_BIND_ADDRESS_NO_PORT), for
    // the whole four-tuple, rather than reserved for the address at bind().
    ::setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // Connections take the addresses in turn: with 3 of them, connection 4 gets 4 % 3 = 1, which
    // is 127.0.0.2.
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(i % cfg_.source_addresses));
    if (::bind(c.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      char text[INET_ADDRSTRLEN] = "?";
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      fail(c, i, fmt::format("bind to {}: {}", text, util::os_error_description(errno)));
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(cfg_.port);
  ::inet_pton(AF_INET, cfg_.host.c_str(), &addr.sin_addr);
  epoll_event ev{};
  // Edge-triggered: readiness is reported when something new arrives, not for as long as data
  // waits.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  // The index rather than a pointer, since add_replayers() may move the connections in memory.
  ev.data.u32 = i;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
    fail(c, i, fmt::format("epoll_ctl: {}", util::os_error_description(errno)));
    return;
  }
  // Kept in the connection because check_answer() needs it to judge the server's reply.
  c.key = make_key(rng_);
  const std::string target = target_of(c);
  if (c.kind == Kind::Replay) replay_[c.replay].connect_us = wall_clock_us();
  c.request = upgrade_request(cfg_.host, cfg_.port, target, c.key);
  // State and counter change together before connect(), so that an immediate failure gives the
  // slot back through fail().
  c.state = State::Connecting;
  ++pending_handshakes_;
  if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    fail(c, i, fmt::format("connect to {}:{}: {}", cfg_.host, cfg_.port, util::os_error_description(errno)));
  }
}

// Closes the socket and, for a replayer, records the end in its own figures. Returns true in that
// case, which tells fail() and lose() to leave the general counters untouched.
bool Subscribers::end_connection(Conn& c, const std::string& why, bool failed) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  c.state = State::Closed;
  if (c.kind != Kind::Replay) return false;
  replay_ended(c, why, failed);
  return true;
}

// Ends a connection that was never established.
void Subscribers::fail(Conn& c, std::uint32_t, const std::string& why) {
  // Must precede end_connection(), which overwrites the state. Without it the slot would stay
  // taken and poll() would start fewer connections.
  if (c.state == State::Connecting || c.state == State::Handshake) --pending_handshakes_;
  if (end_connection(c, why, true)) return;
  ++failed_;
  if (first_failure_.empty()) first_failure_ = why;
}

// Ends an established connection. The total always counts it, the window only while measuring, and
// the first reason is kept for the report.
void Subscribers::lose(Conn& c, std::uint32_t, const std::string& why) {
  if (end_connection(c, why, false)) return;
  ++totals_.lost;
  if (measuring_) ++window_.lost;
  if (totals_.first_loss.empty()) totals_.first_loss = why;
}

// One turn of the loop: start connections, handle events, then give those that used up their reads
// another go.
void Subscribers::poll(int timeout_ms) {
  while (next_to_start_ < conns_.size() && pending_handshakes_ < cfg_.max_pending_handshakes) start_connect(next_to_start_++);

  // Queued connections may have data waiting for which no new edge will come, so the wait must not
  // block.
  if (!more_.empty()) timeout_ms = 0;
  epoll_event events[kMaxEvents];
  const int n = ::epoll_wait(epfd_, events, static_cast<int>(kMaxEvents), timeout_ms);
  for (int k = 0; k < n; ++k) on_event(events[k].data.u32, events[k].events);

  // Swapping first lets on_readable() queue a connection again in more_ for the next poll() while
  // this loop walks work_.
  work_.swap(more_);
  more_.clear();
  for (const std::uint32_t i : work_) {
    Conn& c = conns_[i];
    // Cleared before the read, or on_readable() could not queue the connection again.
    c.queued = false;
    // It may have been closed since it was queued.
    if (c.state == State::Open) on_readable(c, i);
  }
  work_.clear();
}

void Subscribers::on_event(std::uint32_t i, std::uint32_t events) {
  Conn& c = conns_[i];
  switch (c.state) {
    case State::Connecting: {
      // Until the connect is decided there is nothing to read or send.
      if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
      // The result of a non-blocking connect is fetched from SO_ERROR; writability alone does not
      // mean success.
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
      // The reply's edge may be part of this very event and would not be reported a second time.
      if (events & EPOLLIN) handshake_read(c, i);
      return;
    }
    case State::Handshake:
      if (events & EPOLLOUT) flush(c);
      handshake_read(c, i);
      return;
    case State::Open:
      if ((events & EPOLLOUT) && !c.out.empty()) flush(c);
      // Hang-ups and errors go to the reader too: recv() then returns the end or the error, and
      // lose() gets a proper reason.
      if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) on_readable(c, i);
      return;
    default:
      return;
  }
}

// Sends what it can of c.out and keeps the rest in order. MSG_NOSIGNAL turns a write to a closed
// peer into an error instead of a signal that would end the bench.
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

// Gathers the server's answer in the stash until check_answer() can decide. Bytes behind the
// answer's headers are already frames and go through parse() before further reads.
void Subscribers::handshake_read(Conn& c, std::uint32_t i) {
  char buf[16384];
  for (int guard = 0; guard < 64; ++guard) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      // Frames that came with the answer are timed by this read.
      now_us_ = wall_clock_us();
      // This recv() carries no kernel timestamp, and one left by another connection's read must
      // not be used for these frames.
      kernel_us_ = 0;
      c.stash.append(buf, static_cast<std::size_t>(n));
      const HandshakeAnswer a = check_answer(c.stash, c.key);
      if (a.status == HandshakeAnswer::Status::Incomplete) continue;
      if (a.status != HandshakeAnswer::Status::Accepted) {
        fail(c, i, a.status == HandshakeAnswer::Status::Refused ? fmt::format("refused: {}", a.why) : a.why);
        return;
      }
      // The slot is given back here on success; from now on the state is no longer Handshake, so
      // fail() cannot give it back twice.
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
      // parse() may have ended the connection, for instance on a Close frame.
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

// Reads up to kReadsPerTurn times. Each round puts the stashed tail at the front of rbuf_, reads
// behind it, parses the whole, and stashes what is left over.
void Subscribers::on_readable(Conn& c, std::uint32_t i) {
  for (int r = 0; r < kReadsPerTurn; ++r) {
    const std::size_t have = c.stash.size();
    std::size_t need = 0;  // bytes still missing from the incomplete frame, when known
    if (const auto h = read_frame_header(c.stash.data(), have)) {
      // Lets one read finish a large frame: with 100,000 bytes of a 1,000,010-byte frame in hand,
      // need is 900,010, more than the usual 262,144. The comparison with have keeps the
      // subtraction from wrapping, and an oversized length does not grow the buffer.
      if (h->payload_bytes < kMaxMessage && h->header_bytes + h->payload_bytes > have)
        need = h->header_bytes + static_cast<std::size_t>(h->payload_bytes) - have;
    }
    const std::size_t want = std::max(kReadChunk, need);
    if (rbuf_.size() < have + want) rbuf_.resize(have + want);
    if (have > 0) std::memcpy(rbuf_.data(), c.stash.data(), have);
    const ssize_t n = cfg_.socket_timestamps ? recv_timed(c.fd, rbuf_.data() + have, want)
                                             : ::recv(c.fd, rbuf_.data() + have, want, 0);
    if (n > 0) {
      // One clock reading serves all messages parsed from this read.
      now_us_ = wall_clock_us();
      ++totals_.reads;
      const std::size_t avail = have + static_cast<std::size_t>(n);
      const std::size_t used = parse(c, i, rbuf_.data(), avail);
      if (c.state != State::Open) return;
      // rbuf_ belongs to whichever connection reads next, so the unfinished frame must move out
      // before returning.
      c.stash.assign(rbuf_.data() + used, avail - used);
      if (static_cast<std::size_t>(n) < want) return;  // drained for now; the next arrival is a new edge
      continue;
    }
    if (n < 0 && errno == EINTR) {
      // An interrupted call does not use up one of the turn's reads.
      --r;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    lose(c, i, n == 0 ? std::string("the server closed the connection") : fmt::format("read: {}", util::os_error_description(errno)));
    return;
  }
  // The turn ended with the last read full, so data may remain and no edge would announce it. The
  // flag keeps the connection from being queued twice.
  if (!c.queued) {
    c.queued = true;
    more_.push_back(i);
  }
}

// Like recv(), but also leaves the kernel's receive time in kernel_us_, in microseconds, or 0 when
// the read failed or brought no timestamp.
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
    // Seconds and nanoseconds become microseconds: 5 s and 1,234,567 ns give 5,001,234.
    kernel_us_ = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
  }
  return n;
}

// Handles the complete frames in data and returns how many bytes they took; the caller keeps the
// rest for the next read. After lose() the state is no longer Open, and callers must check that
// before using the returned count. Payloads point into the caller's buffer, so nothing called from
// here may change the stash or rbuf_.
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
    // Checked before waiting for the payload, so an oversized frame is rejected from its header
    // alone.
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
    // Headers and control frames count as wire bytes, but not as payload.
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
        // The message is counted at its last fragment. It does not pass through on_message(), so
        // it is neither timed nor verified.
        if (fin) {
          c.in_message = false;
          ++c.messages;
        }
        break;
      case 0x8:
        // The code is two bytes, high byte first: 0x03 0xE8 is 1000. The casts keep bytes above
        // 127 from turning negative where char is signed.
        lose(c, i, plen >= 2 ? fmt::format("the server sent Close, code {}", (static_cast<unsigned char>(payload[0]) << 8) |
                                                                              static_cast<unsigned char>(payload[1]))
                             : std::string("the server sent Close"));
        return at;
      case 0x9:
        // A pong repeats the ping's payload; 125 bytes is the most a control frame may carry.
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

// Counts one whole message and passes its event time on by kind. Text is always looked into,
// binary only when sampled for verification.
void Subscribers::on_message(Conn& c, std::uint32_t i, bool binary, const char* p, std::size_t n) {
  ++c.messages;
  c.payload_bytes += n;
  // The countdown runs only with verification on. With verify_every at 3, messages 3, 6, 9 and so
  // on are sampled.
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
    // Replayers leave before the latency is recorded: the age of a stored event says nothing about
    // delivery time.
    if (c.kind == Kind::Replay) {
      replayed(c, ts);
      return;
    }
    if (measuring_) record_latency(c.kind, ts);
    // This relies on the order of Kind: those meant for account() must stand at or after
    // Collection, and Text and Filtered before it.
    if (c.kind >= Kind::Collection) {
      account(c, ts);
      return;
    }
    const auto seq = track(c, i, ts);
    // Only a Text connection's number refers to the log of all events, in which the due range is
    // given; a filtered one's refers to the matching log.
    if (seq && c.kind == Kind::Text) count_due(c, *seq);
    return;
  }
  // Binary: one zstd frame. Looked into only when sampled.
  if (!sample || dctx_ == nullptr) return;
  ++totals_.verified;
  // Resets the stream left by an earlier, possibly broken message but keeps the dictionary loaded.
  ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
  ZSTD_inBuffer in{p, n, 0};
  ZSTD_outBuffer out{scratch_.data(), scratch_.size(), 0};
  std::size_t rc = 0;
  for (int guard = 0; guard < 1024; ++guard) {
    rc = ZSTD_decompressStream(dctx_, &out, &in);
    // A result of 0 means the frame is complete. Leaving with another value means an error, a full
    // output buffer or input that ran out, which the tests below tell apart.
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
  if (measuring_) record_latency(c.kind, ts);
  // The place in the stream says something only when every message is looked at.
  if (cfg_.verify_every == 1) track(c, i, ts);
}

// Checks that the text is JSON. A failure raises the count, and the first one is kept with at most
// 120 characters of the text.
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
std::optional<std::uint64_t> Subscribers::track(Conn& c, std::uint32_t i, std::int64_t ts) {
  const SentLog* log = c.kind == Kind::Filtered ? matching_ : &all_;
  if (log == nullptr) return std::nullopt;
  if (c.in_sync && log->at(c.expected_seq, ts)) return c.expected_seq++;
  const SentLog::Lookup r = log->find(ts);
  switch (r.kind) {
    case SentLog::Lookup::Kind::Unknown:
      // The place is lost, so the next message that can be placed sets it anew without being
      // counted as a gap.
      c.in_sync = false;
      if (measuring_) ++window_.untracked;
      return std::nullopt;
    case SentLog::Lookup::Kind::Found:
    case SentLog::Lookup::Kind::Absent: {
      const bool found = r.kind == SentLog::Lookup::Kind::Found;
      if (!found && measuring_) ++window_.unexpected;
      if (c.in_sync && measuring_) {
        if (r.seq > c.expected_seq) {
          ++window_.gaps;
          // If 10 was expected and 13 arrives, events 10, 11 and 12 were missed: 3 are added and
          // 14 is expected next.
          window_.missed += r.seq - c.expected_seq;
          if (!c.gapped) {
            c.gapped = true;
            window_.conns_with_gaps.push_back(i);
          }
        } else if (r.seq < c.expected_seq) {
          ++window_.out_of_order;
        }
      }
      const bool ahead = !c.in_sync || r.seq >= c.expected_seq;
      // A late event leaves the expected place where it is. For a time not in the log, r.seq
      // itself is still to come, so it is not stepped over.
      if (ahead) c.expected_seq = found ? r.seq + 1 : r.seq;
      c.in_sync = true;
      if (found && ahead) return r.seq;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A sparse subscriber's message: which event it is (its number among all
// those sent, from its time_us), whether the filter wants it, and whether it
// comes after the one before.
void Subscribers::account(Conn& c, std::int64_t ts) {
  // A sparse filter skips most numbers, so the next one cannot be predicted as in track(), and
  // each message is looked up.
  const SentLog::Lookup r = all_.find(ts);
  const bool in_due = r.kind == SentLog::Lookup::Kind::Found && r.seq >= due_from_ && r.seq < due_until_;
  if (r.kind != SentLog::Lookup::Kind::Found) {
    if (measuring_) {
      if (r.kind == SentLog::Lookup::Kind::Absent) ++window_.unexpected;
      else ++window_.untracked;
    }
    return;
  }
  // Events go out in the pool's order, round and round: with 1,000 in the pool, number 2,345 is
  // pool event 345. Events of the due range are checked even when they arrive with measuring off.
  if (!wants(c, r.seq % pool_->pool_events()) && (measuring_ || in_due)) ++window_.unexpected;
  if (c.has_last && r.seq <= c.last_seq) {
    if (measuring_ || in_due) ++window_.out_of_order;
    return;
  }
  count_due(c, r.seq);
}

// Counts an event towards the due range. Requiring rising numbers means a repeated event counts
// once.
void Subscribers::count_due(Conn& c, std::uint64_t seq) {
  if (c.has_last && seq <= c.last_seq) return;
  c.has_last = true;
  c.last_seq = seq;
  if (seq >= due_from_ && seq < due_until_) ++c.got_due;
}

// Compares what the connections got from the due range with what their filters entitled them to,
// by kind. Without a complete range the result is all zeros.
std::array<DueCounts, kKinds> Subscribers::due_counts() const {
  std::array<DueCounts, kKinds> out{};
  if (due_from_ == UINT64_MAX || due_until_ == UINT64_MAX || due_until_ < due_from_) return out;
  // How often each author and each collection came in the range: events go
  // out in the pool's order, round and round.
  std::vector<std::uint64_t> by_author, by_collection;
  if (pool_ != nullptr) {
    by_author.assign(pool_->authors().size(), 0);
    by_collection.assign(pool_->collections().size(), 0);
    const std::size_t n = pool_->pool_events();
    for (std::uint64_t seq = due_from_; seq < due_until_; ++seq) {
      const std::size_t e = seq % n;
      ++by_author[pool_->author_of(e)];
      if (const std::uint16_t coll = pool_->collection_of(e); coll != Feed::kNoCollection) ++by_collection[coll];
    }
  }
  for (const Conn& c : conns_) {
    // Stalled connections never read and idle ones never started, so nothing is expected of them.
    // Connections that closed early remain, and what they failed to get shows as missing.
    if (c.stall || c.state == State::Idle) continue;
    std::uint64_t due = 0;
    switch (c.kind) {
      case Kind::Text: due = due_until_ - due_from_; break;
      case Kind::Collection: due = by_collection[c.want_collection]; break;
      case Kind::Dids:
        // The DIDs of one subscriber are distinct, so no event is added twice.
        for (std::uint32_t j = 0; j < c.dids_n; ++j) due += by_author[dids_[c.dids_at + j]];
        break;
      case Kind::Nothing: break;
      // Compressed, filtered and replaying connections get no due count.
      default: continue;
    }
    DueCounts& d = out[static_cast<std::size_t>(c.kind)];
    ++d.connections;
    d.due += due;
    // Capped so that delivered never exceeds due, which keeps an unsigned due - delivered from
    // wrapping.
    d.delivered += std::min(c.got_due, due);
    if (c.got_due < due) ++d.short_connections;
  }
  return out;
}

// Appends the frame behind bytes still waiting in c.out, so a half-sent earlier frame is finished
// first.
void Subscribers::send_control(Conn& c, std::uint8_t opcode, const char* p, std::size_t n) {
  // Client frames are masked (RFC 6455, section 5.3).
  append_client_frame(c.out, opcode, true, std::string_view(p, n), static_cast<std::uint32_t>(next_random(rng_)));
  flush(c);
}

}  // namespace brinewick::bench

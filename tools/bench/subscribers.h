// The subscriber side of brinewick-bench: many WebSocket client connections
// to GET /subscribe, served by one thread with edge-triggered epoll. Reads
// are large (256 KiB) and land in one shared buffer, where frames are parsed
// in place; only the incomplete frame at the end of a read is kept per
// connection. Nothing is allocated per message.
#pragma once

#include <sys/types.h>
#include <zstd.h>

#include <array>
#include <atomic>
#include <optional>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "feed.h"
#include "histogram.h"

namespace brinewick::bench {

// Replay: a text subscription with a cursor, added by add_replayers(); kept
// out of every live figure, since its first events are old.
//
// The last three are the sparse subscribers of --population, each with a
// filter of its own, drawn from the pool's collections and authors:
// Collection wants one collection, Dids some authors, Nothing DIDs that no
// event has. They are told apart by the messages they should get, each
// event looked up among all the events sent.
enum class Kind : std::uint8_t { Text, Compressed, Filtered, Replay, Collection, Dids, Nothing };
inline constexpr std::size_t kKinds = 7;
const char* kind_name(Kind k);

struct SubscriberConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::size_t text = 0;
  std::size_t compressed = 0;
  std::size_t filtered = 0;
  std::string collection;     // of the filtered subscriptions
  std::size_t by_collection = 0;  // Kind::Collection
  std::size_t by_dids = 0;        // Kind::Dids
  std::size_t nothing = 0;        // Kind::Nothing
  // DIDs per subscriber of Kind::Dids and Kind::Nothing, drawn evenly from
  // this range.
  std::uint32_t dids_min = 10, dids_max = 10;
  std::uint64_t seed = 1;     // of the filters' draws
  // Connections come from 127.0.0.1 up to 127.0.0.<source_addresses>, in
  // turn; above 1, each socket is bound to its address before it connects.
  std::size_t source_addresses = 1;
  std::size_t stall = 0;      // connections that never read after the handshake
  bool verify = false;
  std::uint32_t verify_every = 100;
  std::size_t max_pending_handshakes = 64;
  int rcvbuf = 0;             // SO_RCVBUF of each connection; 0: the kernel's automatic sizing
  bool socket_timestamps = false;  // also time each message by the kernel's receive time
};

// What the subscribers of one kind were due: the events sent in the due
// range (set_due_from, set_due_until) that their filters accept, and those
// of them they received, by whenever the count is asked for.
struct DueCounts {
  std::size_t connections = 0;  // reading ones
  std::uint64_t due = 0;
  std::uint64_t delivered = 0;
  std::size_t short_connections = 0;  // that got fewer than they were due
};

struct ConnCounts {
  Kind kind;
  bool stalled;
  bool open;
  std::uint64_t messages;
  std::uint64_t payload_bytes;
  std::uint64_t wire_bytes;
};

// Counted only while measuring.
struct WindowStats {
  Histogram latency;              // receive time minus time_us, µs
  std::array<Histogram, kKinds> kind_latency;  // the same by kind
  Histogram socket_latency;       // the kernel's receive time minus time_us, µs (--socket-timestamps)
  std::uint64_t gaps = 0;         // runs of events a connection missed
  std::uint64_t missed = 0;       // events in those runs
  std::uint64_t unexpected = 0;   // events a filtered connection should not have had
  std::uint64_t out_of_order = 0; // an event older than one already seen
  std::uint64_t untracked = 0;    // messages whose place in the stream could not be told
  std::uint64_t lost = 0;         // connections that ended
  std::vector<std::uint32_t> conns_with_gaps;  // indexes
};

// One replaying connection. Times are wall clock, µs.
struct ReplayerCounts {
  bool open = false;
  bool failed = false;              // never opened
  std::int64_t connect_us = 0;      // when its connect() began
  std::int64_t caught_up_us = 0;    // receive time of its first live event; 0: not yet
  std::uint64_t events = 0;         // with a time_us, from the cursor on
  std::uint64_t before_caught_up = 0;
  std::uint64_t out_of_order = 0;   // time_us not above the one before: a repeat or a step back
  std::int64_t first_ts = 0;
  std::int64_t last_ts = 0;
  std::string end;                  // why it ended, if it did
};

struct Totals {
  std::uint64_t lost = 0;              // connections that ended after opening, at any time
  std::uint64_t verified = 0;          // messages checked
  std::uint64_t verify_failed = 0;
  std::string first_verify_failure;
  std::uint64_t no_time = 0;           // text messages without a time_us
  std::uint64_t protocol_errors = 0;
  std::string first_loss;              // why the first connection ended
  std::uint64_t reads = 0;             // recv calls that returned data
};

class Subscribers {
 public:
  // Throws std::runtime_error (no epoll, or --verify without the dictionary).
  // `pool`: the feed, whose events' authors and collections the sparse
  // kinds' filters are drawn from and checked against (needed when there
  // are any).
  Subscribers(const SubscriberConfig& cfg, const SentLog& all, const SentLog* matching,
              std::span<const unsigned char> dictionary, const Feed* pool = nullptr);
  ~Subscribers();
  Subscribers(const Subscribers&) = delete;
  Subscribers& operator=(const Subscribers&) = delete;

  std::size_t total() const { return conns_.size(); }
  std::size_t established() const { return established_; }
  std::size_t failed() const { return failed_; }
  const std::string& first_failure() const { return first_failure_; }

  // Handles what is ready, waiting at most timeout_ms; starts more
  // connections while some are not yet made.
  void poll(int timeout_ms);

  // Starts k more connections on /subscribe?cursor=cursor_us; they connect
  // during the following polls. An event counts as live, and its
  // connection as caught up, once it arrives within live_within_us of its
  // time_us.
  void add_replayers(std::size_t k, std::int64_t cursor_us, std::int64_t live_within_us);
  std::vector<ReplayerCounts> replayers() const;
  // Every replayer has caught up, or ended, or could not connect. May be
  // asked from another thread than the one that polls.
  bool replayers_settled() const { return replay_settled_.load(std::memory_order_acquire) == replayers_; }

  void set_measuring(bool on);
  // The events that count as due: numbers [from, until) of the stream.
  // Messages are counted against it whenever they arrive, so a count asked
  // for a while after the range closed includes what was then on its way.
  void set_due_from(std::uint64_t from) { due_from_ = from; }
  void set_due_until(std::uint64_t until) { due_until_ = until; }
  // Text (unfiltered) and the sparse kinds; stalled connections left out.
  std::array<DueCounts, kKinds> due_counts() const;
  const WindowStats& window() const { return window_; }
  const Totals& totals() const { return totals_; }
  std::vector<ConnCounts> counts() const;
  // How far into the stream the unfiltered connections have got: one past
  // the number of the newest event any of them received (0: none yet).
  std::uint64_t newest_seen() const;
  void close_all();

 private:
  enum class State : std::uint8_t { Idle, Connecting, Handshake, Open, Stalled, Closed };

  struct Conn {
    int fd = -1;
    State state = State::Idle;
    Kind kind = Kind::Text;
    bool stall = false;
    bool queued = false;       // in the list of connections with more to read
    bool in_message = false;   // inside a fragmented message
    bool in_sync = false;      // expected_seq is valid
    bool gapped = false;
    std::uint32_t verify_left = 0;
    std::uint32_t ts_hint = 0;   // where time_us was in the last message
    std::uint64_t expected_seq = 0;
    std::uint64_t messages = 0;
    std::uint64_t payload_bytes = 0;
    std::uint64_t wire_bytes = 0;
    std::uint32_t replay = 0;  // Kind::Replay: its index in replay_
    std::uint16_t want_collection = 0;  // Kind::Collection: into the pool's collections
    std::uint32_t dids_at = 0;          // Kind::Dids and Nothing: its DIDs, dids_[at, at + n)
    std::uint32_t dids_n = 0;
    bool has_last = false;              // last_seq is valid
    std::uint64_t last_seq = 0;         // the newest event it got
    std::uint64_t got_due = 0;          // messages of events in the due range
    std::string key;
    std::string request;
    std::string stash;         // handshake bytes, or an incomplete frame
    std::string out;           // control frames waiting to be written
  };

  void start_connect(std::uint32_t i);
  void on_event(std::uint32_t i, std::uint32_t events);
  void on_writable(Conn& c, std::uint32_t i);
  void on_readable(Conn& c, std::uint32_t i);
  void handshake_read(Conn& c, std::uint32_t i);
  std::size_t parse(Conn& c, std::uint32_t i, const char* data, std::size_t n);
  void on_message(Conn& c, std::uint32_t i, bool binary, const char* p, std::size_t n);
  // Its place in the stream: the event's number in the connection's log
  // (all events, or the filtered collection's), when it can be told.
  std::optional<std::uint64_t> track(Conn& c, std::uint32_t i, std::int64_t ts);
  // The sparse kinds: the event looked up among all those sent.
  void account(Conn& c, std::int64_t ts);
  void count_due(Conn& c, std::uint64_t seq);
  bool wants(const Conn& c, std::size_t pool_event) const;
  std::string target_of(const Conn& c) const;
  void draw_filters();
  void replayed(Conn& c, std::int64_t ts);
  void replay_ended(Conn& c, const std::string& why, bool failed);
  void send_control(Conn& c, std::uint8_t opcode, const char* p, std::size_t n);
  void flush(Conn& c);
  // Closes c. A replayer's end goes into its own counts, and then it is
  // true: fail() and lose() count the other connections.
  bool end_connection(Conn& c, const std::string& why, bool failed);
  void fail(Conn& c, std::uint32_t i, const std::string& why);  // before it opened
  void lose(Conn& c, std::uint32_t i, const std::string& why);  // after it opened
  bool verify_text(std::string_view text);
  // recv() that also takes the kernel's receive time into kernel_us_.
  ssize_t recv_timed(int fd, char* buf, std::size_t size);
  void record_latency(Kind k, std::int64_t ts) {
    window_.latency.record(now_us_ - ts);
    window_.kind_latency[static_cast<std::size_t>(k)].record(now_us_ - ts);
    if (kernel_us_ > 0) window_.socket_latency.record(kernel_us_ - ts);
  }

  SubscriberConfig cfg_;
  const SentLog& all_;
  const SentLog* matching_;
  const Feed* pool_;
  std::vector<std::uint32_t> dids_;        // the sparse kinds' DIDs: indexes into the pool's authors, or
  std::vector<std::string> nothing_dids_;  // for Kind::Nothing, into this
  std::uint64_t due_from_ = UINT64_MAX;
  std::uint64_t due_until_ = UINT64_MAX;
  int epfd_ = -1;
  std::vector<Conn> conns_;
  std::vector<std::uint32_t> more_;   // connections that stopped reading before EAGAIN
  std::vector<std::uint32_t> work_;
  std::vector<char> rbuf_;
  std::uint32_t next_to_start_ = 0;
  std::size_t pending_handshakes_ = 0;
  std::size_t established_ = 0;
  std::size_t failed_ = 0;
  std::string first_failure_;
  std::string query_text_, query_compressed_, query_filtered_, query_replay_;
  std::vector<ReplayerCounts> replay_;
  std::size_t replayers_ = 0;
  std::atomic<std::size_t> replay_settled_{0};
  std::int64_t live_within_us_ = 1'000'000;
  std::uint64_t rng_ = 0x5eed;
  bool measuring_ = false;
  std::int64_t now_us_ = 0;
  std::int64_t kernel_us_ = 0;  // the kernel's receive time of the last read, 0 when unknown
  WindowStats window_;
  Totals totals_;

  ZSTD_DCtx* dctx_ = nullptr;
  ZSTD_DDict* ddict_ = nullptr;
  std::vector<char> scratch_;   // decompressed text
  std::string why_;             // scratch for the JSON check
};

}  // namespace brinewick::bench

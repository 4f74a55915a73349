// The subscriber side of brinewick-bench: many WebSocket client connections
// to GET /subscribe, served by one thread with edge-triggered epoll. Reads
// are large (256 KiB) and land in one shared buffer, where frames are parsed
// in place; only the incomplete frame at the end of a read is kept per
// connection. Nothing is allocated per message.
#pragma once

#include <sys/types.h>
#include <zstd.h>

#include <atomic>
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
enum class Kind : std::uint8_t { Text, Compressed, Filtered, Replay };
const char* kind_name(Kind k);

struct SubscriberConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::size_t text = 0;
  std::size_t compressed = 0;
  std::size_t filtered = 0;
  std::string collection;     // of the filtered subscriptions
  std::size_t stall = 0;      // connections that never read after the handshake
  bool verify = false;
  std::uint32_t verify_every = 100;
  std::size_t max_pending_handshakes = 64;
  int rcvbuf = 0;             // SO_RCVBUF of each connection; 0: the kernel's automatic sizing
  bool socket_timestamps = false;  // also time each message by the kernel's receive time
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
  Subscribers(const SubscriberConfig& cfg, const SentLog& all, const SentLog* matching,
              std::span<const unsigned char> dictionary);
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
  void track(Conn& c, std::uint32_t i, std::int64_t ts);
  void replayed(Conn& c, std::int64_t ts);
  void replay_ended(Conn& c, const std::string& why, bool failed);
  void send_control(Conn& c, std::uint8_t opcode, const char* p, std::size_t n);
  void flush(Conn& c);
  void fail(Conn& c, std::uint32_t i, const std::string& why);  // before it opened
  void lose(Conn& c, std::uint32_t i, const std::string& why);  // after it opened
  bool verify_text(std::string_view text);
  // recv() that also takes the kernel's receive time into kernel_us_.
  ssize_t recv_timed(int fd, char* buf, std::size_t size);
  void record_latency(std::int64_t ts) {
    window_.latency.record(now_us_ - ts);
    if (kernel_us_ > 0) window_.socket_latency.record(kernel_us_ - ts);
  }

  SubscriberConfig cfg_;
  const SentLog& all_;
  const SentLog* matching_;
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

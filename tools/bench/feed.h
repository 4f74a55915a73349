// The translator stand-in of brinewick-bench: it listens on a Unix socket,
// lets the server under test connect, and writes synthetic events to it as
// frames (4-byte little-endian length, then the JSON text), with each event's
// time_us set to the wall clock, in microseconds, as it is sent.
//
// Events come from a pool made up front by the synthetic generator; sending
// one costs only writing its 16 time_us digits in place, so the stand-in
// takes little CPU from the subscribers that share its core. Every time_us is
// unique and increasing, and each one is recorded in a SentLog, which lets the
// subscribers tell which events they missed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brinewick::redis {
class Connection;
}

namespace brinewick::bench {

std::int64_t wall_clock_us();

// The time_us of events in the order they were sent, in a ring. One thread
// writes; any thread may read.
class SentLog {
 public:
  explicit SentLog(unsigned bits);

  // Writer only.
  void push(std::int64_t ts) {
    slots_[head_local_ & mask_].store(ts, std::memory_order_relaxed);
    ++head_local_;
    head_.store(head_local_, std::memory_order_release);
  }

  // True when event number seq had this time_us (the cheap check for "the
  // next event I expected").
  bool at(std::uint64_t seq, std::int64_t ts) const {
    return slots_[seq & mask_].load(std::memory_order_relaxed) == ts;
  }

  struct Lookup {
    enum class Kind { Found, Absent, Unknown };
    Kind kind = Kind::Unknown;
    std::uint64_t seq = 0;  // Found: its number; Absent: the number of the next later event
  };
  // Where ts stands among the events still in the ring: found, absent (not an
  // event of this log), or unknown (older than the ring holds).
  Lookup find(std::int64_t ts) const;

  std::uint64_t size() const { return head_.load(std::memory_order_acquire); }

 private:
  std::unique_ptr<std::atomic<std::int64_t>[]> slots_;
  std::uint64_t mask_;
  std::uint64_t head_local_ = 0;
  std::atomic<std::uint64_t> head_{0};
};

struct FeedConfig {
  std::string socket_path;
  // When both are set the feed publishes to this Redis stream instead of
  // serving the socket: one entry per event, ID "<time_us>-0", fields
  // event and seq, trimmed to about redis_max_entries.
  std::string redis_url;
  std::string redis_stream;
  std::size_t redis_max_entries = 200000;
  double rate = 0;                 // events/s; 0: as fast as the server reads
  std::uint64_t seed = 1;
  std::size_t pool_events = 65536;
  std::uint32_t authors = 4000;    // distinct authors (top-level did) of the synthetic events
  std::string match_collection;    // events of this collection also go into the matching log
  bool track_matching = false;
};

class Feed {
 public:
  // Makes the pool and listens on the socket (throws std::runtime_error).
  explicit Feed(const FeedConfig& cfg);
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  void start();  // starts the sending thread; nothing is sent before go() but what fill_to() allows
  void go() { go_.store(true, std::memory_order_release); }
  // Before go(): send, unpaced, until events_written() reaches total. Lets
  // the bench fill the server's history in steps the server can store.
  void fill_to(std::uint64_t total) { fill_to_.store(total, std::memory_order_release); }
  void stop();   // stops and joins the thread

  bool attached() const { return attached_.load(std::memory_order_acquire); }
  std::uint64_t events_written() const { return events_written_.load(std::memory_order_acquire); }
  std::uint64_t bytes_written() const { return bytes_written_.load(std::memory_order_acquire); }
  std::uint64_t connections() const { return connections_.load(std::memory_order_acquire); }
  // time_us of the first event sent (0: none yet).
  std::int64_t first_time_us() const { return first_ts_.load(std::memory_order_acquire); }
  // Bytes written to the socket that the server has not read yet (0 for a
  // Redis stream, which holds what the server has not read).
  std::int64_t backlog_bytes() const;
  double mean_frame_bytes() const { return mean_frame_bytes_; }
  std::size_t pool_events() const { return ends_.size(); }
  double pool_matching_share() const { return matching_share_; }
  const std::string& error() const { return error_; }  // after stop(): why the thread ended early

  const SentLog& all_log() const { return all_log_; }
  const SentLog* matching_log() const { return matching_log_.get(); }

  // What a filter can tell of the pool's events. Events go out in the
  // pool's order from its start, round and round, so event number seq of
  // the stream is pool event seq % pool_events().
  static constexpr std::uint16_t kNoCollection = UINT16_MAX;
  // The distinct authors, and each pool event's author among them.
  const std::vector<std::string>& authors() const { return authors_; }
  std::uint32_t author_of(std::size_t pool_event) const { return author_of_[pool_event]; }
  // The distinct collections of the pool's commits, and each pool event's
  // (kNoCollection for identity and account events).
  const std::vector<std::string>& collections() const { return collections_; }
  std::uint16_t collection_of(std::size_t pool_event) const { return collection_of_[pool_event]; }

 private:
  void run();
  void run_redis();
  void serve(int fd);
  // Sends what fill_to() allows until go(), then at the rate until stop() or
  // a failed send. send(max) sends at most max events and returns how many
  // (0: it failed); idle() waits a little before go() and says whether the
  // receiver is still there.
  template <class Send, class Idle>
  void drive(const std::uint64_t& sent_events, Send send, Idle idle);
  // Stamps and writes the next batch of at most max_events events; returns
  // how many it made, 0 when the connection failed or stop() was called.
  std::uint64_t send_batch(int fd, std::uint64_t max_events, std::uint64_t& sent_events, std::uint64_t& sent_bytes);
  // The same into the Redis stream, as one pipeline of XADDs.
  std::uint64_t publish_batch(redis::Connection& c, std::uint64_t max_events, std::uint64_t& sent_events,
                              std::uint64_t& sent_bytes);
  std::int64_t stamp(std::size_t event);

  FeedConfig cfg_;
  std::string pool_;                 // frames back to back
  std::vector<std::uint32_t> ts_at_; // where each event's 16 time_us digits start
  std::vector<std::uint32_t> ends_;  // where each frame ends
  std::vector<std::uint8_t> matches_;
  std::vector<std::string> authors_;
  std::vector<std::uint32_t> author_of_;
  std::vector<std::string> collections_;
  std::vector<std::uint16_t> collection_of_;
  double mean_frame_bytes_ = 0;
  double matching_share_ = 0;

  SentLog all_log_;
  std::unique_ptr<SentLog> matching_log_;

  int listen_fd_ = -1;
  std::atomic<int> conn_fd_{-1};
  std::thread thread_;
  std::atomic<bool> go_{false};
  std::atomic<std::uint64_t> fill_to_{0};
  std::atomic<std::int64_t> first_ts_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> attached_{false};
  std::atomic<std::uint64_t> events_written_{0};
  std::atomic<std::uint64_t> bytes_written_{0};
  std::atomic<std::uint64_t> connections_{0};
  std::size_t next_event_ = 0;  // pool index of the next event to send
  std::int64_t last_ts_ = 0;
  std::string error_;
};

}  // namespace brinewick::bench

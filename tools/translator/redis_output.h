// The translator's output to a Redis stream that many servers read: one
// thread of its own doing blocking hiredis I/O, fed batches by the I/O thread
// and telling it what happened by posting to its context.
//
// Only one translator writes the stream: the one holding the lease, a key
// "<stream>:lease" whose value is the holder's token, set with NX and a
// time to live, and renewed every third of it while the holder still owns
// it. Every write is a script that checks the lease and that the stream
// still ends with the entry this writer wrote last, then adds the entries of
// one or more whole relay messages, trimming entries older than the
// retention; a write of a former holder, or one out of step, adds nothing.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/redis/client.h"
#include "core/redis/stream_id.h"
#include "core/redis/url.h"
#include "event_queue.h"
#include "server/metrics/metrics.h"

namespace brinewick::translator {

// The stream's newest entry, read when the lease is taken.
struct NewestEntry {
  redis::StreamId id;
  std::optional<std::int64_t> seq;  // its seq field, when it holds a number
};

struct WriteOutcome {
  enum class Kind {
    Written,   // every entry of the batch is in the stream
    Failed,    // the connection failed or Redis refused: the batch goes back to the queue
    NotOwner,  // the lease is another's: nothing more is written
  };
  Kind kind = Kind::Written;
  std::size_t written = 0;  // entries added by this write
  std::size_t skipped = 0;  // entries the stream already held (written before a failure)
};

struct RedisOutputSettings {
  redis::Url url;
  std::string stream;
  std::chrono::milliseconds lease{10000};
  std::chrono::minutes retention{60};
  // Reconnect delay: starts at the first, doubles up to the second; each
  // wait is drawn between half of it and all of it.
  std::chrono::milliseconds backoff_initial{1000};
  std::chrono::milliseconds backoff_max{30000};
};

// Called on the I/O context, in the order they happened.
struct RedisOutputEvents {
  std::function<void(std::optional<NewestEntry>)> lease_taken;
  std::function<void(std::string owner)> lease_lost;  // owner: the holder now; empty when none
  std::function<void()> ready;                        // connected again, lease still held: writes can go on
  std::function<void(std::vector<EventQueue::Entry>, WriteOutcome)> written;
};

class RedisOutput {
 public:
  RedisOutput(boost::asio::io_context& ioc, RedisOutputSettings settings, RedisOutputEvents events,
              metrics::Gauge& connected);
  ~RedisOutput();
  RedisOutput(const RedisOutput&) = delete;
  RedisOutput& operator=(const RedisOutput&) = delete;

  void start();

  // From the I/O thread, one batch at a time, taken with take_messages():
  // its outcome comes back through events.written.
  void submit(std::vector<EventQueue::Entry> batch);

  // Ends the thread after the write under way, giving the lease back when
  // this translator holds it.
  void stop();

  const std::string& token() const { return token_; }

 private:
  using Clock = std::chrono::steady_clock;
  using Batch = std::vector<EventQueue::Entry>;

  void run();
  bool stopping();
  // Waits until the deadline, a stop, or a batch (returned).
  std::optional<Batch> wait(Clock::time_point deadline);
  // Waits until the deadline or a stop, answering batches at once.
  void idle_until(Clock::time_point deadline, WriteOutcome::Kind answer);
  void answer(Batch batch, WriteOutcome outcome);

  // Connects and loads the scripts; the error when that fails.
  std::optional<std::string> open();
  // After a reconnect: renews the lease and reads where the stream ends.
  bool confirm();
  void disconnect();
  bool take_lease();
  bool renew();
  void lose(std::string owner);
  std::optional<std::optional<NewestEntry>> read_newest();
  void write(Batch batch);
  void give_back();
  std::chrono::milliseconds next_backoff();

  boost::asio::io_context& ioc_;
  const RedisOutputSettings settings_;
  const RedisOutputEvents events_;
  metrics::Gauge& connected_;
  const std::string lease_key_;
  const std::string token_;
  const std::string display_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;            // guarded by mu_
  std::optional<Batch> inbox_;   // guarded by mu_
  std::thread thread_;

  // The output thread's own.
  std::unique_ptr<redis::Connection> conn_;
  std::string write_sha_, renew_sha_, release_sha_;
  bool held_ = false;
  bool standing_by_logged_ = false;
  bool refused_ = false;  // the last write was refused and none has gone through since
  std::optional<redis::StreamId> last_written_;  // the stream's newest entry, as far as this writer knows
  Clock::time_point renew_at_{};
  Clock::time_point retry_at_{};  // the next try to take the lease
  std::chrono::milliseconds delay_;
  std::uint64_t failures_ = 0;
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace brinewick::translator

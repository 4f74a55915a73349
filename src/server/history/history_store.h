// The event history on disk: every event's subscriber JSON text, keyed by
// (time_us, seq), in a RocksDB database of three column families:
//
//   default  the events (history_key.h), value = the JSON text as sent
//   holes    ranges of sequence numbers known to be lost, keyed by the time
//            the range ends and its first sequence number
//   meta     the next sequence number, so numbering continues across runs
//
// Each append is one synced write batch: after a crash the history holds
// every batch that was acknowledged and nothing of any other.
//
// A full disk: appends stop while the file system holds less free space than
// min_free_bytes (they are refused without touching the disk, as `paused`),
// and go on once it has a quarter more than that again. A write that fails
// all the same (another program filled the disk between two looks) leaves
// the database closed to writes; the store then closes and reopens it, at
// most once per resume_interval, instead of resuming it in place: RocksDB
// 7.8 can resume onto a log file whose last write failed, and Debian's build
// keeps the assertion that ends the process there. Its own recovery is
// turned off for the same reason, and its info log goes to the server's log
// rather than to a file on the disk that fills up.
//
// Thread use: append() belongs to one thread (the writer's) and
// enforce_retention() to one other (the retention's): the range deletes and
// the compaction that follows run beside the appends, which wait only for the
// deletes' short synced write. The queries work from any thread; each reader
// belongs to one thread. Readers must not outlive their store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/status.h"
#include "server/history/history_key.h"

namespace rocksdb {
class ColumnFamilyHandle;
class DB;
class Env;
class Iterator;
class WriteBatch;
}  // namespace rocksdb

namespace brinewick::history {

struct StoreOptions {
  // Events whose time_us is older than this are removed; zero keeps them
  // whatever their age.
  std::chrono::microseconds retention{std::chrono::hours(24)};
  // Once the store is larger than this, its oldest events are removed; zero
  // sets no cap.
  std::uint64_t max_bytes = 0;
  std::size_t write_buffer_bytes = std::size_t{32} << 20;
  // After a failed write the store is closed and reopened at most this
  // often, until it takes writes again.
  std::chrono::milliseconds resume_interval{1000};
  // Appends are refused while the file system of the store has less free
  // space than this; zero sets no floor.
  std::uint64_t min_free_bytes = 0;
  // How long a look at the free space is trusted.
  std::chrono::milliseconds free_space_interval{200};
  // Where files go; the default environment when null. Tests inject faults
  // through it. Must outlive the store.
  rocksdb::Env* env = nullptr;
};

// One event to append; the JSON text is only viewed.
struct EventRecord {
  std::int64_t time_us = 0;
  std::uint64_t seq = 0;
  std::string_view json;
};

struct StoredEvent {
  std::int64_t time_us = 0;
  std::uint64_t seq = 0;
  std::string json;

  bool operator==(const StoredEvent&) const = default;
};

// Sequence numbers [first_seq, first_seq + count) were never stored. The lost
// events lie in time between from_time_us and to_time_us as far as the
// writer could tell (the events on either side of the gap, or the times of
// the events of a batch that failed to be written).
//
// For events read from the Redis stream, keyed by their entry IDs, the hole
// starts at key (from_time_us, first_seq): the ID right after the last event
// before it. count is the number of events lost, or 0 when it is not known
// (entries Redis trimmed away before they were read).
struct Hole {
  std::uint64_t first_seq = 0;
  std::uint64_t count = 0;
  std::int64_t from_time_us = 0;
  std::int64_t to_time_us = 0;

  bool operator==(const Hole&) const = default;
};

// A write fails with the store's error text. A paused append, refused
// because free space is below the floor, fails as Code::exhausted (no other
// failure of a write does), with the detail "free_bytes": what the file
// system had at the last look.
inline bool paused(const Status& s) { return s.code() == Status::Code::exhausted; }
std::uint64_t free_bytes_of(const Status& paused);

class HistoryReader;

class HistoryStore {
 public:
  using Options = StoreOptions;

  // Opens (creating if missing) the store in the directory `path`.
  static Result<std::unique_ptr<HistoryStore>> open(const std::string& path, const Options& options);

  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Writes the events and hole records in one synced batch: all or nothing.
  // Refused (paused) while free space is below the floor.
  [[nodiscard]] Status append(std::span<const EventRecord> events, std::span<const Hole> holes = {});

  // The first sequence number not used by any stored event or hole.
  std::uint64_t next_seq() const;
  // next_seq() as it was when the store was opened: this run's numbering
  // starts here.
  std::uint64_t seq_base() const { return seq_base_; }

  std::unique_ptr<HistoryReader> reader() const;

  std::optional<std::int64_t> oldest_time_us() const;
  std::optional<std::int64_t> newest_time_us() const;
  // The largest key stored: with events read from the Redis stream, the ID
  // of the newest entry the history holds.
  std::optional<KeyFields> newest_key() const;
  // Table files plus memtables; write-ahead logs are not counted.
  std::uint64_t approximate_bytes() const;

  // Holes whose range ends at or after the given time, in key order.
  Result<std::vector<Hole>> holes(std::int64_t from_time_us = INT64_MIN) const;

  // Removes what the age and size limits no longer allow, oldest first, and
  // compacts the removed span so its disk space is returned.
  [[nodiscard]] Status enforce_retention(std::int64_t now_us);

  const Options& options() const { return options_; }
  const std::string& path() const { return path_; }

  // True while the store is open for writing: false while it is open
  // read-only (a disk below the floor at opening) or after a failed write,
  // until a write reopens it.
  bool accepting_writes() const { return accepting_writes_.load(std::memory_order_relaxed); }

  // Free bytes on the store's file system (statvfs of its directory), or
  // nullopt when it cannot be read.
  static std::optional<std::uint64_t> free_bytes(const std::string& path);

 private:
  class ReaderDb;
  class ReaderHandle;
  class Iter;
  class Listener;
  class Logger;

  HistoryStore(std::string path, Options options);
  Status open_db(bool writable);                     // db_mu_ held exclusively
  void close_db();                                   // db_mu_ held exclusively
  std::uint64_t stored_next_seq() const;             // db_mu_ held
  Status check_floor();                              // write_mu_ held
  bool try_reopen();                                 // write_mu_ held
  template <class Fill>
  Status write_synced(Fill&& fill);
  Status delete_before(std::int64_t cut_us);
  std::optional<std::int64_t> edge_time(bool last) const;
  rocksdb::Iterator* new_reader_iterator();

  const std::string path_;
  const Options options_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<Listener> listener_;

  // Shared by everything that uses the database; held exclusively only to
  // close and reopen it, which is only tried, never waited for.
  mutable std::shared_mutex db_mu_;
  std::unique_ptr<rocksdb::DB> db_;  // null while closed
  bool writable_ = false;            // false: opened read-only
  std::atomic<bool> accepting_writes_{false};
  rocksdb::ColumnFamilyHandle* events_cf_ = nullptr;
  rocksdb::ColumnFamilyHandle* holes_cf_ = nullptr;
  rocksdb::ColumnFamilyHandle* meta_cf_ = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> handles_;
  // Readers see the database through these, which outlive a reopen. The
  // database is closed only while none of their iterators is alive.
  std::unique_ptr<ReaderDb> reader_db_;
  std::unique_ptr<ReaderHandle> reader_cf_;
  std::atomic<int> live_iterators_{0};
  // Set when RocksDB reports a background error (a flush or compaction that
  // failed): the database takes no more writes until it is reopened.
  std::atomic<bool> background_failed_{false};

  std::uint64_t seq_base_ = 0;
  std::atomic<std::uint64_t> next_seq_{0};
  // The last look at the free space (max when there is no floor).
  std::atomic<std::uint64_t> free_bytes_{UINT64_MAX};

  std::mutex write_mu_;
  bool needs_reopen_ = false;                                     // guarded by write_mu_
  bool paused_ = false;                                           // guarded by write_mu_
  std::optional<std::chrono::steady_clock::time_point> last_reopen_;      // guarded by write_mu_
  std::optional<std::chrono::steady_clock::time_point> last_free_check_;  // guarded by write_mu_
};

// Reads stored events in key order from a time cursor on. Holds no RocksDB
// iterator between calls: each read() opens one, seeks just past the last
// event returned and drops it before returning, so a reader that waits (for
// its client, for a turn) pins no memtable and no table file. Each read sees
// the store as it is then; once one finds nothing more, the reader stays at
// that end until refresh(), so a caller can tell "nothing before this point"
// from "nothing yet". Not thread-safe: one per replaying subscriber.
class HistoryReader {
 public:
  ~HistoryReader();
  HistoryReader(const HistoryReader&) = delete;
  HistoryReader& operator=(const HistoryReader&) = delete;

  // Positions the reader at the first event at or after time_us.
  void seek(std::int64_t time_us);

  // Appends the next events to out: at most max_events, and no more than
  // max_bytes of JSON text unless a single event is larger (one event is
  // always taken when there is one). Returns how many were appended; zero
  // means the end of the current view.
  Result<std::size_t> read(std::vector<StoredEvent>& out, std::size_t max_events, std::size_t max_bytes);

  // Takes a new view of the store, continuing just after the last event
  // returned (or at the sought time when nothing was returned yet).
  void refresh();

 private:
  friend class HistoryStore;
  HistoryReader(rocksdb::DB* db, rocksdb::ColumnFamilyHandle* cf);
  void position(rocksdb::Iterator& it) const;

  rocksdb::DB* db_;
  rocksdb::ColumnFamilyHandle* cf_;
  std::int64_t start_us_ = INT64_MIN;
  std::optional<std::string> last_key_;
  bool at_end_ = false;  // a read found nothing after last_key_; until refresh()
};

}  // namespace brinewick::history

/*
 * Checks the event history on disk from the bytes of its keys up to a process killed in the middle
 * of writing. The store tests append records directly and read them back, with texts derived from
 * the sequence number, so that content can be checked without a copy. The writer tests send events
 * through a broadcast channel, wait until the writer has passed their position, and then look at
 * the store and its holes. A file system wrapper under RocksDB makes writes fail or stall on
 * demand, which is how events get lost on purpose. Tests that need a process of their own start
 * this same binary again with a filter and a data directory.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "server/broadcast/channel.h"
#include "server/event/published_event.h"
#include "server/history/history_key.h"
#include "server/history/history_metrics.h"
#include "server/history/history_store.h"
#include "server/history/history_writer.h"
#include "server/metrics/metrics.h"
#include "support/test_support.h"

namespace {

using namespace brinewick;
using namespace brinewick::history;
using namespace std::chrono_literals;
using testing_support::TempDir;

// ---- helpers

// A deterministic text of 40..1000 characters for a sequence number: hard
// to compress, so sizes on disk follow the count of events.
std::string text_for(std::uint64_t seq) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The product wraps modulo 2^64. Adding 1 keeps seq 0 from starting at zero, a state the shifts
  // and multiplications below would never leave.
  std::uint64_t x = seq * 0x9E3779B97F4A7C15ull + 1;
  // Each call advances x, so the text depends on seq alone; the crash test relies on this when it
  // checks in one process what another wrote.
  auto next = [&] {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
  };
  std::string out = "{\"seq\":" + std::to_string(seq) + ",\"t\":\"";
  // The remainder is at most 959, so n runs from 40 to 999; the JSON around the characters comes
  // on top.
  const std::size_t n = 40 + next() % 960;
  // The alphabet has 64 characters, so the low six bits are an index in range, and none of them
  // needs escaping in JSON.
  for (std::size_t i = 0; i < n; ++i) out += kAlphabet[next() & 63];
  out += "\"}";
  return out;
}

// Appends one event as a batch of its own. The status is returned unchecked, since the floor test
// expects some of these appends to be refused.
Status append_one(HistoryStore& store, std::int64_t time_us, std::uint64_t seq) {
  const std::string json = text_for(seq);
  const EventRecord r{time_us, seq, json};
  return store.append(std::span(&r, 1));
}

// Reads everything from the cursor on; bounded by the events the test wrote.
std::vector<StoredEvent> read_all(HistoryReader& reader, std::size_t limit = 1'000'000) {
  std::vector<StoredEvent> out;
  while (out.size() < limit) {
    // read() adds to the end of out, so the loop only has to call it again until it returns 0. The
    // limit is checked between calls, so the result can pass it by part of a batch.
    auto n = reader.read(out, 512, 1 << 20);
    EXPECT_TRUE(n.ok()) << n.error();
    if (!n.ok() || *n == 0) break;
  }
  return out;
}

// A new reader for each call sees all that has been written so far; one kept across writes would
// need refresh() first.
std::vector<StoredEvent> read_from(const HistoryStore& store, std::int64_t time_us) {
  auto reader = store.reader();
  reader->seek(time_us);
  return read_all(*reader);
}

// Keeps the order in which the reader returned the events, so comparing the result checks order as
// well as content.
std::vector<std::uint64_t> seqs_of(const std::vector<StoredEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.seq);
  return out;
}

// A failed open is recorded as a test failure and gives null. ADD_FAILURE is used because the
// ASSERT macros only work in functions that return void.
std::unique_ptr<HistoryStore> open_store(const std::string& path, const StoreOptions& options = {}) {
  auto r = HistoryStore::open(path, options);
  if (!r.ok()) ADD_FAILURE() << r.error();
  return r.ok() ? std::move(r).value() : nullptr;
}

// ---- keys

TEST(HistoryKey, BytewiseOrderIsTimeThenSeq) {
  // The pairs sit where a byte order can go wrong: the change of sign from -1 to 0, the carry from
  // 255 to 256, which little-endian bytes would sort backwards, and the largest seq of one time
  // against seq 0 of the next.
  struct Case {
    std::int64_t t1;
    std::uint64_t s1;
    std::int64_t t2;
    std::uint64_t s2;
  };
  // Each first key must sort strictly before the second.
  const Case cases[] = {
      {INT64_MIN, 0, INT64_MIN, 1},
      {INT64_MIN, UINT64_MAX, -1, 0},
      {-5, 9, -4, 0},
      {-1, UINT64_MAX, 0, 0},
      {0, 0, 0, 1},
      {0, 255, 0, 256},
      {0, UINT64_MAX, 1, 0},
      {255, 7, 256, 0},
      {7, 3, 7, 4},
      {INT64_MAX - 1, UINT64_MAX, INT64_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.t1 << "," << c.s1 << ") < (" << c.t2 << "," << c.s2 << ")");
    const Key a = encode_key(c.t1, c.s1), b = encode_key(c.t2, c.s2);
    // memcmp compares unsigned bytes from the left, as RocksDB's default comparator does, so this
    // is the order in which the store would sort the two keys.
    EXPECT_LT(std::memcmp(a.data(), b.data(), kKeySize), 0);
    EXPECT_EQ(decode_key(key_view(a)), (KeyFields{c.t1, c.s1}));
    EXPECT_EQ(decode_key(key_view(b)), (KeyFields{c.t2, c.s2}));
    // A time cursor lands at or before every key of its time.
    const Key cursor = seek_key(c.t2);
    EXPECT_LE(std::memcmp(cursor.data(), b.data(), kKeySize), 0);
    // With different times the cursor for the second must lie above the first key, or a seek would
    // return an event that is too old. With equal times, as in (7,3) and (7,4), it must not skip
    // the first.
    if (c.t1 < c.t2) {
      EXPECT_LT(std::memcmp(a.data(), cursor.data(), kKeySize), 0);
    } else {
      EXPECT_GE(std::memcmp(a.data(), cursor.data(), kKeySize), 0);
    }
  }
  // A key carries two 64-bit fields, which five bytes cannot hold, so the decoder must answer with
  // no value.
  EXPECT_FALSE(decode_key(std::string_view("short")).has_value());
}

// ---- the store

class HistoryStoreTest : public testing::Test {
 protected:
  std::string path() const { return dir_.file("db"); }

  // GoogleTest builds a new fixture for each test, so no two tests share a directory. The stores
  // are locals of the test bodies and are closed before this member is destroyed.
  TempDir dir_;
};

TEST_F(HistoryStoreTest, ReaderSeeksToTheFirstEventAtOrAfterTheCursor) {
  auto store = open_store(path());
  ASSERT_TRUE(store);
  // Written out of key order, in two batches: the reader still sees key order.
  for (auto [time, seq] : {std::pair<std::int64_t, std::uint64_t>{300, 3}, {-100, 0}, {200, 2}, {200, 1}}) {
    // Each event is appended by itself, in the order 3, 0, 2, 1; sorted by time and then seq they
    // read 0, 1, 2, 3.
    ASSERT_TRUE(append_one(*store, time, seq).ok());
  }
  struct Case {
    std::int64_t cursor;
    std::vector<std::uint64_t> seqs;
  };
  // The cursor is inclusive: -100 still returns the event at -100 and -99 does not. 200 returns
  // both events of that time, and 201 goes on to the one at 300.
  const Case cases[] = {
      {INT64_MIN, {0, 1, 2, 3}}, {-101, {0, 1, 2, 3}}, {-100, {0, 1, 2, 3}}, {-99, {1, 2, 3}},
      {200, {1, 2, 3}},          {201, {3}},           {300, {3}},           {301, {}},
      {INT64_MAX, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor);
    const auto events = read_from(*store, c.cursor);
    EXPECT_EQ(seqs_of(events), c.seqs);
    for (const auto& e : events) EXPECT_EQ(e.json, text_for(e.seq));
  }
  // Both ends follow the keys and not the order of writing: 300 was written first and -100 second.
  EXPECT_EQ(store->oldest_time_us(), -100);
  EXPECT_EQ(store->newest_time_us(), 300);
}

TEST_F(HistoryStoreTest, ReadStopsAtEitherLimitButAlwaysMakesProgress) {
  auto store = open_store(path());
  ASSERT_TRUE(store);
  for (std::uint64_t s = 0; s < 10; ++s) ASSERT_TRUE(append_one(*store, 1000 + static_cast<std::int64_t>(s), s).ok());
  auto reader = store->reader();
  reader->seek(0);
  std::vector<StoredEvent> out;
  // SIZE_MAX takes the byte limit out of play, so the count alone stops this read, after events 0
  // to 2.
  EXPECT_EQ(*reader->read(out, 3, SIZE_MAX), 3u);
  // A byte budget smaller than one event still yields that event.
  EXPECT_EQ(*reader->read(out, 100, 1), 1u);
  // Events 0 to 3 have been read, so this is the exact size of the next two texts. A budget met to
  // the byte yields both and stops before event 6.
  const std::size_t two = text_for(4).size() + text_for(5).size();
  EXPECT_EQ(*reader->read(out, 100, two), 2u);
  // Only 6 to 9 are left, so fewer come than were asked for. The 0 after that means the end of the
  // view and is not an error.
  EXPECT_EQ(*reader->read(out, 100, SIZE_MAX), 4u);
  EXPECT_EQ(*reader->read(out, 100, SIZE_MAX), 0u);
  EXPECT_EQ(seqs_of(out), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(HistoryStoreTest, RefreshSeesNewerWritesAndKeepsItsPlace) {
  auto store = open_store(path());
  ASSERT_TRUE(store);
  auto reader = store->reader();
  reader->seek(100);
  // Refreshing before anything was read keeps the cursor, not the start.
  ASSERT_TRUE(append_one(*store, 50, 0).ok());
  ASSERT_TRUE(append_one(*store, 100, 1).ok());
  // The reader is older than both writes and sees them only from here on. Time 50 lies before its
  // cursor of 100, so only seq 1 comes back.
  reader->refresh();
  EXPECT_EQ(seqs_of(read_all(*reader)), (std::vector<std::uint64_t>{1}));

  // This event has the same time as the last one returned, (100, 1). The reader must therefore
  // keep its place by the whole key: by time alone it would return 1 again or miss 2.
  ASSERT_TRUE(append_one(*store, 100, 2).ok());
  ASSERT_TRUE(append_one(*store, 150, 3).ok());
  std::vector<StoredEvent> out;
  EXPECT_EQ(*reader->read(out, 10, SIZE_MAX), 0u) << "an iterator's view is fixed until refresh";
  reader->refresh();
  EXPECT_EQ(seqs_of(read_all(*reader)), (std::vector<std::uint64_t>{2, 3}));
  reader->refresh();
  EXPECT_TRUE(read_all(*reader).empty()) << "nothing is returned twice";
}

TEST_F(HistoryStoreTest, SequenceContinuesAfterReopen) {
  {
    auto store = open_store(path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->seq_base(), 0u);
    // The highest number is not at the last key: time went backwards.
    ASSERT_TRUE(append_one(*store, 10, 5).ok());
    ASSERT_TRUE(append_one(*store, 1, 6).ok());
    // Lost numbers are used up as well: the hole starts at 7 and covers three, 7 to 9, so the next
    // free number is 10.
    const Hole hole{7, 3, 1, 2};
    ASSERT_TRUE(store->append({}, std::span(&hole, 1)).ok());
    EXPECT_EQ(store->next_seq(), 10u);
  }
  auto store = open_store(path());
  ASSERT_TRUE(store);
  // The base has to be recovered from disk, and the events do not give it: the last key holds 5
  // and the highest event is 6. Only the end of the hole leads to 10.
  EXPECT_EQ(store->seq_base(), 10u);
  EXPECT_EQ(store->next_seq(), 10u);
  EXPECT_EQ(seqs_of(read_from(*store, INT64_MIN)), (std::vector<std::uint64_t>{6, 5}));
}

// Whether the store takes writes, as brinewick_history_available shows it: a
// fresh store under missing parents does; one opened on a disk below the
// floor is read-only and does not, but its events can still be read.
TEST_F(HistoryStoreTest, OpensUnderMissingParentsAndSaysWhenItIsReadOnly) {
  const std::string nested = path() + "/a/b/history";
  {
    // This store is closed at the end of the block, before the same directory is opened a second
    // time.
    auto store = open_store(nested);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->accepting_writes());
    ASSERT_TRUE(append_one(*store, 10, 0).ok());
  }
  StoreOptions full;
  // No disk has this much room, so the store is below its floor from the start without the test
  // having to fill anything.
  full.min_free_bytes = UINT64_MAX;
  auto store = open_store(nested, full);
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->accepting_writes());
  EXPECT_EQ(seqs_of(read_from(*store, INT64_MIN)), (std::vector<std::uint64_t>{0}));
}

TEST_F(HistoryStoreTest, HolesAreFoundByTheTimeTheirRangeEnds) {
  auto store = open_store(path());
  ASSERT_TRUE(store);
  // A hole is its first number, its count, and the first and last time it may cover. These end at
  // 200, 300 and 250, so they are not appended in the order they must come back in.
  const std::vector<Hole> holes = {{10, 5, 100, 200}, {40, 1, 300, 300}, {20, 2, 150, 250}};
  ASSERT_TRUE(store->append({}, holes).ok());
  auto all = store->holes();
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, (std::vector<Hole>{holes[0], holes[2], holes[1]}));
  // A replay from 220 can still meet the events lost between 150 and 250.
  EXPECT_EQ(*store->holes(220), (std::vector<Hole>{holes[2], holes[1]}));
  // The latest range ends at 300, so a replay from 301 can no longer meet any of the losses.
  EXPECT_TRUE(store->holes(301)->empty());
}

TEST_F(HistoryStoreTest, RetentionByAgeRemovesEventsAndHolesBeforeTheCut) {
  struct Case {
    std::chrono::microseconds retention;
    std::int64_t now;
    std::uint64_t first_kept;  // seq == time / 1000
    std::size_t holes_kept;
  };
  // The cut is the current time less the retention. In the second case it is 50,000: events 0 to
  // 49 go, the one exactly on the cut stays, and of the holes only the one ending at 70,000 is
  // left. In the third it is -1,000, before everything. A first_kept of 100 means that none of the
  // 100 events is left.
  const Case cases[] = {
      {0us, 1'000'000'000, 0, 2},      // no age limit
      {50'000us, 100'000, 50, 1},      // cut in the middle
      {50'000us, 49'000, 0, 2},        // nothing old enough
      {1'000us, 10'000'000, 100, 0},   // everything expired
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    StoreOptions options;
    options.retention = c.retention;
    // Each case gets a directory of its own, db0 to db3, so nothing is carried over from the one
    // before.
    auto store = open_store(path() + std::to_string(i++), options);
    ASSERT_TRUE(store);
    // All texts are in place before the first record is made. Growing this vector moves its
    // strings, which would leave a record that only views its text dangling.
    std::vector<std::string> texts;
    std::vector<EventRecord> records;
    for (std::uint64_t s = 0; s < 100; ++s) texts.push_back(text_for(s));
    for (std::uint64_t s = 0; s < 100; ++s) records.push_back({static_cast<std::int64_t>(s) * 1000, s, texts[s]});
    const std::vector<Hole> holes = {{1000, 1, 10'000, 20'000}, {1001, 1, 60'000, 70'000}};
    ASSERT_TRUE(store->append(records, holes).ok());

    ASSERT_TRUE(store->enforce_retention(c.now).ok());
    const auto kept = seqs_of(read_from(*store, INT64_MIN));
    ASSERT_EQ(kept.size(), 100 - c.first_kept);
    if (!kept.empty()) {
      EXPECT_EQ(kept.front(), c.first_kept);
      EXPECT_EQ(kept.back(), 99u);
    }
    EXPECT_EQ(store->holes()->size(), c.holes_kept);
  }
}

TEST_F(HistoryStoreTest, RetentionBySizeKeepsTheNewestUnderTheCap) {
  StoreOptions options;
  options.retention = 0us;
  // The text comes to about thirty buffers of this size and about eight times the cap set below,
  // so retention has to remove most of it.
  options.write_buffer_bytes = 64 << 10;
  options.max_bytes = 256 << 10;
  auto store = open_store(path(), options);
  ASSERT_TRUE(store);
  constexpr std::uint64_t kEvents = 4000;  // about 2 MB of text
  std::vector<std::string> texts;
  for (std::uint64_t s = 0; s < kEvents; ++s) texts.push_back(text_for(s));
  for (std::uint64_t first = 0; first < kEvents; first += 100) {
    std::vector<EventRecord> records;
    for (std::uint64_t s = first; s < first + 100; ++s) records.push_back({static_cast<std::int64_t>(s), s, texts[s]});
    ASSERT_TRUE(store->append(records).ok());
  }
  // Without this the call below might have nothing to remove, and the checks after it would prove
  // nothing about the cut.
  ASSERT_GT(store->approximate_bytes(), options.max_bytes);

  // The time passed in does not matter here, since the age limit is off.
  ASSERT_TRUE(store->enforce_retention(0).ok());
  EXPECT_LE(store->approximate_bytes(), options.max_bytes);
  const auto kept = seqs_of(read_from(*store, INT64_MIN));
  ASSERT_FALSE(kept.empty());
  EXPECT_GT(kept.front(), 0u);
  // The oldest went: what is left is one unbroken run up to the newest.
  EXPECT_EQ(kept.back(), kEvents - 1);
  // Numbers run from 0 to 3999, so the count matches only if none is missing in between: with 3700
  // as the first, exactly 300 must be left.
  EXPECT_EQ(kept.size(), kEvents - kept.front());
  // Not cut far beyond the cap: at least a quarter of what fits remains.
  EXPECT_GT(kept.size() * 500, options.max_bytes / 4);
}

// ---- faults below the store

// A file system whose writes fail, or block, on demand.
class FaultFs : public rocksdb::FileSystemWrapper {
 public:
  // The wrapper passes everything on to the base file system except the opening of new writable
  // files, which is overridden below.
  explicit FaultFs(const std::shared_ptr<rocksdb::FileSystem>& base) : FileSystemWrapper(base) {}
  const char* Name() const override { return "FaultFs"; }

  // Atomic because the test sets it while the writer's thread and RocksDB's own threads read it.
  std::atomic<bool> fail{false};

  // While held, a write-ahead log append waits for release().
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Called after hold() and a send. Once it returns true the writer is stuck inside its append and
  // takes nothing more from the channel until release().
  bool wait_until_held(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_ > 0; });
  }

  rocksdb::IOStatus NewWritableFile(const std::string& name, const rocksdb::FileOptions& options,
                                    std::unique_ptr<rocksdb::FSWritableFile>* result,
                                    rocksdb::IODebugContext* dbg) override {
    rocksdb::IOStatus s = target()->NewWritableFile(name, options, result, dbg);
    // Only a file that opened is wrapped. RocksDB ends the names of its write-ahead logs in .log,
    // and that ending alone makes a file obey hold(); failures hit every file opened through here.
    if (s.ok()) *result = std::make_unique<File>(std::move(*result), *this, name.ends_with(".log"));
    return s;
  }

 private:
  class File : public rocksdb::FSWritableFileOwnerWrapper {
   public:
    File(std::unique_ptr<rocksdb::FSWritableFile> f, FaultFs& fs, bool wal)
        : FSWritableFileOwnerWrapper(std::move(f)), fs_(fs), wal_(wal) {}

    rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                             rocksdb::IODebugContext* dbg) override {
      if (auto s = fs_.before_write(wal_); !s.ok()) return s;
      return FSWritableFileOwnerWrapper::Append(data, o, dbg);
    }
    // RocksDB may use either form of Append, so both need the check; with one left out, some
    // writes would get past the fault.
    rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                             const rocksdb::DataVerificationInfo& info, rocksdb::IODebugContext* dbg) override {
      if (auto s = fs_.before_write(wal_); !s.ok()) return s;
      return FSWritableFileOwnerWrapper::Append(data, o, info, dbg);
    }
    // Syncs fail on the same flag as appends but never wait for release().
    rocksdb::IOStatus Sync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* dbg) override {
      if (fs_.fail) return rocksdb::IOStatus::NoSpace("injected: no space left");
      return FSWritableFileOwnerWrapper::Sync(o, dbg);
    }
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* dbg) override {
      if (fs_.fail) return rocksdb::IOStatus::NoSpace("injected: no space left");
      return FSWritableFileOwnerWrapper::Fsync(o, dbg);
    }

   private:
    // A bare reference, so the file system must outlive the files it opened. The fixture
    // destructor closes the store while fs_ still exists.
    FaultFs& fs_;
    const bool wal_;
  };

  // Failure is tested first, so a failing write never blocks. The count goes up before the notify,
  // so that wait_until_held() finds it. Both kinds of waiter share one condition variable, which
  // is why each change wakes all of them. When nothing is held the wait returns at once.
  rocksdb::IOStatus before_write(bool wal) {
    if (fail) return rocksdb::IOStatus::NoSpace("injected: no space left");
    if (!wal) return rocksdb::IOStatus::OK();
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    // Bounded: a test that forgets to release fails here, not by hanging.
    cv_.wait_for(lock, 30s, [&] { return !hold_; });
    --waiting_;
    return rocksdb::IOStatus::OK();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int waiting_ = 0;
};

// ---- a real file system that runs out of room

// On a 16 MiB tmpfs with a 4 MiB floor: appends stop (without a write) once
// a filler leaves less than the floor, stay stopped until a quarter more
// than the floor is free, then go on under the numbering they left.
TEST(HistoryFloor, PausesBelowTheFloorAndResumesAQuarterAboveIt) {
  TempDir dir;
  // Mounting usually needs privileges the test run may lack; that skips the test and does not fail
  // it.
  if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=16m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  // Declared after dir and before the store: destruction runs backwards, so the store closes
  // first, then the mount goes, then the directory. MNT_DETACH works even with a file still open,
  // as when an ASSERT returns before the close at the end.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir.path()};
  constexpr std::uint64_t kFloor = 4 << 20;
  StoreOptions options;
  options.retention = 0us;
  options.min_free_bytes = kFloor;
  // Every case changes the free space and then appends just once, so that append must not be
  // judged by an earlier measurement.
  options.free_space_interval = 0ms;
  options.write_buffer_bytes = 1 << 20;
  auto store = open_store(dir.file("db"), options);
  ASSERT_TRUE(store);
  ASSERT_TRUE(append_one(*store, 1, 0).ok());

  // The filler is sized so that the file system has `free` bytes left.
  const int fd = ::open(dir.file("filler").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  // Resizes the filler by the difference between what is free and what should be. With 10 MiB free
  // and 6 wanted it grows by 4 MiB; from 3 to 4.5 it shrinks by 1.5.
  const auto leave = [&](std::uint64_t free) {
    const std::uint64_t now_free = HistoryStore::free_bytes(dir.path()).value_or(0);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const off_t target = size + static_cast<off_t>(now_free) - static_cast<off_t>(free);
    ASSERT_GE(target, 0);
    ASSERT_EQ(::ftruncate(fd, target), 0);
    // tmpfs takes the room when the pages are written.
    ASSERT_EQ(::posix_fallocate(fd, 0, target), 0);
  };
  struct Case {
    const char* what;
    std::uint64_t free;
    bool paused;
  };
  // The order matters, because each case starts in the state the last one left. 4.5 MiB comes up
  // twice: after a pause it is still short of the 5 MiB needed to resume, but while writing it is
  // above the 4 MiB floor and appends go on.
  const Case cases[] = {
      {"above the floor", 6 << 20, false},
      {"below the floor", 3 << 20, true},
      {"back over the floor, under a quarter more", (4 << 20) + (512 << 10), true},
      {"a quarter more than the floor", 6 << 20, false},
      {"just over the floor while writing", (4 << 20) + (512 << 10), false},
  };
  std::uint64_t seq = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    leave(c.free);
    const std::uint64_t before = store->next_seq();
    const Status st = append_one(*store, static_cast<std::int64_t>(seq) + 1, seq);
    EXPECT_EQ(history::paused(st), c.paused) << st;
    EXPECT_EQ(st.ok(), !c.paused) << st;
    if (c.paused) {
      EXPECT_EQ(store->next_seq(), before);
      // A refusal carries its reason: the free bytes that were found and, in its message, the path
      // of the store.
      EXPECT_LE(history::free_bytes_of(st), c.free + (256 << 10));
      EXPECT_NE(st.message().find(dir.file("db")), std::string::npos) << st;
    } else {
      EXPECT_EQ(store->next_seq(), seq + 1);
    }
    // Goes up after a refused append too. Seq 1 is stored, 2 and 3 are refused with next_seq()
    // staying at 2, then 4 is stored and next_seq() becomes 5.
    ++seq;
  }
  ::close(fd);
}

// ---- the writer

EventPtr make_event(std::int64_t time_us, std::uint64_t n) {
  // The number goes into the did, so every payload differs and an event stored under the wrong
  // number shows when its JSON is compared.
  Event e;
  e.kind = EventKind::Identity;
  e.time_us = time_us;
  e.did = "did:plc:" + std::to_string(n);
  e.identity.emplace();
  return std::make_shared<const PublishedEvent>(std::move(e));
}

// Used on both sides: the writer stores what this returns, and the checks compare the stored text
// with it.
Result<std::string_view> json_payload(const PublishedEvent& e) { return e.json(); }

// Age retention off: the test events are timed in 1970.
StoreOptions kept_forever() {
  StoreOptions o;
  o.retention = 0us;
  return o;
}

class HistoryWriterTest : public testing::Test {
 protected:
  void open(std::size_t capacity, StoreOptions options = kept_forever()) {
    fs_ = std::make_shared<FaultFs>(rocksdb::FileSystem::Default());
    env_ = rocksdb::NewCompositeEnv(fs_);
    // The store gets a bare pointer, so env_ has to outlive store_. The destructor below resets
    // the store while env_ is still there.
    options.env = env_.get();
    options.resume_interval = 0ms;
    store_ = open_store(dir_.file("db"), options);
    ASSERT_TRUE(store_);
    tx_.emplace(broadcast::Sender<PublishedEvent>::create(capacity));
  }

  // Kept apart from open() so that a test can decide what is sent before the writer exists.
  HistoryWriter& start(WriterOptions options = {}) {
    writer_.emplace(*store_, *tx_, json_payload, options);
    return *writer_;
  }

  // Sends events timed 1000 + position; returns the position after them.
  std::uint64_t send(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // Read before the send, this is the position the event is about to take. It is also the
      // event's index in sent_, which holds as long as everything goes through this function.
      const std::uint64_t p = tx_->sent();
      sent_.push_back(make_event(1000 + static_cast<std::int64_t>(p), p));
      tx_->send(sent_.back());
    }
    return tx_->sent();
  }

  // The stored event must be the exact payload a JSON subscriber receives.
  void expect_stored_as_sent(const StoredEvent& e) {
    // Undoes the numbering: with a base of 1, the event at position 5 is stored as 6. A number
    // below the base wraps to a huge value and fails the range check that follows.
    const std::uint64_t p = e.seq - store_->seq_base();
    ASSERT_LT(p, sent_.size());
    EXPECT_EQ(e.time_us, sent_[p]->event().time_us);
    EXPECT_EQ(e.json, *json_payload(*sent_[p]));
  }

  // A test that ended early may have left the writer held inside an append, where it could stay
  // for up to 30 seconds, so the hold is lifted first. The writer then goes before the channel and
  // the store it works with.
  ~HistoryWriterTest() override {
    if (fs_) fs_->release();
    writer_.reset();
    tx_.reset();
    store_.reset();
  }

  TempDir dir_;
  std::shared_ptr<FaultFs> fs_;
  std::unique_ptr<rocksdb::Env> env_;
  std::unique_ptr<HistoryStore> store_;
  std::optional<broadcast::Sender<PublishedEvent>> tx_;
  std::optional<HistoryWriter> writer_;
  std::vector<EventPtr> sent_;
};

TEST_F(HistoryWriterTest, StoresEveryEventUnderItsPositionsSequenceNumber) {
  open(1024);
  // Numbering continues from what an earlier run left.
  ASSERT_TRUE(append_one(*store_, 1, 0).ok());
  // Closed before the next line, because RocksDB locks its directory and assigning over store_
  // would open the second store while the first still existed. The new one runs without the fault
  // file system.
  store_.reset();
  store_ = open_store(dir_.file("db"), kept_forever());
  ASSERT_EQ(store_->seq_base(), 1u);

  send(5);  // before the writer: not its business
  const std::uint64_t written_before = writer_metrics().events_written.get();
  HistoryWriter& w = start();
  EXPECT_EQ(w.start_position(), 5u);
  EXPECT_EQ(w.written_through(), 5u);

  // The callback comes from the writer's thread, after the position is
  // passed; the waits below are not ordered with it.
  std::promise<bool> passed;
  // 205 is the 5 events already sent plus the 200 to come. It is registered before they are sent,
  // so the callback has to wait for them.
  w.when_written_through(205, [&](bool reached) { passed.set_value(reached); });
  const std::uint64_t end = send(200);
  ASSERT_TRUE(w.wait_written_through(end, 10s));
  auto passed_result = passed.get_future();
  ASSERT_EQ(passed_result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(passed_result.get());
  std::atomic<int> called{0};
  // A position reached adds 1 and one given up adds 100, so the sum tells which outcomes occurred
  // and how often.
  w.when_written_through(end, [&](bool reached) { called += reached ? 1 : 100; });
  EXPECT_EQ(called.load(), 1) << "a position already passed calls back at once";

  // Starting at 1000 leaves out the event at time 1 from the earlier run. The first one returned
  // is position 5, timed 1005 and stored as number 6.
  const auto events = read_from(*store_, 1000);
  ASSERT_EQ(events.size(), 200u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].seq, store_->seq_base() + 5 + i);
    expect_stored_as_sent(events[i]);
  }
  // The counters are shared by the whole process, and other tests raise them too, so only the
  // difference counts.
  EXPECT_EQ(writer_metrics().events_written.get() - written_before, 200u);
  EXPECT_TRUE(store_->holes()->empty());

  // This position is never sent, so stop() has to settle the callback with false, which takes the
  // sum from 1 to 101.
  w.when_written_through(end + 1, [&](bool reached) { called += reached ? 1 : 100; });
  w.stop();
  EXPECT_EQ(called.load(), 101) << "a writer that stops short says so";
  EXPECT_FALSE(w.wait_written_through(end + 1, 10ms));
}

TEST_F(HistoryWriterTest, RecordsTheExactGapWhenTheChannelLapsIt) {
  open(16);
  HistoryWriter& w = start();
  const std::uint64_t missed_before = writer_metrics().events_missed.get();

  // The writer stalls inside the write of event 0 while 100 more are sent
  // into a ring of 16: it comes back to find 85..100 and 1..84 gone.
  fs_->hold();
  send(1);
  // Without this wait the 100 events could overrun the ring before the writer had taken event 0,
  // and that one would be lost too.
  ASSERT_TRUE(fs_->wait_until_held(10s));
  const std::uint64_t end = send(100);
  fs_->release();
  ASSERT_TRUE(w.wait_written_through(end, 10s));

  const std::uint64_t base = store_->seq_base();
  std::vector<std::uint64_t> expected = {base};
  for (std::uint64_t p = 85; p < end; ++p) expected.push_back(base + p);
  const auto events = read_from(*store_, INT64_MIN);
  EXPECT_EQ(seqs_of(events), expected);
  for (const auto& e : events) expect_stored_as_sent(e);
  // The writer never saw the lost events, so the hole is bounded by its neighbours: 1000 is the
  // time of event 0 and 1085 that of event 85, the first one it found again.
  EXPECT_EQ(*store_->holes(), (std::vector<Hole>{{base + 1, 84, 1000, 1085}}));
  EXPECT_EQ(writer_metrics().events_missed.get() - missed_before, 84u);
}

// Events read from the Redis stream are stored under their entry IDs, the
// hole the lap leaves starts right after the last ID before it, and a hole
// recorded from outside the channel goes into the store as well.
TEST_F(HistoryWriterTest, StreamEventsAreKeyedByTheirEntryIds) {
  open(16);
  HistoryWriter& w = start();
  // Two events per time_us: IDs 2000-0, 2000-1, 2001-0, ...
  auto id_of = [](std::uint64_t i) { return redis::StreamId{2000 + static_cast<std::int64_t>(i / 2), i % 2}; };
  std::vector<EventPtr> sent;
  auto send_stream = [&](std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      // The count of events sent so far is the index of the next one, and its position as well,
      // since nothing else uses this channel. Index 85 gives time 2042 and n 1.
      const redis::StreamId id = id_of(sent.size());
      Event e;
      e.kind = EventKind::Identity;
      e.time_us = id.time_us;
      e.did = "did:plc:" + id.text();
      e.identity.emplace();
      sent.push_back(std::make_shared<const PublishedEvent>(std::move(e), id));
      tx_->send(sent.back());
    }
    return tx_->sent();
  };

  // Lapped as above: event 0 is stored, 1..84 are lost, 85..100 stored.
  fs_->hold();
  send_stream(1);
  ASSERT_TRUE(fs_->wait_until_held(10s));
  const std::uint64_t end = send_stream(100);
  fs_->release();
  ASSERT_TRUE(w.wait_written_through(end, 10s));

  std::vector<std::uint64_t> expected = {0};
  for (std::uint64_t i = 85; i < end; ++i) expected.push_back(i);
  const auto events = read_from(*store_, INT64_MIN);
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t k = 0; k < events.size(); ++k) {
    const redis::StreamId id = id_of(expected[k]);
    EXPECT_EQ(events[k].time_us, id.time_us);
    // The stored number is the n of the ID, here 0 or 1, and not the channel position. It repeats
    // from one time to the next, so only time and number together identify an event.
    EXPECT_EQ(events[k].seq, id.n);
    EXPECT_EQ(events[k].json, *json_payload(*sent[expected[k]]));
  }
  // The last ID before the gap is 2000-0, so the hole starts at number 1 of time 2000. It ends at
  // the time of event 85, which is 2042.
  EXPECT_EQ(*store_->holes(), (std::vector<Hole>{{1, 84, 2000, id_of(85).time_us}}));
  const auto newest = store_->newest_key();
  ASSERT_TRUE(newest);
  EXPECT_EQ(*newest, (KeyFields{id_of(100).time_us, id_of(100).n}));

  const Hole trimmed{3, 0, 2100, 2200};
  w.record_hole(trimmed);
  // record_hole() gives no position to wait for, so the store is polled for up to 10 seconds; if
  // time runs out, the comparison below fails and shows what was there.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (store_->holes()->size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(*store_->holes(), (std::vector<Hole>{{1, 84, 2000, id_of(85).time_us}, trimmed}));
}

TEST_F(HistoryWriterTest, KeepsGoingThroughStoreErrorsAndResumesWhenTheyEnd) {
  open(1024);
  HistoryWriter& w = start(WriterOptions{.error_log_interval = 0ms});
  const std::uint64_t errors_before = writer_metrics().errors.get();
  EXPECT_EQ(writer_metrics().available.get(), 1);

  fs_->fail = true;
  std::uint64_t end = send(10);
  ASSERT_TRUE(w.wait_written_through(end, 10s)) << "a failed batch is dropped, not retried forever";
  EXPECT_GE(writer_metrics().errors.get() - errors_before, 1u);
  EXPECT_EQ(writer_metrics().available.get(), 0) << "closed to writes after the failure";
  // A store already closed to writes must not hold the writer up either: it passes these positions
  // as well and counts the events as lost.
  end = send(10);
  ASSERT_TRUE(w.wait_written_through(end, 10s));

  // RocksDB retries its recovery from a full disk every few seconds: until
  // it gets through, batches keep failing. The first one stored ends the
  // losses.
  fs_->fail = false;
  // Zero can stand for "none yet", because positions 0 to 19 were sent while every write failed.
  std::uint64_t first_stored = 0;
  for (int i = 0; i < 300 && first_stored == 0; ++i) {
    // One event is sent per round and waited for, so a rise in the counter can only come from that
    // event, at position end - 1.
    const std::uint64_t written = writer_metrics().events_written.get();
    end = send(1);
    ASSERT_TRUE(w.wait_written_through(end, 10s));
    if (writer_metrics().events_written.get() > written) {
      first_stored = end - 1;
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_GT(first_stored, 0u) << "writing never resumed";
  EXPECT_EQ(writer_metrics().available.get(), 1);
  end = send(10);
  ASSERT_TRUE(w.wait_written_through(end, 10s));

  const std::uint64_t base = store_->seq_base();
  const auto events = read_from(*store_, INT64_MIN);
  std::vector<std::uint64_t> expected;
  for (std::uint64_t p = first_stored; p < end; ++p) expected.push_back(base + p);
  EXPECT_EQ(seqs_of(events), expected);
  for (const auto& e : events) expect_stored_as_sent(e);
  // Every refused batch is on record as lost, merged into one range.
  const std::int64_t last_lost_time = 1000 + static_cast<std::int64_t>(first_stored) - 1;
  // If position 25 were the first one stored, the hole would start at the base, count 25 and span
  // 1000 to 1024. The writer had these events in hand, so the last time is that of the last lost
  // event itself.
  EXPECT_EQ(*store_->holes(), (std::vector<Hole>{{base, first_stored, 1000, last_lost_time}}));
}

TEST_F(HistoryWriterTest, RetentionRunsInTheBackground) {
  StoreOptions options;
  // Overrides the fixture's default of no age limit, so events timed just after 1970 are past the
  // cut as soon as they are stored.
  options.retention = std::chrono::hours(1);
  open(1024, options);
  HistoryWriter& w = start(WriterOptions{.retention_interval = 20ms});
  const std::uint64_t end = send(10);  // timed in 1970: long expired
  ASSERT_TRUE(w.wait_written_through(end, 10s));
  // Being written through does not mean an event is still there, as a retention round may already
  // have run. The loop gives the rounds up to 10 seconds; an empty store has no oldest time.
  for (int i = 0; i < 1000 && store_->oldest_time_us(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(store_->oldest_time_us().has_value());
}

// ---- what only a separate process can show

// The tests below run this binary again, filtered to one of the Child
// tests, with this variable naming their data directory.
constexpr const char* kChildDirVar = "BRINEWICK_HISTORY_TEST_CHILD_DIR";
// The child writes batches of this size and the parent checks for multiples of it, so both must
// use the same constant.
constexpr std::uint64_t kCrashBatch = 8;

// Appends batches until killed, printing "acked N" once batch N is written.
TEST(HistoryChild, AppendsUntilKilled) {
  // The variable is missing in a normal run of the whole binary, and the test is then skipped.
  const char* dir = std::getenv(kChildDirVar);
  if (!dir) GTEST_SKIP() << "runs only as the child of HistoryCrash";
  auto store = open_store(dir);
  ASSERT_TRUE(store);
  std::vector<std::string> texts;
  std::vector<EventRecord> records;
  for (std::uint64_t b = 0; b < 100000; ++b) {
    texts.clear();
    records.clear();
    for (std::uint64_t s = b * kCrashBatch; s < (b + 1) * kCrashBatch; ++s) texts.push_back(text_for(s));
    for (std::uint64_t i = 0; i < kCrashBatch; ++i) {
      const std::uint64_t s = b * kCrashBatch + i;
      records.push_back({1'000'000 + static_cast<std::int64_t>(s), s, texts[i]});
    }
    ASSERT_TRUE(store->append(records).ok());
    // Put out only after the append has succeeded, so the parent may count every batch it reads
    // here as stored.
    const std::string line = "acked " + std::to_string(b) + "\n";
    // Written straight to the descriptor: text still in a stdio buffer would be lost when the
    // process is killed.
    ASSERT_EQ(::write(1, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
}

TEST(HistoryCrash, KilledWriterLeavesWholeBatchesAndAGapFreePrefix) {
  TempDir dir;
  const std::string data = dir.file("db");
  // /proc/self/exe is the running binary itself, so parent and child share the same text_for() and
  // batch size.
  testing_support::Process child("/proc/self/exe", {"--gtest_filter=HistoryChild.AppendsUntilKilled"},
                                 {{kChildDirVar, data}});
  ASSERT_TRUE(child.wait_for_output("acked 40\n", 30s)) << child.err();
  child.signal(SIGKILL);
  // Death by a signal is reported the way a shell does it, as 128 plus the signal number, here
  // 137.
  ASSERT_EQ(child.wait(10s), 128 + SIGKILL);

  std::int64_t acked = -1;
  std::istringstream out(child.out());
  for (std::string line; std::getline(out, line);) {
    // getline reaches the end of the input on a line without a newline, and good() is then false.
    // Such a line may be cut short, 12 out of 123, and is left out.
    if (line.rfind("acked ", 0) == 0 && out.good()) acked = std::stoll(line.substr(6));
  }
  ASSERT_GE(acked, 40);

  auto store = open_store(data);
  ASSERT_TRUE(store);
  const auto events = read_from(*store, INT64_MIN);
  EXPECT_EQ(events.size() % kCrashBatch, 0u) << "a batch is all there or not at all";
  // Batches count from 0, so acked 40 stands for 41 batches or 328 events. More are allowed, since
  // the child may die between an append and its line.
  EXPECT_GE(events.size(), static_cast<std::size_t>(acked + 1) * kCrashBatch) << "an acknowledged batch was lost";
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Number equal to index means the history starts at 0 and skips nothing.
    ASSERT_EQ(events[i].seq, i) << "gap in the history";
    ASSERT_EQ(events[i].json, text_for(i));
  }
  EXPECT_EQ(store->seq_base(), events.size());
}

// Run alone in a process: the history's families exist only once a writer does.
TEST(HistoryChild, MetricsAppearWithTheWriter) {
  const char* dir = std::getenv(kChildDirVar);
  if (!dir) GTEST_SKIP() << "runs only as the child of HistoryMetrics";
  EXPECT_EQ(metrics::render_page().find("brinewick_history_"), std::string::npos);
  auto store = open_store(dir);
  ASSERT_TRUE(store);
  auto tx = broadcast::Sender<PublishedEvent>::create(1024);
  HistoryWriter writer(*store, tx, json_payload);
  // The page is rendered after the stop, while the writer object still exists; the families must
  // be on it although no event was ever sent.
  writer.stop();
  const std::string page = metrics::render_page();
  for (const char* name : {"brinewick_history_events_written_total", "brinewick_history_events_missed_total",
                           "brinewick_history_errors_total", "brinewick_history_oldest_time_us",
                           "brinewick_history_newest_time_us", "brinewick_history_size_bytes",
                           "brinewick_history_available"}) {
    // The space after the name keeps a longer name that begins the same way from counting as a
    // match.
    EXPECT_NE(page.find(std::string("# HELP ") + name + " "), std::string::npos) << name;
  }
}

TEST(HistoryMetrics, RegisteredOnlyWhenAWriterExists) {
  TempDir dir;
  testing_support::Process child("/proc/self/exe", {"--gtest_filter=HistoryChild.MetricsAppearWithTheWriter"},
                                 {{kChildDirVar, dir.file("db")}});
  ASSERT_EQ(child.wait(30s), 0) << child.out() << child.err();
  // The exit code is not enough: a child that skipped its test, or whose filter matched none, ends
  // with 0 too, but then no passed test is reported.
  EXPECT_NE(child.out().find("[  PASSED  ] 1 test"), std::string::npos) << child.out();
}

}  // namespace

#include "server/history/history_store.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <sys/statvfs.h>

#include <rocksdb/convenience.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/listener.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/stackable_db.h>
#include <rocksdb/write_batch.h>

#include "server/history/history_key.h"
#include "server/logging/log.h"

namespace brinewick::history {

namespace {

constexpr std::string_view kHolesFamily = "holes";
constexpr std::string_view kMetaFamily = "meta";
constexpr std::string_view kNextSeqKey = "next_seq";

// Size retention cuts a little more than the measured excess, so that the
// next check does not find the store just over the cap again.
constexpr double kSizeSlack = 0.05;
// Size estimates before and after a cut are approximate; a few rounds bring
// the store under the cap without looping on a bad estimate.
constexpr int kSizeRounds = 3;

rocksdb::Slice slice(std::string_view s) { return rocksdb::Slice(s.data(), s.size()); }
rocksdb::Slice slice(const Key& k) { return rocksdb::Slice(k.data(), k.size()); }
std::string_view view(const rocksdb::Slice& s) { return std::string_view(s.data(), s.size()); }

std::string u64_bytes(std::uint64_t v) {
  std::string out(8, '\0');
  detail::put_u64(out.data(), v);
  return out;
}

// count, from_time_us; the key holds to_time_us and first_seq.
std::string hole_value(const Hole& h) {
  return u64_bytes(h.count) + u64_bytes(static_cast<std::uint64_t>(h.from_time_us));
}

std::optional<Hole> decode_hole(std::string_view key, std::string_view value) {
  auto k = decode_key(key);
  if (!k || value.size() != 16) return std::nullopt;
  Hole h;
  h.first_seq = k->seq;
  h.to_time_us = k->time_us;
  h.count = detail::get_u64(value.data());
  h.from_time_us = static_cast<std::int64_t>(detail::get_u64(value.data() + 8));
  return h;
}

std::optional<KeyFields> edge_key(rocksdb::DB& db, rocksdb::ColumnFamilyHandle* cf, bool last) {
  std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(rocksdb::ReadOptions(), cf));
  if (last) {
    it->SeekToLast();
  } else {
    it->SeekToFirst();
  }
  if (!it->Valid()) return std::nullopt;
  return decode_key(view(it->key()));
}

}  // namespace

// RocksDB's info log, sent to the server's log at debug level. The default
// is a LOG file in the store's directory: on a full disk its writes fail, and
// the next line written after a failed one trips an assertion in Debian's
// build (the process aborts).
class HistoryStore::Logger : public rocksdb::Logger {
 public:
  Logger() : rocksdb::Logger(rocksdb::InfoLogLevel::WARN_LEVEL) {}
  using rocksdb::Logger::Logv;
  void Logv(const char* /*format*/, va_list /*ap*/) override {}
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    if (level < GetInfoLogLevel() || level == rocksdb::InfoLogLevel::HEADER_LEVEL) return;
    char line[1024];
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(line, sizeof line, format, copy);
    va_end(copy);
    if (n < 0) return;
    BW_DEBUG(log::kHistory, "rocksdb", log::display("text", std::string_view(line, std::min<std::size_t>(
                                                                                    static_cast<std::size_t>(n),
                                                                                    sizeof line - 1))));
  }
};

// Notes every background error and keeps RocksDB from recovering by itself:
// the store reopens the database instead (see the header).
class HistoryStore::Listener : public rocksdb::EventListener {
 public:
  explicit Listener(std::atomic<bool>& failed) : failed_(failed) {}
  void OnBackgroundError(rocksdb::BackgroundErrorReason, rocksdb::Status* error) override {
    if (error && !error->ok()) failed_.store(true, std::memory_order_release);
  }
  void OnErrorRecoveryBegin(rocksdb::BackgroundErrorReason, rocksdb::Status error, bool* auto_recovery) override {
    error.PermitUncheckedError();
    if (auto_recovery) *auto_recovery = false;
  }

 private:
  std::atomic<bool>& failed_;
};

// The events family as readers see it: the same name and number in every
// database the store opens.
class HistoryStore::ReaderHandle : public rocksdb::ColumnFamilyHandle {
 public:
  const std::string& GetName() const override { return name_; }
  std::uint32_t GetID() const override { return 0; }
  rocksdb::Status GetDescriptor(rocksdb::ColumnFamilyDescriptor*) override {
    return rocksdb::Status::NotSupported("a reader's view of the events");
  }
  const rocksdb::Comparator* GetComparator() const override { return rocksdb::BytewiseComparator(); }

 private:
  const std::string name_ = rocksdb::kDefaultColumnFamilyName;
};

// An iterator of the current database, counted while it lives: the store
// closes a database only when none is left.
class HistoryStore::Iter : public rocksdb::Iterator {
 public:
  Iter(rocksdb::Iterator* inner, std::atomic<int>& live) : inner_(inner), live_(live) {
    live_.fetch_add(1, std::memory_order_acq_rel);
  }
  ~Iter() override {
    inner_.reset();
    live_.fetch_sub(1, std::memory_order_acq_rel);
  }
  bool Valid() const override { return inner_->Valid(); }
  void SeekToFirst() override { inner_->SeekToFirst(); }
  void SeekToLast() override { inner_->SeekToLast(); }
  void Seek(const rocksdb::Slice& target) override { inner_->Seek(target); }
  void SeekForPrev(const rocksdb::Slice& target) override { inner_->SeekForPrev(target); }
  void Next() override { inner_->Next(); }
  void Prev() override { inner_->Prev(); }
  rocksdb::Slice key() const override { return inner_->key(); }
  rocksdb::Slice value() const override { return inner_->value(); }
  rocksdb::Status status() const override { return inner_->status(); }
  rocksdb::Status Refresh() override { return inner_->Refresh(); }
  rocksdb::Status GetProperty(std::string name, std::string* prop) override {
    return inner_->GetProperty(std::move(name), prop);
  }

 private:
  std::unique_ptr<rocksdb::Iterator> inner_;
  std::atomic<int>& live_;
};

// What a reader holds for a database: only NewIterator is used, and it goes
// to whichever database the store has open. The base class forwards to a
// database of its own, which this one never has.
class HistoryStore::ReaderDb : public rocksdb::StackableDB {
 public:
  explicit ReaderDb(HistoryStore& store) : StackableDB(nullptr), store_(store) {}
  using rocksdb::StackableDB::NewIterator;
  rocksdb::Iterator* NewIterator(const rocksdb::ReadOptions&, rocksdb::ColumnFamilyHandle*) override {
    return store_.new_reader_iterator();
  }

 private:
  HistoryStore& store_;
};

namespace {

rocksdb::DBOptions db_options_for(const StoreOptions& options, const std::shared_ptr<rocksdb::Logger>& logger,
                                  const std::shared_ptr<rocksdb::EventListener>& listener) {
  rocksdb::DBOptions db_options;
  db_options.create_if_missing = true;
  db_options.create_missing_column_families = true;
  if (options.env) db_options.env = options.env;
  db_options.max_background_jobs = 2;
  // The small families take a write with every batch and would otherwise
  // keep old log files alive until their memtables fill.
  db_options.max_total_wal_size = 4 * static_cast<std::uint64_t>(options.write_buffer_bytes);
  db_options.info_log = logger;
  db_options.info_log_level = rocksdb::InfoLogLevel::WARN_LEVEL;
  db_options.listeners.push_back(listener);
  // No recovery in place (see the header); every write is in a synced log,
  // so closing need not flush (which a full disk would refuse anyway).
  db_options.max_bgerror_resume_count = 0;
  db_options.avoid_flush_during_shutdown = true;
  return db_options;
}

std::vector<rocksdb::ColumnFamilyDescriptor> families_for(const StoreOptions& options) {
  rocksdb::ColumnFamilyOptions events;
  events.compression = rocksdb::kZSTD;
  events.bottommost_compression = rocksdb::kZSTD;
  events.write_buffer_size = options.write_buffer_bytes;
  // Replays read long runs in key order: larger blocks compress the
  // repetitive JSON of neighbouring events better and cost fewer reads.
  rocksdb::BlockBasedTableOptions table;
  table.block_size = std::size_t{32} << 10;
  events.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));

  rocksdb::ColumnFamilyOptions small;
  small.write_buffer_size = std::size_t{1} << 20;

  return {
      {rocksdb::kDefaultColumnFamilyName, events},
      {std::string(kHolesFamily), small},
      {std::string(kMetaFamily), small},
  };
}

std::string space_text(std::uint64_t free, std::uint64_t floor) {
  return std::to_string(free) + " bytes free, below the floor of " + std::to_string(floor);
}

// RocksDB's failure as the store's: its text as it is.
Status failure_of(const rocksdb::Status& s, std::string text) {
  return s.IsCorruption() ? Status::corruption(std::move(text)) : Status::unavailable(std::move(text));
}

}  // namespace

std::uint64_t free_bytes_of(const Status& paused) {
  const std::string_view text = paused.detail("free_bytes");
  std::uint64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

std::optional<std::uint64_t> HistoryStore::free_bytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Result<std::unique_ptr<HistoryStore>> HistoryStore::open(const std::string& path, const Options& options) {
  // RocksDB makes the store's own directory only; a fresh deploy may lack
  // its parents as well.
  std::error_code mkdir_error;
  std::filesystem::create_directories(path, mkdir_error);
  if (mkdir_error) {
    return Status::unavailable("cannot open history at " + path +
                               ": cannot make its directory: " + mkdir_error.message());
  }
  std::unique_ptr<HistoryStore> store(new HistoryStore(path, options));
  std::unique_lock lock(store->db_mu_);
  // A disk below the floor is not written to, not even by opening; the
  // store opens read-only and is reopened for writing once there is room.
  const auto free = free_bytes(path).value_or(free_bytes(path + "/..").value_or(UINT64_MAX));
  store->free_bytes_.store(free, std::memory_order_relaxed);
  const bool room = options.min_free_bytes == 0 || free >= options.min_free_bytes;
  Status error =
      room ? store->open_db(true)
           : Status::exhausted("cannot open history at " + path + ": " + space_text(free, options.min_free_bytes));
  if (!error.ok()) {
    if (!store->open_db(false).ok()) return error;
    store->needs_reopen_ = true;
    BW_WARN(log::kHistory, "history opened read-only; it is written to once it can be reopened",
            log::display("path", path), log::display("err", error.message()));
  }
  const std::uint64_t next = store->stored_next_seq();
  store->seq_base_ = next;
  store->next_seq_.store(next, std::memory_order_relaxed);
  return store;
}

HistoryStore::HistoryStore(std::string path, Options options)
    : path_(std::move(path)),
      options_(options),
      logger_(std::make_shared<Logger>()),
      listener_(std::make_shared<Listener>(background_failed_)),
      reader_db_(std::make_unique<ReaderDb>(*this)),
      reader_cf_(std::make_unique<ReaderHandle>()) {}

HistoryStore::~HistoryStore() {
  std::unique_lock lock(db_mu_);
  close_db();
}

Status HistoryStore::open_db(bool writable) {
  const rocksdb::DBOptions db_options = db_options_for(options_, logger_, listener_);
  const auto families = families_for(options_);
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  background_failed_.store(false, std::memory_order_release);
  const rocksdb::Status s = writable ? rocksdb::DB::Open(db_options, path_, families, &handles, &raw)
                                     : rocksdb::DB::OpenForReadOnly(db_options, path_, families, &handles, &raw);
  if (!s.ok()) return failure_of(s, "cannot open history at " + path_ + ": " + s.ToString());
  db_.reset(raw);
  handles_ = std::move(handles);
  events_cf_ = handles_.at(0);
  holes_cf_ = handles_.at(1);
  meta_cf_ = handles_.at(2);
  writable_ = writable;
  accepting_writes_.store(writable, std::memory_order_relaxed);
  return Status();
}

void HistoryStore::close_db() {
  if (!db_) return;
  for (auto* h : handles_) (void)db_->DestroyColumnFamilyHandle(h);
  handles_.clear();
  events_cf_ = holes_cf_ = meta_cf_ = nullptr;
  (void)db_->Close();
  db_.reset();
  writable_ = false;
  accepting_writes_.store(false, std::memory_order_relaxed);
}

// The meta record is written with every batch. The last event key is
// consulted as well, for a store whose meta record was lost; times can go
// backwards, so it only ever raises the number.
std::uint64_t HistoryStore::stored_next_seq() const {
  if (!db_) return 0;
  std::uint64_t next = 0;
  std::string value;
  if (db_->Get(rocksdb::ReadOptions(), meta_cf_, slice(kNextSeqKey), &value).ok() && value.size() == 8) {
    next = detail::get_u64(value.data());
  }
  if (auto last = edge_key(*db_, events_cf_, true)) next = std::max(next, last->seq + 1);
  return next;
}

rocksdb::Iterator* HistoryStore::new_reader_iterator() {
  std::shared_lock lock(db_mu_);
  if (!db_) return rocksdb::NewErrorIterator(rocksdb::Status::Incomplete("the history is closed"));
  return new Iter(db_->NewIterator(rocksdb::ReadOptions(), events_cf_), live_iterators_);
}

std::uint64_t HistoryStore::next_seq() const { return next_seq_.load(std::memory_order_relaxed); }

Status HistoryStore::check_floor() {
  if (options_.min_free_bytes == 0) return Status();
  const auto now = std::chrono::steady_clock::now();
  if (!last_free_check_ || now - *last_free_check_ >= options_.free_space_interval) {
    last_free_check_ = now;
    free_bytes_.store(free_bytes(path_).value_or(UINT64_MAX), std::memory_order_relaxed);
  }
  const std::uint64_t free = free_bytes_.load(std::memory_order_relaxed);
  // Writing starts again with a quarter more than the floor, so that the
  // store's own writes do not stop and start it again and again.
  const std::uint64_t floor = options_.min_free_bytes;
  const std::uint64_t needed = paused_ ? floor + std::min(floor / 4, UINT64_MAX - floor) : floor;
  paused_ = free < needed;
  if (!paused_) return Status();
  return Status::exhausted("history paused at " + path_ + ": " + space_text(free, floor))
      .with_detail("free_bytes", std::to_string(free));
}

bool HistoryStore::try_reopen() {
  const auto now = std::chrono::steady_clock::now();
  if (last_reopen_ && now - *last_reopen_ < options_.resume_interval) return false;
  last_reopen_ = now;
  std::unique_lock lock(db_mu_, std::try_to_lock);
  // A query or a retention pass is using the database, or a reader holds an
  // iterator of it: the next try comes after the interval.
  if (!lock.owns_lock() || live_iterators_.load(std::memory_order_acquire) > 0) return false;
  close_db();
  const Status opened = open_db(true);
  if (!opened.ok()) {
    // Readers still see what is stored.
    (void)open_db(false);
    BW_DEBUG(log::kHistory, "history could not be reopened", log::display("path", path_),
             log::display("err", opened.message()));
    return false;
  }
  needs_reopen_ = false;
  const std::uint64_t stored = stored_next_seq();
  if (stored > next_seq_.load(std::memory_order_relaxed)) next_seq_.store(stored, std::memory_order_relaxed);
  BW_INFO(log::kHistory, "history reopened for writing", log::display("path", path_));
  return true;
}

template <class Fill>
Status HistoryStore::write_synced(Fill&& fill) {
  std::lock_guard lock(write_mu_);
  if (Status paused = check_floor(); !paused.ok()) return paused;
  if (background_failed_.load(std::memory_order_acquire)) {
    needs_reopen_ = true;
    accepting_writes_.store(false, std::memory_order_relaxed);
  }
  if (needs_reopen_ && !try_reopen())
    return Status::unavailable("history is closed to writes after an error at " + path_);
  std::shared_lock db_lock(db_mu_);
  if (!db_ || !writable_) {
    needs_reopen_ = true;
    return Status::unavailable("history is closed to writes at " + path_);
  }
  rocksdb::WriteBatch batch;
  fill(batch);
  rocksdb::WriteOptions wo;
  wo.sync = true;
  const rocksdb::Status s = db_->Write(wo, &batch);
  if (!s.ok()) {
    needs_reopen_ = true;
    accepting_writes_.store(false, std::memory_order_relaxed);
    return failure_of(s, s.ToString());
  }
  return Status();
}

Status HistoryStore::append(std::span<const EventRecord> events, std::span<const Hole> holes) {
  if (events.empty() && holes.empty()) return Status();
  std::uint64_t next = next_seq_.load(std::memory_order_relaxed);
  Status status = write_synced([&](rocksdb::WriteBatch& batch) {
    for (const EventRecord& e : events) {
      batch.Put(events_cf_, slice(encode_key(e.time_us, e.seq)), slice(e.json));
      next = std::max(next, e.seq + 1);
    }
    for (const Hole& h : holes) {
      batch.Put(holes_cf_, slice(encode_key(h.to_time_us, h.first_seq)), slice(hole_value(h)));
      next = std::max(next, h.first_seq + h.count);
    }
    batch.Put(meta_cf_, slice(kNextSeqKey), slice(u64_bytes(next)));
  });
  if (status.ok()) next_seq_.store(next, std::memory_order_relaxed);
  return status;
}

std::optional<std::int64_t> HistoryStore::edge_time(bool last) const {
  std::shared_lock lock(db_mu_);
  if (!db_) return std::nullopt;
  auto k = edge_key(*db_, events_cf_, last);
  return k ? std::optional(k->time_us) : std::nullopt;
}

std::optional<KeyFields> HistoryStore::newest_key() const {
  std::shared_lock lock(db_mu_);
  if (!db_) return std::nullopt;
  return edge_key(*db_, events_cf_, true);
}

std::optional<std::int64_t> HistoryStore::oldest_time_us() const { return edge_time(false); }

std::optional<std::int64_t> HistoryStore::newest_time_us() const { return edge_time(true); }

std::uint64_t HistoryStore::approximate_bytes() const {
  std::shared_lock lock(db_mu_);
  if (!db_) return 0;
  std::uint64_t sst = 0, mem = 0;
  db_->GetAggregatedIntProperty(rocksdb::DB::Properties::kLiveSstFilesSize, &sst);
  db_->GetAggregatedIntProperty(rocksdb::DB::Properties::kCurSizeAllMemTables, &mem);
  return sst + mem;
}

Result<std::vector<Hole>> HistoryStore::holes(std::int64_t from_time_us) const {
  std::shared_lock lock(db_mu_);
  if (!db_) return Status::unavailable("the history is closed");
  std::vector<Hole> out;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), holes_cf_));
  for (it->Seek(slice(seek_key(from_time_us))); it->Valid(); it->Next()) {
    if (auto h = decode_hole(view(it->key()), view(it->value()))) out.push_back(*h);
  }
  if (!it->status().ok()) return failure_of(it->status(), it->status().ToString());
  return out;
}

Status HistoryStore::delete_before(std::int64_t cut_us) {
  if (cut_us == INT64_MIN) return Status();
  const Key lo = encode_key(INT64_MIN, 0);
  const Key hi = seek_key(cut_us);
  if (Status s = write_synced([&](rocksdb::WriteBatch& batch) {
        batch.DeleteRange(events_cf_, slice(lo), slice(hi));
        batch.DeleteRange(holes_cf_, slice(lo), slice(hi));
      });
      !s.ok()) {
    return s;
  }

  // The range deletion hides the events at once; the space comes back only
  // when the files holding them are dropped or rewritten. Keys grow with
  // time, so ordinary compactions work at the new end and would never reach
  // the old one. Dropping whole files needs no room; rewriting the files at
  // the edge does, and waits while the disk is below the floor.
  std::shared_lock lock(db_mu_);
  if (!db_ || !writable_) return Status::unavailable("history is closed to writes at " + path_);
  const rocksdb::Slice begin = slice(lo), end = slice(hi);
  rocksdb::Status s = rocksdb::DeleteFilesInRange(db_.get(), events_cf_, &begin, &end, false);
  const bool room = options_.min_free_bytes == 0 ||
                    free_bytes(path_).value_or(UINT64_MAX) >= options_.min_free_bytes;
  if (s.ok() && room) {
    rocksdb::CompactRangeOptions cro;
    cro.exclusive_manual_compaction = false;
    cro.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForceOptimized;
    s = db_->CompactRange(cro, events_cf_, &begin, &end);
  }
  if (!s.ok()) return failure_of(s, s.ToString());
  return Status();
}

Status HistoryStore::enforce_retention(std::int64_t now_us) {
  if (options_.retention.count() > 0) {
    const std::int64_t cut = now_us - options_.retention.count();
    if (auto oldest = oldest_time_us(); oldest && *oldest < cut) {
      if (Status s = delete_before(cut); !s.ok()) return s;
    }
  }
  if (options_.max_bytes == 0) return Status();
  for (int round = 0; round < kSizeRounds; ++round) {
    const std::uint64_t size = approximate_bytes();
    if (size <= options_.max_bytes) break;
    const auto oldest = oldest_time_us();
    const auto newest = newest_time_us();
    if (!oldest || !newest) break;
    // Events are assumed to be spread evenly over their time span: cutting
    // the excess fraction of the span cuts about the excess fraction of the
    // bytes.
    const double excess = static_cast<double>(size - options_.max_bytes) / static_cast<double>(size);
    const double fraction = std::min(1.0, excess + kSizeSlack);
    const double span = static_cast<double>(*newest) - static_cast<double>(*oldest) + 1.0;
    const double step = std::max(1.0, std::ceil(span * fraction));
    const double cut = std::min(static_cast<double>(*oldest) + step, static_cast<double>(*newest) + 1.0);
    if (Status s = delete_before(static_cast<std::int64_t>(cut)); !s.ok()) return s;
  }
  return Status();
}

std::unique_ptr<HistoryReader> HistoryStore::reader() const {
  return std::unique_ptr<HistoryReader>(new HistoryReader(reader_db_.get(), reader_cf_.get()));
}

HistoryReader::HistoryReader(rocksdb::DB* db, rocksdb::ColumnFamilyHandle* cf) : db_(db), cf_(cf) {}

HistoryReader::~HistoryReader() = default;

void HistoryReader::seek(std::int64_t time_us) {
  start_us_ = time_us;
  last_key_.reset();
  at_end_ = false;
}

void HistoryReader::refresh() { at_end_ = false; }

void HistoryReader::position(rocksdb::Iterator& it) const {
  if (!last_key_) {
    it.Seek(slice(seek_key(start_us_)));
    return;
  }
  it.Seek(slice(*last_key_));
  if (it.Valid() && view(it.key()) == *last_key_) it.Next();
}

Result<std::size_t> HistoryReader::read(std::vector<StoredEvent>& out, std::size_t max_events, std::size_t max_bytes) {
  if (at_end_) return std::size_t{0};
  // An iterator pins the memtables and table files of the moment it was
  // made, for as long as it lives; a new one per read costs one seek.
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), cf_));
  position(*it);
  std::size_t taken = 0, bytes = 0;
  for (; taken < max_events && it->Valid(); it->Next()) {
    const auto key = decode_key(view(it->key()));
    if (!key) continue;
    const rocksdb::Slice value = it->value();
    if (taken > 0 && bytes + value.size() > max_bytes) break;
    out.push_back(StoredEvent{key->time_us, key->seq, value.ToString()});
    last_key_ = it->key().ToString();
    bytes += value.size();
    ++taken;
  }
  if (!it->status().ok()) return failure_of(it->status(), it->status().ToString());
  if (taken == 0) at_end_ = true;
  return taken;
}

}  // namespace brinewick::history

#include "history/history_store.h"

#include <algorithm>
#include <cmath>

#include <rocksdb/convenience.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include "history/history_key.h"

namespace brinewick::history {

namespace {

constexpr std::string_view kHolesFamily = "holes";
constexpr std::string_view kMetaFamily = "meta";
constexpr std::string_view kNextSeqKey = "next_seq";
constexpr std::string_view kOpenedKey = "opened";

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

Result<std::unique_ptr<HistoryStore>, std::string> HistoryStore::open(const std::string& path,
                                                                      const Options& options) {
  rocksdb::DBOptions db_options;
  db_options.create_if_missing = true;
  db_options.create_missing_column_families = true;
  if (options.env) db_options.env = options.env;
  db_options.max_background_jobs = 2;
  // The small families take a write with every batch and would otherwise
  // keep old log files alive until their memtables fill.
  db_options.max_total_wal_size = 4 * static_cast<std::uint64_t>(options.write_buffer_bytes);
  db_options.keep_log_file_num = 3;
  db_options.max_log_file_size = std::size_t{4} << 20;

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

  std::vector<rocksdb::ColumnFamilyDescriptor> families = {
      {rocksdb::kDefaultColumnFamilyName, events},
      {std::string(kHolesFamily), small},
      {std::string(kMetaFamily), small},
  };
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(db_options, path, families, &handles, &raw);
  if (!s.ok()) return unexpected("cannot open history at " + path + ": " + s.ToString());
  std::unique_ptr<rocksdb::DB> db(raw);
  return std::unique_ptr<HistoryStore>(new HistoryStore(options, std::move(db), std::move(handles)));
}

HistoryStore::HistoryStore(Options options, std::unique_ptr<rocksdb::DB> db,
                           std::vector<rocksdb::ColumnFamilyHandle*> cfs)
    : options_(options), db_(std::move(db)), handles_(std::move(cfs)) {
  events_cf_ = handles_.at(0);
  holes_cf_ = handles_.at(1);
  meta_cf_ = handles_.at(2);

  // The meta record is written with every batch. The last event key is
  // consulted as well, for a store whose meta record was lost; times can
  // go backwards, so it only ever raises the number.
  std::uint64_t next = 0;
  std::string value;
  if (db_->Get(rocksdb::ReadOptions(), meta_cf_, slice(kNextSeqKey), &value).ok() && value.size() == 8) {
    next = detail::get_u64(value.data());
  }
  if (auto last = edge_key(*db_, events_cf_, true)) next = std::max(next, last->seq + 1);
  seq_base_ = next;
  next_seq_.store(next, std::memory_order_relaxed);

  // RocksDB 7.8 recovers from a failed log write by flushing the memtables,
  // which also moves writing to a new log file. When the first write after
  // opening fails, every memtable is empty, nothing is flushed, the failed
  // log file stays in use, and the next write trips an assertion (kept in
  // Debian's build: the process aborts). An entry held in memory only, never
  // in the log, makes that first recovery switch files like any other.
  rocksdb::WriteOptions memory_only;
  memory_only.disableWAL = true;
  (void)db_->Put(memory_only, meta_cf_, slice(kOpenedKey), rocksdb::Slice());
}

HistoryStore::~HistoryStore() {
  for (auto* h : handles_) db_->DestroyColumnFamilyHandle(h);
  db_->Close();
}

std::uint64_t HistoryStore::next_seq() const { return next_seq_.load(std::memory_order_relaxed); }

void HistoryStore::maybe_resume() {
  if (!write_failed_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_resume_ < options_.resume_interval) return;
  last_resume_ = now;
  // A background error (a full disk, say) leaves the database read-only
  // until it is resumed. The write that follows reports whether it worked.
  (void)db_->Resume();
}

StoreStatus HistoryStore::write_synced(rocksdb::WriteBatch& batch) {
  std::lock_guard lock(write_mu_);
  maybe_resume();
  rocksdb::WriteOptions wo;
  wo.sync = true;
  const rocksdb::Status s = db_->Write(wo, &batch);
  write_failed_ = !s.ok();
  if (!s.ok()) return {s.ToString()};
  return {};
}

StoreStatus HistoryStore::append(std::span<const EventRecord> events, std::span<const Hole> holes) {
  if (events.empty() && holes.empty()) return {};
  rocksdb::WriteBatch batch;
  std::uint64_t next = next_seq_.load(std::memory_order_relaxed);
  for (const EventRecord& e : events) {
    batch.Put(events_cf_, slice(encode_key(e.time_us, e.seq)), slice(e.json));
    next = std::max(next, e.seq + 1);
  }
  for (const Hole& h : holes) {
    batch.Put(holes_cf_, slice(encode_key(h.to_time_us, h.first_seq)), slice(hole_value(h)));
    next = std::max(next, h.first_seq + h.count);
  }
  batch.Put(meta_cf_, slice(kNextSeqKey), slice(u64_bytes(next)));

  StoreStatus status = write_synced(batch);
  if (status.ok()) next_seq_.store(next, std::memory_order_relaxed);
  return status;
}

std::optional<std::int64_t> HistoryStore::oldest_time_us() const {
  auto k = edge_key(*db_, events_cf_, false);
  return k ? std::optional(k->time_us) : std::nullopt;
}

std::optional<std::int64_t> HistoryStore::newest_time_us() const {
  auto k = edge_key(*db_, events_cf_, true);
  return k ? std::optional(k->time_us) : std::nullopt;
}

std::uint64_t HistoryStore::approximate_bytes() const {
  std::uint64_t sst = 0, mem = 0;
  db_->GetAggregatedIntProperty(rocksdb::DB::Properties::kLiveSstFilesSize, &sst);
  db_->GetAggregatedIntProperty(rocksdb::DB::Properties::kCurSizeAllMemTables, &mem);
  return sst + mem;
}

Result<std::vector<Hole>, std::string> HistoryStore::holes(std::int64_t from_time_us) const {
  std::vector<Hole> out;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), holes_cf_));
  for (it->Seek(slice(seek_key(from_time_us))); it->Valid(); it->Next()) {
    if (auto h = decode_hole(view(it->key()), view(it->value()))) out.push_back(*h);
  }
  if (!it->status().ok()) return unexpected(it->status().ToString());
  return out;
}

StoreStatus HistoryStore::delete_before(std::int64_t cut_us) {
  if (cut_us == INT64_MIN) return {};
  const Key lo = encode_key(INT64_MIN, 0);
  const Key hi = seek_key(cut_us);
  rocksdb::WriteBatch batch;
  batch.DeleteRange(events_cf_, slice(lo), slice(hi));
  batch.DeleteRange(holes_cf_, slice(lo), slice(hi));
  if (StoreStatus s = write_synced(batch); !s.ok()) return s;

  // The range deletion hides the events at once; the space comes back only
  // when the files holding them are dropped or rewritten. Keys grow with
  // time, so ordinary compactions work at the new end and would never reach
  // the old one.
  const rocksdb::Slice begin = slice(lo), end = slice(hi);
  rocksdb::Status s = rocksdb::DeleteFilesInRange(db_.get(), events_cf_, &begin, &end, false);
  if (s.ok()) {
    rocksdb::CompactRangeOptions cro;
    cro.exclusive_manual_compaction = false;
    cro.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForceOptimized;
    s = db_->CompactRange(cro, events_cf_, &begin, &end);
  }
  if (!s.ok()) return {s.ToString()};
  return {};
}

StoreStatus HistoryStore::enforce_retention(std::int64_t now_us) {
  if (options_.retention.count() > 0) {
    const std::int64_t cut = now_us - options_.retention.count();
    if (auto oldest = oldest_time_us(); oldest && *oldest < cut) {
      if (StoreStatus s = delete_before(cut); !s.ok()) return s;
    }
  }
  if (options_.max_bytes == 0) return {};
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
    if (StoreStatus s = delete_before(static_cast<std::int64_t>(cut)); !s.ok()) return s;
  }
  return {};
}

std::unique_ptr<HistoryReader> HistoryStore::reader() const {
  return std::unique_ptr<HistoryReader>(new HistoryReader(db_.get(), events_cf_));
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

Result<std::size_t, std::string> HistoryReader::read(std::vector<StoredEvent>& out, std::size_t max_events,
                                                     std::size_t max_bytes) {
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
  if (!it->status().ok()) return unexpected(it->status().ToString());
  if (taken == 0) at_end_ = true;
  return taken;
}

}  // namespace brinewick::history

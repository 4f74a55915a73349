// The real server with its history on a small file system of its own (a
// tmpfs mounted by the test) that is filled to the last byte while events
// flow: the live stream must not notice, the server must not end, and the
// history must come back by itself once there is room again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/history/history_store.h"
#include "support/hostile.h"

namespace {

using namespace testing_support;
using namespace testing_support::hostile;

constexpr const char* kPaused = "history writing paused; free space is below the floor";
constexpr const char* kResumed = "history writing resumed";
constexpr const char* kReopened = "history reopened for writing";
constexpr const char* kPauses = "brinewick_history_writes_paused_total";
constexpr const char* kPausedGauge = "brinewick_history_writes_paused";

// A 64 MiB tmpfs under a temporary directory, detached when done.
class SmallDisk {
 public:
  SmallDisk() {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=64m") == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    unfill();
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  std::string path(const std::string& name) const { return dir_.file(name); }

  // Writes a file until the file system has no more than `leave` bytes free
  // (refuses more, with 0); returns its size.
  std::uint64_t fill(std::uint64_t leave = 0) {
    const int fd = ::open(path("filler").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
    if (fd < 0) return 0;
    const std::string block(64 << 10, 'f');
    std::uint64_t written = 0;
    // Bounded by the size of the file system (64 MiB in 64 KiB blocks).
    for (int i = 0; i < 2048 && free_bytes() > leave + block.size(); ++i) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      written += static_cast<std::uint64_t>(n);
    }
    // What is left is less than a block: fill it in smaller steps.
    for (std::size_t step = 4096; leave == 0 && step > 0; step /= 4) {
      for (int i = 0; i < 64 && ::write(fd, block.data(), step) > 0; ++i) written += step;
    }
    ::close(fd);
    return written;
  }
  void unfill() const { ::unlink(path("filler").c_str()); }
  std::uint64_t free_bytes() const { return brinewick::history::HistoryStore::free_bytes(dir_.path()).value_or(0); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

ServerSettings with_history(const std::string& extensions) {
  ServerSettings s;
  s.extensions = extensions;
  return s;
}

std::string history_settings(const SmallDisk& disk, std::uint64_t min_free) {
  return "history = true\nhistory_path = \"" + disk.path("history") + "\"\nhistory_min_free_bytes = " +
         std::to_string(min_free) + "\n";
}

// The resident memory of the server at its highest, sampled on a thread of
// its own.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            max_kib_ = std::max(max_kib_.load(), rss_kib(pid));
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~RssWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long max_kib() const { return max_kib_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> max_kib_{0};
  std::thread thread_;
};

// Waits until the series reaches at least the value.
bool wait_at_least(const Server& server, const std::string& series, std::int64_t value,
                   std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (server.metric(series) < value) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The first replayed event of a subscriber asking from the cursor; -1 when
// none came.
std::int64_t first_replayed_time(Server& server, std::int64_t cursor) {
  auto sub = server.subscribe("/subscribe?cursor=" + std::to_string(cursor));
  const auto f = sub->read_frame(5s);
  return f.opcode == kText ? time_us_of(f.payload) : -1;
}

#define SKIP_WITHOUT_TMPFS(disk) \
  if (!(disk).mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << (disk).error()

struct FullDiskCase {
  const char* name;
  std::uint64_t min_free;  // the floor; 0 lets the writes hit the full disk
  const char* back;        // the line that says the history writes again
  // Without a floor, the disk is filled up to this much before the server
  // starts: RocksDB reserves room for its log file ahead, and a disk filled
  // later would take the stream for a long time yet.
  std::uint64_t left_at_start;
};

class FullDisk : public testing::TestWithParam<FullDiskCase> {};

// The disk fills while a paced feed runs: every live event still reaches
// the subscriber, the server stays up with bounded memory, and once the
// filler is gone the history takes new events within 10 s, with the events
// it could not store on record as a hole.
TEST_P(FullDisk, LiveStreamHoldsAndHistoryComesBackWhenSpaceReturns) {
  const FullDiskCase c = GetParam();
  SmallDisk disk;
  SKIP_WITHOUT_TMPFS(disk);
  if (c.left_at_start > 0) disk.fill(c.left_at_start);
  std::optional<Server> server(std::in_place, with_history(history_settings(disk, c.min_free)));
  ASSERT_TRUE(server->ready());
  RssWatch rss(server->pid());
  const long rss_start = rss_kib(server->pid());
  ReferenceSubscriber reference(server->subscribe());
  // 400 events a second of 1 KiB, for at most 30 s.
  PacedFeed feed(server->translator(), 400, 12'000, 1000);
  ASSERT_TRUE(wait_at_least(*server, "brinewick_history_events_written_total", 200));

  const std::int64_t filled_at = now_us();
  EXPECT_GT(disk.fill(), 0u);
  if (c.min_free > 0) {
    ASSERT_TRUE(server->wait_log(kPaused, 1)) << server->log();
    EXPECT_EQ(server->metric(kPauses), 1);
    EXPECT_EQ(server->metric(kPausedGauge), 1);
  } else {
    ASSERT_TRUE(server->wait_log("history write failed", 1, 20s)) << server->log();
  }
  std::this_thread::sleep_for(2s);  // full for a while
  EXPECT_TRUE(server->running());
  EXPECT_LT(disk.free_bytes(), 1u << 20);

  disk.unfill();
  const auto unfilled = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->wait_log(c.back, 1, 15s)) << server->log();
  const auto resume_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - unfilled).count();
  const std::int64_t resumed_at = now_us();
  EXPECT_LT(resume_ms, 10'000);
  if (c.min_free > 0) {
    EXPECT_EQ(server->metric(kPausedGauge), 0);
    EXPECT_EQ(server->metric(kPauses), 1);
  }
  RecordProperty("resume_ms", std::to_string(resume_ms));

  // Events after the resumption are replayed from the history.
  std::this_thread::sleep_for(1s);
  const std::int64_t first = first_replayed_time(*server, resumed_at);
  EXPECT_GE(first, resumed_at);
  EXPECT_LT(first, resumed_at + 1'000'000) << "not from the history";

  feed.stop();
  EXPECT_TRUE(reference.wait_for(static_cast<std::size_t>(feed.sent()), 10s))
      << reference.received() << " of " << feed.sent();
  EXPECT_FALSE(reference.ended());
  EXPECT_TRUE(server->running());
  rss.stop();
  const long growth_mib = (rss.max_kib() - rss_start) / 1024;
  std::cout << "[ figures ] " << c.name << ": resumed " << resume_ms << " ms after space returned; RSS "
            << rss_start / 1024 << " MiB at start, " << rss.max_kib() / 1024 << " MiB at most; " << feed.sent()
            << " live events, all received\n";
  if (!kSanitized) {
    EXPECT_LT(growth_mib, 128);
  }

  // The events the full disk cost are one recorded hole inside the time it
  // was full.
  server.reset();
  auto store = brinewick::history::HistoryStore::open(disk.path("history"), brinewick::history::StoreOptions{});
  ASSERT_TRUE(store) << store.error();
  auto holes = (*store)->holes();
  ASSERT_TRUE(holes);
  ASSERT_FALSE(holes->empty());
  std::uint64_t lost = 0;
  for (const auto& h : *holes) {
    lost += h.count;
    EXPECT_GE(h.to_time_us, filled_at);
    EXPECT_LE(h.from_time_us, resumed_at);
  }
  EXPECT_GT(lost, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDisk,
                         testing::Values(FullDiskCase{"Floor", 8 * kMiB, kResumed, 0},
                                         FullDiskCase{"NoFloor", 0, kReopened, 3 * kMiB}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Started again on the disk that is still full: the server starts, serves
// the live stream, keeps the history paused, and writes it again once the
// disk has room.
TEST(FullDiskRestart, StartsServesLiveAndResumesTheHistory) {
  SmallDisk disk;
  SKIP_WITHOUT_TMPFS(disk);
  const std::string settings = history_settings(disk, 8 * kMiB);
  {
    Server first(with_history(settings));
    ASSERT_TRUE(first.ready());
    PacedFeed feed(first.translator(), 500, 500, 200);
    ASSERT_TRUE(feed.wait(10s));
    ASSERT_TRUE(first.wait_metric("brinewick_history_events_written_total", 500));
  }
  EXPECT_GT(disk.fill(), 0u);

  Server server(with_history(settings));
  ASSERT_TRUE(server.ready()) << server.log() << server.err();
  ReferenceSubscriber reference(server.subscribe());
  PacedFeed feed(server.translator(), 400, 8'000, 200);
  ASSERT_TRUE(server.wait_log(kPaused, 1)) << server.log();
  EXPECT_EQ(server.log().find("history unavailable"), std::string::npos);
  ASSERT_TRUE(reference.wait_for(400, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(server.running());
  // What was stored before is still replayed.
  EXPECT_GT(first_replayed_time(server, 0), 0);

  disk.unfill();
  const auto unfilled = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.wait_log(kResumed, 1, 15s)) << server.log();
  const auto resume_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - unfilled).count();
  EXPECT_LT(resume_ms, 10'000);
  std::cout << "[ figures ] restart: resumed " << resume_ms << " ms after space returned\n";
  const std::int64_t resumed_at = now_us();
  std::this_thread::sleep_for(1s);
  const std::int64_t first = first_replayed_time(server, resumed_at);
  EXPECT_GE(first, resumed_at);
  EXPECT_LT(first, resumed_at + 1'000'000);

  feed.stop();
  EXPECT_TRUE(reference.wait_for(static_cast<std::size_t>(feed.sent()), 10s))
      << reference.received() << " of " << feed.sent();
  EXPECT_TRUE(server.running());
}

}  // namespace

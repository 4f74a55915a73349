// What the tests of the real server under hostile peers share: the server
// with a translator stand-in, events of a known form, raw socket reads, and a
// reference subscriber that measures what a well-behaved client still gets
// (every event, and how late) while others attack.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/test_support.h"

namespace testing_support::hostile {

inline constexpr int kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;
inline constexpr const char* kConnected = "brinewick_server_subscribers_connected";
inline constexpr const char* kDecodeErrors = "brinewick_server_ipc_deserialize_errors_total";
inline constexpr const char* kOpened = "brinewick_server_subscribers_total{outcome=\"opened\"}";
inline constexpr std::uint64_t kMiB = 1 << 20;

// Memory figures of a sanitized server say more about the sanitizer's
// quarantine and shadow memory than about the server; they are checked in the
// plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

inline std::string dropouts(const std::string& reason) {
  return "brinewick_server_subscriber_dropouts_total{reason=\"" + reason + "\"}";
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// A commit event written in the form the server sends it on, so the frame
// body and the subscriber's payload are the same text. `pad` fills the record.
inline std::string event(std::int64_t time_us, std::size_t pad = 0) {
  return "{\"did\":\"did:plc:hostile\",\"time_us\":" + std::to_string(time_us) +
         ",\"kind\":\"commit\",\"commit\":{\"rev\":\"r\",\"operation\":\"create\",\"collection\":"
         "\"app.bsky.feed.post\",\"rkey\":\"k\",\"record\":{\"pad\":\"" +
         std::string(pad, 'x') + "\"}}}";
}

// An event of exactly `size` bytes.
inline std::string event_of_size(std::int64_t time_us, std::size_t size) {
  const std::size_t bare = event(time_us).size();
  return event(time_us, size - bare);
}

// A Close frame's payload: status code and reason.
inline std::string close_payload(std::uint16_t code, const std::string& reason = "") {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xff);
  return p + reason;
}
inline const std::string kProtocolViolation = close_payload(1002, "Protocol violation");

// Resident memory of a process, in KiB (0 when it cannot be read).
inline long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Reads what arrives within the timeout, up to the peer's close.
inline std::string read_some(int fd, std::size_t at_least, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < at_least) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Reads until the text has arrived (or the peer closed, or the time is up).
inline std::string read_through(int fd, const std::string& text, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const std::string more = read_some(fd, 1, std::max(left, 0ms));
    if (more.empty()) break;
    out += more;
  }
  return out;
}

inline std::string upgrade_request(const std::string& target = "/subscribe") {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
         std::string(kWsKey) + "\r\n\r\n";
}

// The server with a translator stand-in listening before it starts.
using testing_support::ServerSettings;
using Server = testing_support::ServerProcess;

// Reads text frames until the marker's payload arrives; returns the payloads
// before it (nullopt when something else or nothing came).
inline std::optional<std::vector<std::string>> read_until(WsClient& c, const std::string& marker,
                                                   std::chrono::milliseconds timeout = 10s) {
  std::vector<std::string> got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto f = c.read_frame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (f.opcode != kText) return std::nullopt;
    if (f.payload == marker) return got;
    got.push_back(std::move(f.payload));
  }
  return std::nullopt;
}
// The wall clock in microseconds, as the events' time_us.
inline std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The time_us at the top level of an event's JSON text (the first key that
// is not inside a record here), or -1.
inline std::int64_t time_us_of(const std::string& json) {
  const auto at = json.find("\"time_us\":");
  if (at == std::string::npos) return -1;
  return std::strtoll(json.c_str() + at + 10, nullptr, 10);
}

// The translator stand-in sending events at a steady rate, each stamped with
// the wall clock as it goes, on a thread of its own, until stopped or the
// count is reached.
class PacedFeed {
 public:
  PacedFeed(FakeTranslator& translator, double events_per_second, std::int64_t count, std::size_t pad = 0)
      : thread_([this, &translator, events_per_second, count, pad] {
          const auto start = std::chrono::steady_clock::now();
          for (std::int64_t i = 0; i < count && !stop_; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(
                                                      static_cast<std::int64_t>(1e6 * static_cast<double>(i) /
                                                                                events_per_second)));
            if (!translator.send_frame(event(now_us(), pad))) break;
            sent_ = i + 1;
          }
          done_ = true;
        }) {}
  ~PacedFeed() { stop(); }

  // Waits for the feed to end by itself (bounded by the timeout).
  bool wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return done_;
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::int64_t sent() const { return sent_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<std::int64_t> sent_{0};
  std::thread thread_;
};

// A well-behaved subscriber reading on a thread of its own: counts the
// events it gets and how late each arrived (its receipt time minus its
// time_us).
class ReferenceSubscriber {
 public:
  explicit ReferenceSubscriber(std::unique_ptr<WsClient> client)
      : client_(std::move(client)), thread_([this] {
          while (!stop_) {
            auto f = client_->read_frame(50ms);
            if (f.opcode == -2) break;
            if (f.opcode != kText) continue;
            const std::int64_t t = time_us_of(f.payload);
            if (t < 0) continue;
            const std::int64_t late = now_us() - t;
            std::lock_guard lock(mu_);
            latencies_us_.push_back(late);
          }
          ended_ = true;
        }) {}
  ~ReferenceSubscriber() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits until n events arrived (bounded by the timeout).
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received() < n && !ended_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return received() >= n;
  }
  std::size_t received() const {
    std::lock_guard lock(mu_);
    return latencies_us_.size();
  }
  bool ended() const { return ended_; }
  // The latency at quantile q (0..1), in milliseconds; 0 with no events.
  double latency_ms(double q) const {
    std::vector<std::int64_t> v;
    {
      std::lock_guard lock(mu_);
      v = latencies_us_;
    }
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
    return static_cast<double>(v[i]) / 1000.0;
  }

 private:
  std::unique_ptr<WsClient> client_;
  mutable std::mutex mu_;
  std::vector<std::int64_t> latencies_us_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace testing_support::hostile

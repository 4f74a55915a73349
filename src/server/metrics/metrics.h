// The process-wide metrics: ten fixed metrics, registered on first touch,
// updated with atomic operations from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace brinewick::metrics {

class Counter {
 public:
  void inc(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

class Gauge {
 public:
  void inc() { v_.fetch_add(1, std::memory_order_relaxed); }
  void dec() { v_.fetch_sub(1, std::memory_order_relaxed); }
  void set(std::int64_t v) { v_.store(v, std::memory_order_relaxed); }
  std::int64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

// A counter family with one label. Series are created on first use and never
// removed; the returned reference stays valid for the life of the process.
class CounterFamily {
 public:
  virtual ~CounterFamily() = default;
  virtual Counter& with(std::string_view label_value) = 0;
};

// Accessors: the first call registers the metric.
Gauge& subscribers_connected();
CounterFamily& subscribers_total();          // label `outcome`
CounterFamily& subscriber_dropouts_total();  // label `reason`
CounterFamily& events_sent_total();          // label `compressed`
CounterFamily& bytes_sent_total();           // label `compressed`
CounterFamily& relay_events_total();         // label `collection`
CounterFamily& relay_bytes_total();          // label `collection`
Counter& subscriber_events_lagged_total();
Counter& ipc_deserialize_errors_total();
Gauge& translator_connected();

// Creates the relay series that appear on the page before any traffic.
void create_relay_series();

// The whole registry in the Prometheus text format, version 0.0.4.
std::string render_page();

}  // namespace brinewick::metrics

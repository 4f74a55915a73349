// The process-wide metrics: ten fixed metrics and one for dropped HTTP
// connections, registered on first touch, updated with atomic operations from
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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
  // The series of this label value if it exists; never creates one.
  virtual Counter* find(std::string_view label_value) = 0;
};

// A set of metrics that renders as one Prometheus text page (format 0.0.4).
// The process-wide registry is global(); tests make their own to check the
// page form without the shared state of the process.
//
// Registering and rendering exclude each other; updating a metric never waits
// for either. Every returned reference stays valid for the registry's life.
// Registering a name twice is a programming error and throws std::logic_error.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Gauge& add_gauge(std::string name, std::string help);
  Counter& add_counter(std::string name, std::string help);
  CounterFamily& add_counter_family(std::string name, std::string help, std::string label_name);

  // Families in ascending byte order of name, series in ascending byte order
  // of label value; families with no series are left out.
  std::string render() const;

  // The process-wide registry; never destroyed.
  static Registry& global();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What a metric registers as: its name, its HELP text and, for a family,
// the name of its label. M is its kind: Gauge, Counter or CounterFamily.
template <class M>
struct Described {
  std::string_view name;
  std::string_view help;
  std::string_view label = {};
};

// Adds the described metric to the process-wide registry.
Gauge& add(const Described<Gauge>& d);
Counter& add(const Described<Counter>& d);
CounterFamily& add(const Described<CounterFamily>& d);

// A group of metrics that joins the process-wide page together, on the first
// call for that Group: Group is a struct of references, one for each of the
// described metrics, in order. Later calls return the same group and register
// nothing; each Group has its one call site, in the accessor of the group.
template <class Group, class... M>
const Group& first_touch(const Described<M>&... metrics) {
  static const Group group{add(metrics)...};
  return group;
}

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
// Beyond the fixed ten: connections dropped in their HTTP phase. Label
// `reason`: too_many_connections, header_bytes, header_timeout, write_timeout.
// Registered only when a connection is first dropped.
CounterFamily& http_connections_dropped_total();
// Subscribers closed for crossing one of their limits. Label `reason`:
// write_timeout, hello_timeout, frame_rate, data_rate, options_rate,
// options_budget. Registered only when a subscriber is first closed so.
CounterFamily& subscribers_limited_total();

// The relay series an event counts under.
struct RelayCounters {
  Counter* events = nullptr;
  Counter* bytes = nullptr;
};

// The label that collections beyond the limit of CollectionSeries count under.
inline constexpr std::string_view kOtherCollections = "<other>";

// The `collection` label of the relay series, kept to a bounded number of
// series: anyone can create records of any collection, and every series
// stays on the page for the life of the process. The labels created before
// any traffic, and the one of commits without a body, always have their own
// series; the first `limit` other distinct labels get theirs as they come;
// later ones all count under kOtherCollections (a series that appears on
// first touch). Series already given are kept when the limit changes.
//
// Thread safety: counters() from any thread; lookups of labels that have a
// series, and of any label once the limit is reached, take no lock.
class CollectionSeries {
 public:
  CollectionSeries(CounterFamily& events, CounterFamily& bytes, std::uint64_t limit);
  CollectionSeries(const CollectionSeries&) = delete;
  CollectionSeries& operator=(const CollectionSeries&) = delete;

  // To be set before traffic: at start-up, from server.metrics.max_collection_series.
  void set_limit(std::uint64_t limit);
  // Creates the series that appear on the page before any traffic.
  void create_initial();
  RelayCounters counters(std::string_view label);

 private:
  RelayCounters own(std::string_view label) { return {&events_.with(label), &bytes_.with(label)}; }

  CounterFamily& events_;
  CounterFamily& bytes_;
  std::atomic<std::uint64_t> limit_;
  std::atomic<bool> full_{false};
  std::mutex mu_;
  std::uint64_t given_ = 0;  // labels given a series under the limit; guarded by mu_
};

// The process-wide one, over relay_events_total() and relay_bytes_total(),
// with the default limit of 1000.
CollectionSeries& relay_series();

// Creates the relay series that appear on the page before any traffic.
void create_relay_series();

// The whole process-wide registry in the Prometheus text format, version 0.0.4.
std::string render_page();

}  // namespace brinewick::metrics

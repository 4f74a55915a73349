#include "server/metrics/metrics.h"

#include <array>
#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace brinewick::metrics {

namespace {

// Appends text escaped as the text format asks: backslash and line feed in
// a HELP text, and in a label value the double quote too.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void append_help(std::string& out, std::string_view text) { append_escaped(out, text, false); }
void append_label_value(std::string& out, std::string_view text) { append_escaped(out, text, true); }

template <class Int>
void append_int(std::string& out, Int v) {
  // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars cannot run out
  // of room and its error code is not checked. It writes no terminator; res.ptr marks the end.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// One registered metric family, able to append its block of the page.
class Metric {
 public:
  Metric(std::string name, std::string help, const char* type)
      : name_(std::move(name)), help_(std::move(help)), type_(type) {}
  // The registry destroys metrics through pointers to this base. Copying is off because callers
  // hold references into the object.
  virtual ~Metric() = default;
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  const std::string& name() const { return name_; }

  // Appends the HELP and TYPE lines and one line per series; appends nothing
  // when the family has no series.
  virtual void render(std::string& out) const = 0;

 protected:
  void append_header(std::string& out) const {
    out += "# HELP ";
    out += name_;
    out += ' ';
    append_help(out, help_);
    out += "\n# TYPE ";
    out += name_;
    out += ' ';
    out += type_;
    out += '\n';
  }

  std::string name_;
  std::string help_;
  // Not owned: it must point to text that outlives the metric, as the string literals passed by
  // the subclasses do.
  const char* type_;
};

// A gauge or a counter: one series without labels.
template <class Value>
class ValueMetric final : public Metric {
 public:
  ValueMetric(std::string name, std::string help, const char* type)
      : Metric(std::move(name), std::move(help), type) {}
  Value value;

  void render(std::string& out) const override {
    append_header(out);
    out += name_;
    out += ' ';
    append_int(out, value.get());
    out += '\n';
  }
};

// A counter family with one label.
//
// Series live on the heap and are never removed, so a reference handed out
// stays valid. Lookups of existing series take no lock: they probe an
// insert-only open-addressing index of atomic pointers. A miss falls back to
// the family mutex, which serialises creation. When the index gets half full
// a bigger one is built and published; the old ones are kept (a reader may
// still be probing them), which costs at most as much again as the live one.
class FamilyMetric final : public Metric, public CounterFamily {
 public:
  FamilyMetric(std::string name, std::string help, std::string label_name)
      : Metric(std::move(name), std::move(help), "counter"), label_name_(std::move(label_name)) {
    // The first index is published before any lookup can run, so index_ is never null for with().
    indexes_.push_back(std::make_unique<Index>(kInitialCapacity));
    index_.store(indexes_.back().get(), std::memory_order_release);
  }

  Counter& with(std::string_view label_value) override {
    const std::size_t hash = std::hash<std::string_view>{}(label_value);
    // A miss is not final: the series may have been added since, or this may be an outdated index.
    // create() therefore looks again under the mutex.
    if (Series* s = index_.load(std::memory_order_acquire)->find(hash, label_value))
      return s->counter;
    return create(hash, label_value);
  }

  Counter* find(std::string_view label_value) override {
    const std::size_t hash = std::hash<std::string_view>{}(label_value);
    Series* s = index_.load(std::memory_order_acquire)->find(hash, label_value);
    return s ? &s->counter : nullptr;
  }

  void render(std::string& out) const override {
    // Keeps create() from changing the map during the walk. Increments need no lock and may
    // continue meanwhile.
    std::lock_guard lock(mu_);
    if (series_.empty()) return;
    append_header(out);
    for (const auto& [label, series] : series_) {
      out += name_;
      out += '{';
      out += label_name_;
      out += "=\"";
      append_label_value(out, label);
      out += "\"} ";
      append_int(out, series->counter.get());
      out += '\n';
    }
  }

 private:
  static constexpr std::size_t kInitialCapacity = 16;  // a power of two

  // The label must never change, because the map's key is a view of it. The stored hash spares
  // rehashing when a bigger index is filled.
  struct Series {
    Series(std::string_view l, std::size_t h) : label(l), hash(h) {}
    const std::string label;
    const std::size_t hash;
    Counter counter;
  };

  struct Index {
    // make_unique value-initialises the array, so the slots start out null, which find() takes as
    // the end of a probe.
    explicit Index(std::size_t capacity)
        : mask(capacity - 1), slots(std::make_unique<std::atomic<Series*>[]>(capacity)) {}

    std::size_t capacity() const { return mask + 1; }

    // Linear probing from the low bits of the hash: with 16 slots, hash 35 starts at slot 3, then
    // tries 4, and slot 15 wraps to 0. An empty slot proves absence only because entries are never
    // removed.
    Series* find(std::size_t hash, std::string_view label) const {
      std::size_t i = hash & mask;
      for (std::size_t probes = 0; probes <= mask; ++probes, i = (i + 1) & mask) {
        // Pairs with the release store in insert(), so the label and hash are visible once the
        // pointer is.
        Series* s = slots[i].load(std::memory_order_acquire);
        if (s == nullptr) return nullptr;
        if (s->hash == hash && s->label == label) return s;
      }
      return nullptr;
    }

    // Called with the family mutex held and the index at most half full, so a
    // free slot exists.
    void insert(Series* s) {
      // Does not look for duplicates; create() has already ruled them out through the map.
      std::size_t i = s->hash & mask;
      while (slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & mask;
      slots[i].store(s, std::memory_order_release);
    }

    const std::size_t mask;
    const std::unique_ptr<std::atomic<Series*>[]> slots;
  };

  Counter& create(std::size_t hash, std::string_view label_value) {
    std::lock_guard lock(mu_);
    // Another thread may have created the series between the failed lookup and this lock. Without
    // this check the label could get a second counter.
    if (auto it = series_.find(label_value); it != series_.end()) return it->second->counter;

    auto owned = std::make_unique<Series>(label_value, hash);
    Series* s = owned.get();
    // The key views the series' own copy, as the caller's text may be gone after the call. The
    // series stays at its heap address when ownership moves into the map.
    series_.emplace(std::string_view(s->label), std::move(owned));

    Index* current = indexes_.back().get();
    // The size already counts the new series. With 16 slots the eighth still fits (8 * 2 = 16),
    // while the ninth (18) brings in an index of 32.
    if (series_.size() * 2 <= current->capacity()) {
      current->insert(s);
    } else {
      auto bigger = std::make_unique<Index>(current->capacity() * 2);
      // The map already holds the new series, so this loop adds it too. The index is filled before
      // it is published; otherwise readers would miss existing series.
      for (const auto& entry : series_) bigger->insert(entry.second.get());
      index_.store(bigger.get(), std::memory_order_release);
      indexes_.push_back(std::move(bigger));
    }
    return s->counter;
  }

  const std::string label_name_;
  // Points at the last element of indexes_, which owns it.
  std::atomic<Index*> index_{nullptr};
  mutable std::mutex mu_;
  // Keyed by a view of the series' own label; ordered by label bytes.
  std::map<std::string_view, std::unique_ptr<Series>> series_;  // guarded by mu_
  std::vector<std::unique_ptr<Index>> indexes_;                 // guarded by mu_
};

// Keep the array size equal to the number of entries: a larger size would add empty views, and
// create_relay_series would make a series with an empty label.
constexpr std::array<std::string_view, 16> kRelayLabels = {
    "app.bsky.feed.post",      "app.bsky.feed.like",       "app.bsky.feed.repost",
    "app.bsky.feed.generator", "app.bsky.feed.threadgate", "app.bsky.feed.postgate",
    "app.bsky.graph.follow",   "app.bsky.graph.block",     "app.bsky.graph.list",
    "app.bsky.graph.listitem", "app.bsky.graph.listblock", "app.bsky.graph.starterpack",
    "app.bsky.actor.profile",  "app.bsky.labeler.service", "<kind:identity>",
    "<kind:account>",
};

// Labels that always have a series of their own: those created in advance,
// and the one of commits without a body (created on first touch).
bool reserved_label(std::string_view label) {
  if (label == "<kind:commit_no_body>") return true;
  for (std::string_view l : kRelayLabels) {
    if (l == label) return true;
  }
  return false;
}

}  // namespace

struct Registry::Impl {
  mutable std::mutex mu;
  std::map<std::string, std::unique_ptr<Metric>, std::less<>> by_name;  // guarded by mu

  template <class M>
  M& add(std::unique_ptr<M> metric) {
    M& ref = *metric;
    std::lock_guard lock(mu);
    // Claims the name with a null pointer first, so a duplicate leaves the registered metric
    // untouched. The lock is held until the pointer is filled in, so render() never meets a null.
    const auto [it, inserted] = by_name.try_emplace(metric->name());
    if (!inserted) throw std::logic_error("metric registered twice: " + metric->name());
    it->second = std::move(metric);
    return ref;
  }
};

Registry::Registry() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
Registry::~Registry() = default;

Gauge& Registry::add_gauge(std::string name, std::string help) {
  return impl_->add(std::make_unique<ValueMetric<Gauge>>(std::move(name), std::move(help), "gauge")).value;
}

Counter& Registry::add_counter(std::string name, std::string help) {
  return impl_->add(std::make_unique<ValueMetric<Counter>>(std::move(name), std::move(help), "counter")).value;
}

CounterFamily& Registry::add_counter_family(std::string name, std::string help,
                                            std::string label_name) {
  return impl_->add(
      std::make_unique<FamilyMetric>(std::move(name), std::move(help), std::move(label_name)));
}

std::string Registry::render() const {
  std::string out;
  std::lock_guard lock(impl_->mu);
  for (const auto& entry : impl_->by_name) entry.second->render(out);
  return out;
}

Registry& Registry::global() {
  // Never destroyed: tasks may still update metrics while the process exits.
  static Registry* const registry = new Registry();
  return *registry;
}

Gauge& add(const Described<Gauge>& d) {
  return Registry::global().add_gauge(std::string(d.name), std::string(d.help));
}

Counter& add(const Described<Counter>& d) {
  return Registry::global().add_counter(std::string(d.name), std::string(d.help));
}

CounterFamily& add(const Described<CounterFamily>& d) {
  return Registry::global().add_counter_family(std::string(d.name), std::string(d.help), std::string(d.label));
}

namespace {

// The process-wide metric D describes, registered by the first call. Each
// descriptor has an instance of its own, and so a reference of its own kept.
template <const auto& D>
auto& registered() {
  static auto& m = add(D);
  return m;
}

}  // namespace

// Each metric: its descriptor, then its accessor. The accessors stay one a
// metric, alike in shape, because their names are what the rest of the
// server calls; each line does no more than name its descriptor.
constexpr Described<Gauge> kSubscribersConnected{"brinewick_server_subscribers_connected",
                                                 "Currently-connected WS subscribers"};
Gauge& subscribers_connected() { return registered<kSubscribersConnected>(); }

constexpr Described<CounterFamily> kSubscribersTotal{"brinewick_server_subscribers_total",
                                                     "Lifetime count of subscriber connections", "outcome"};
CounterFamily& subscribers_total() { return registered<kSubscribersTotal>(); }

constexpr Described<CounterFamily> kSubscriberDropoutsTotal{"brinewick_server_subscriber_dropouts_total",
                                                            "Subscribers disconnected by reason", "reason"};
CounterFamily& subscriber_dropouts_total() { return registered<kSubscriberDropoutsTotal>(); }

constexpr Described<CounterFamily> kEventsSentTotal{"brinewick_server_events_sent_total",
                                                    "Events sent to subscribers", "compressed"};
CounterFamily& events_sent_total() { return registered<kEventsSentTotal>(); }

constexpr Described<CounterFamily> kBytesSentTotal{"brinewick_server_bytes_sent_total",
                                                   "Bytes written to subscribers (post-compression)", "compressed"};
CounterFamily& bytes_sent_total() { return registered<kBytesSentTotal>(); }

constexpr Described<CounterFamily> kRelayEventsTotal{
    "brinewick_relay_events_total",
    "Events delivered to subscribers, post-filter, labelled by collection NSID (or "
    "<kind:identity>/<kind:account> for non-commit frames)",
    "collection"};
CounterFamily& relay_events_total() { return registered<kRelayEventsTotal>(); }

constexpr Described<CounterFamily> kRelayBytesTotal{
    "brinewick_relay_bytes_total",
    "Bytes delivered to subscribers (on-wire size, post-compression when enabled), labelled by "
    "collection NSID",
    "collection"};
CounterFamily& relay_bytes_total() { return registered<kRelayBytesTotal>(); }

constexpr Described<Counter> kSubscriberEventsLaggedTotal{
    "brinewick_server_subscriber_events_lagged_total",
    "Events a subscriber missed because the broadcast buffer lapped them (slow consumer). The "
    "connection stays open; this counts the gap size."};
Counter& subscriber_events_lagged_total() { return registered<kSubscriberEventsLaggedTotal>(); }

constexpr Described<Counter> kIpcDeserializeErrorsTotal{
    "brinewick_server_ipc_deserialize_errors_total",
    "IPC frames received from the translator that failed JSON deserialisation"};
Counter& ipc_deserialize_errors_total() { return registered<kIpcDeserializeErrorsTotal>(); }

constexpr Described<Gauge> kTranslatorConnected{"brinewick_server_translator_connected",
                                                "1 if the translator UDS is attached, else 0"};
Gauge& translator_connected() { return registered<kTranslatorConnected>(); }

constexpr Described<CounterFamily> kHttpConnectionsDroppedTotal{
    "brinewick_server_http_connections_dropped_total",
    "Connections closed before they completed a request or took its answer, by reason", "reason"};
CounterFamily& http_connections_dropped_total() { return registered<kHttpConnectionsDroppedTotal>(); }

constexpr Described<CounterFamily> kSubscribersLimitedTotal{
    "brinewick_server_subscribers_limited_total", "Subscribers closed for crossing a limit, by reason", "reason"};
CounterFamily& subscribers_limited_total() { return registered<kSubscribersLimitedTotal>(); }

CollectionSeries::CollectionSeries(CounterFamily& events, CounterFamily& bytes, std::uint64_t limit)
    : events_(events), bytes_(bytes), limit_(limit) {}

void CollectionSeries::set_limit(std::uint64_t limit) {
  std::lock_guard lock(mu_);
  limit_.store(limit, std::memory_order_relaxed);
  full_.store(given_ >= limit, std::memory_order_release);
}

void CollectionSeries::create_initial() {
  for (std::string_view label : kRelayLabels) own(label);
}

RelayCounters CollectionSeries::counters(std::string_view label) {
  if (Counter* e = events_.find(label)) return {e, &bytes_.with(label)};
  if (reserved_label(label)) return own(label);
  if (!full_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu_);
    if (Counter* e = events_.find(label)) return {e, &bytes_.with(label)};
    if (given_ < limit_.load(std::memory_order_relaxed)) {
      ++given_;
      return own(label);
    }
    full_.store(true, std::memory_order_release);
  }
  return own(kOtherCollections);
}

CollectionSeries& relay_series() {
  static CollectionSeries* const series = new CollectionSeries(relay_events_total(), relay_bytes_total(), 1000);
  return *series;
}

void create_relay_series() { relay_series().create_initial(); }

// A metric whose accessor has not yet been called is not registered and so is absent from the
// page.
std::string render_page() { return Registry::global().render(); }

}  // namespace brinewick::metrics

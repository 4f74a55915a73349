// An event as it travels on the broadcast channel: decoded once by the
// translator client or the Redis stream source, then shared read-only by
// every subscriber. Each wire form is produced at most once, by the first
// subscriber that needs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <string_view>

#include "core/redis/stream_id.h"
#include "event/event.h"
#include "metrics/metrics.h"

namespace brinewick {

// A value computed on first use and shared by all readers: the first caller
// of get() runs the producer, concurrent callers wait for it, later callers
// only read. std::call_once is not used: its first call costs a futex system
// call, and every event here has several of these.
template <class T>
class Lazy {
 public:
  template <class Producer>
  const T& get(Producer&& produce) const {
    if (state_.load(std::memory_order_acquire) == kReady) return value_;
    std::uint8_t expected = kEmpty;
    if (state_.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) {
      try {
        produce(value_);
      } catch (...) {
        state_.store(kEmpty, std::memory_order_release);
        throw;
      }
      state_.store(kReady, std::memory_order_release);
      return value_;
    }
    // Another thread is producing it; that takes microseconds.
    while (state_.load(std::memory_order_acquire) != kReady) {
      if (state_.load(std::memory_order_acquire) == kEmpty) return get(std::forward<Producer>(produce));
      std::this_thread::yield();
    }
    return value_;
  }

 private:
  static constexpr std::uint8_t kEmpty = 0, kBusy = 1, kReady = 2;
  mutable std::atomic<std::uint8_t> state_{kEmpty};
  mutable T value_{};
};

class PublishedEvent {
 public:
  explicit PublishedEvent(Event e)
      : event_(std::move(e)), label_(collection_label(event_)), footprint_(estimate_footprint(event_)) {}
  // An event read from the shared Redis stream, with its entry's ID.
  PublishedEvent(Event e, redis::StreamId id)
      : event_(std::move(e)), label_(collection_label(event_)), footprint_(estimate_footprint(event_)),
        stream_id_(id) {}
  PublishedEvent(const PublishedEvent&) = delete;
  PublishedEvent& operator=(const PublishedEvent&) = delete;

  const Event& event() const { return event_; }
  // The stream entry's ID (time_us and the count among events of equal
  // time_us) when the event came from the Redis stream: the history's key
  // for it, the same on every server reading that stream.
  const std::optional<redis::StreamId>& stream_id() const { return stream_id_; }
  // The `collection` label of the delivery metrics.
  std::string_view label() const { return label_; }

  // What the event takes in memory once its wire forms are made, estimated
  // when it is made: the bound on the ring's bytes counts this.
  std::uint64_t footprint() const { return footprint_; }

  // A wire form: the whole message as it goes on the socket, or the reason it
  // could not be made. The message is bytes[start..]; its payload begins at
  // bytes[payload]. The bytes before `start` are unused room the header was
  // placed into once the payload's length was known.
  struct Encoded {
    std::string bytes;
    std::uint32_t start = 0;
    std::uint32_t payload = 0;
    std::string error;

    std::string_view message() const { return std::string_view(bytes).substr(start); }
    std::string_view payload_bytes() const { return std::string_view(bytes).substr(payload); }
  };
  const Lazy<Encoded>& json() const { return json_; }
  const Lazy<Encoded>& zstd() const { return zstd_; }

  // The relay series of this event's label, looked up once per event rather
  // than once per subscriber, on the first delivery (a series comes into
  // being with its first delivered event).
  struct Counters {
    metrics::Counter* events = nullptr;
    metrics::Counter* bytes = nullptr;
  };
  const Lazy<Counters>& counters() const { return counters_; }

 private:
  // The decoded fields, the text form (about as long as they are, with the
  // field names) and the zstd form (at worst about as long as the text form,
  // for a record that does not compress), beside a fixed part for the
  // objects themselves and their allocations. Estimated up front rather than
  // measured as the forms are made: a form may be made on any loop at any
  // time, while the ring's account is kept under its send lock.
  static std::uint64_t estimate_footprint(const Event& e) {
    constexpr std::uint64_t kFixed = 512;     // this object, its control block, the forms' headers
    constexpr std::uint64_t kFieldText = 160;  // field names, punctuation and numbers of the text form
    std::uint64_t fields = e.did.size();
    if (e.commit) {
      const Commit& c = *e.commit;
      fields += c.rev.size() + c.collection.size() + c.rkey.size() + (c.cid ? c.cid->size() : 0) +
                (c.record ? c.record->text().size() : 0);
    }
    if (const auto& a = e.account) fields += a->did.size() + a->time.size() + (a->status ? a->status->size() : 0);
    if (const auto& i = e.identity) fields += i->did.size() + i->time.size() + (i->handle ? i->handle->size() : 0);
    const std::uint64_t text = fields + kFieldText;
    return kFixed + fields + 2 * text;
  }

  const Event event_;
  const std::string_view label_;  // into event_, or a static text
  const std::uint64_t footprint_;
  const std::optional<redis::StreamId> stream_id_;
  Lazy<Encoded> json_;
  Lazy<Encoded> zstd_;
  Lazy<Counters> counters_;
};

using EventPtr = std::shared_ptr<const PublishedEvent>;

}  // namespace brinewick

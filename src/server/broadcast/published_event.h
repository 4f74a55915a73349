// An event as it travels on the broadcast channel: decoded once by the
// translator client, then shared read-only by every subscriber. Each wire form
// is produced at most once, by the first subscriber that needs it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "event/event.h"

namespace brinewick {

// A value computed on first use and shared by all readers: the first caller
// of get() runs the producer, concurrent callers wait for it, later callers
// only read.
template <class T>
class Lazy {
 public:
  template <class Producer>
  const T& get(Producer&& produce) const {
    std::call_once(once_, [&] { produce(value_); });
    return value_;
  }

 private:
  mutable std::once_flag once_;
  mutable T value_{};
};

class PublishedEvent {
 public:
  explicit PublishedEvent(Event e) : event_(std::move(e)), label_(collection_label(event_)) {}
  PublishedEvent(const PublishedEvent&) = delete;
  PublishedEvent& operator=(const PublishedEvent&) = delete;

  const Event& event() const { return event_; }
  // The `collection` label of the delivery metrics.
  std::string_view label() const { return label_; }

  // A wire form: the payload bytes, or the reason they could not be made.
  struct Encoded {
    std::string bytes;
    std::string error;
  };
  const Lazy<Encoded>& json() const { return json_; }
  const Lazy<Encoded>& zstd() const { return zstd_; }

  // Opaque per-event cache slot for the delivery code (it keeps the metric
  // series of this event's label there, so that the label is looked up once
  // per event rather than once per subscriber).
  struct Counters {
    void* events = nullptr;
    void* bytes = nullptr;
  };
  const Lazy<Counters>& counters() const { return counters_; }

 private:
  const Event event_;
  const std::string_view label_;  // into event_, or a static text
  Lazy<Encoded> json_;
  Lazy<Encoded> zstd_;
  Lazy<Counters> counters_;
};

using EventPtr = std::shared_ptr<const PublishedEvent>;

}  // namespace brinewick

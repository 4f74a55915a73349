// A loop's delivery counts, summed per walk before the shared metrics take
// them.
//
// Thread safety: one loop's, as its mirror.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <boost/asio/any_io_executor.hpp>

#include "server/metrics/metrics.h"
#include "server/ws_server/stream/event_mirror.h"

namespace brinewick::ws {

// Delivery counts of one loop, summed until the next flush, so that the
// shared counters take one atomic add per series and walk rather than one per
// connection and message. A message of an event the mirror still holds costs
// one increment in its slot; the flush adds the slots up per event.
class DeliveryTally {
 public:
  explicit DeliveryTally(EventMirror& mirror) : mirror_(mirror) {}

  // One message of event `seq` handed to the kernel whole.
  void add(std::uint64_t seq, const PublishedEvent& event, bool compressed, std::uint32_t payload_bytes) {
    EventMirror::Entry* s = mirror_.entry(seq);
    // The flush multiplies a slot's count by its form's payload; a message
    // whose slot has gone (a later event took it) is added alone.
    if (s != nullptr && s->forms[compressed].payload == payload_bytes) {
      ++s->forms[compressed].sent;
      if (seq < low_) low_ = seq;
      return;
    }
    add_to_series(metrics::relay_series().counters(event.label()), compressed, 1, payload_bytes);
  }
  // Adds everything summed so far to the metrics.
  void flush();

 private:
  void add_to_series(const metrics::RelayCounters& c, bool compressed, std::uint64_t n, std::uint64_t bytes);
  void flush_series();

  EventMirror& mirror_;
  std::uint64_t low_ = UINT64_MAX;  // the oldest slot with a count, if any

  struct Series {
    metrics::Counter* events = nullptr;
    metrics::Counter* bytes = nullptr;
    std::uint64_t n = 0;
    std::uint64_t size = 0;
  };
  // Open addressing on the series pointer; a batch meets a few dozen
  // collections at most, and a full table is flushed early.
  static constexpr std::size_t kSlots = 128;
  std::array<Series, kSlots> series_{};
  std::array<std::uint16_t, kSlots> used_{};
  std::size_t used_count_ = 0;
  std::array<std::uint64_t, 2> sent_{};
  std::array<std::uint64_t, 2> sent_bytes_{};
  std::array<metrics::Counter*, 2> sent_counter_{};
  std::array<metrics::Counter*, 2> sent_bytes_counter_{};
};

}  // namespace brinewick::ws

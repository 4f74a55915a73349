/*
 * Moves a loop's delivery counts into the shared metrics in two stages. A flush gathers the counts
 * left in the mirror's slots into a small hash table keyed by series pointer, then adds the
 * table's sums and the totals per wire form to the shared counters. It must run before the mirror
 * reuses or releases a counted slot, which wipes the count.
 */
#include "server/ws_server/stream/delivery_tally.h"

namespace brinewick::ws {

namespace {

// The top 7 bits of the 64-bit product give 0 to 127, enough for 128 slots; the mask needs `slots`
// to be a power of two.
std::size_t slot_of(const metrics::Counter* c, std::size_t slots) {
  auto h = reinterpret_cast<std::uintptr_t>(c) >> 4;
  h *= 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h >> 57) & (slots - 1);
}

}  // namespace

void DeliveryTally::add_to_series(const metrics::RelayCounters& c, bool compressed, std::uint64_t n,
                                  std::uint64_t bytes) {
  // Emptied at 96 of 128 entries, so the probe below always finds a free slot and ends.
  if (used_count_ * 4 >= kSlots * 3) flush_series();
  std::size_t i = slot_of(c.events, kSlots);
  while (series_[i].events != nullptr && series_[i].events != c.events) i = (i + 1) & (kSlots - 1);
  Series& s = series_[i];
  if (s.events == nullptr) {
    s.events = c.events;
    s.bytes = c.bytes;
    used_[used_count_++] = static_cast<std::uint16_t>(i);
  }
  s.n += n;
  s.size += bytes;
  sent_[compressed] += n;
  sent_bytes_[compressed] += bytes;
}

void DeliveryTally::flush() {
  if (low_ != UINT64_MAX) {
    const std::uint64_t tail = mirror_.tail();
    for (std::uint64_t seq = mirror_.first_held_from(low_); seq < tail; ++seq) {
      EventMirror::Entry* s = mirror_.entry(seq);
      if (s == nullptr) continue;
      for (bool compressed : {false, true}) {
        EventMirror::Form& f = s->forms[compressed];
        if (f.sent == 0) continue;
        // A collection's series comes into being with its first delivery
        // (or the overflow series does, past the limit on series).
        metrics::RelayCounters& c = mirror_.owned(*s).counters;
        if (c.events == nullptr) c = metrics::relay_series().counters(s->event->label());
        // Three messages of 200 payload bytes add 3 and 600; zeroing `sent` keeps the next flush
        // from adding them again.
        add_to_series(c, compressed, f.sent, std::uint64_t{f.sent} * f.payload);
        f.sent = 0;
      }
    }
    low_ = UINT64_MAX;
  }
  flush_series();
}

void DeliveryTally::flush_series() {
  for (std::size_t k = 0; k < used_count_; ++k) {
    Series& s = series_[used_[k]];
    s.events->inc(s.n);
    s.bytes->inc(s.size);
    // A null `events` marks the slot free for later probes.
    s = Series{};
  }
  used_count_ = 0;
  for (int compressed = 0; compressed < 2; ++compressed) {
    if (sent_[compressed] == 0) continue;
    if (!sent_counter_[compressed]) {
      const char* label = compressed ? "true" : "false";
      sent_counter_[compressed] = &metrics::events_sent_total().with(label);
      sent_bytes_counter_[compressed] = &metrics::bytes_sent_total().with(label);
    }
    sent_counter_[compressed]->inc(sent_[compressed]);
    sent_bytes_counter_[compressed]->inc(sent_bytes_[compressed]);
    sent_[compressed] = 0;
    sent_bytes_[compressed] = 0;
  }
}

}  // namespace brinewick::ws

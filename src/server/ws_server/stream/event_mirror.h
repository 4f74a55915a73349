// One loop's mirror of the broadcast ring: the events by sequence number,
// with what the loop keeps beside each (its wire forms' messages, its
// delivery counts).
//
// Thread safety: a mirror belongs to one loop; only that loop touches it.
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

#include "server/event/published_event.h"
#include "server/metrics/metrics.h"

namespace brinewick::ws {

// The events of the ring as one loop has taken them, by sequence number
// (events are numbered from 0 in the order they were sent). One reference per
// event per loop keeps an event alive while any connection of the loop may
// still read it.
//
// The mirror holds no more than the ring: events the ring has let go (lapped,
// or dropped for its byte bound) are let go here too once the loop drains
// the ring, with the wire forms made for them.
//
// A slot also keeps what every connection of the loop would otherwise fetch
// from the shared event again: each wire form's message, and how many
// messages of that form the loop's connections handed to the kernel since the
// delivery tally last added them up. The walk then reads one array in order
// instead of one event object per message. The text message comes with the
// event, and so does the compressed one while compressed connections are
// about; for an event made without it, the loop's first connection that wants
// it makes it here, for the loop alone. No two threads ever make one form or
// hand one to each other.
class EventMirror {
 public:
  // One wire form of the slot's event (0: text, 1: zstd).
  struct Form {
    std::string_view message;  // zstd: empty until a connection of the loop wanted it
    std::uint32_t payload = 0;  // its payload bytes
    std::uint32_t sent = 0;     // messages not yet in the tally's sums
  };
  struct Entry {
    std::uint64_t seq = UINT64_MAX;
    EventPtr event;
    std::array<Form, 2> forms{};
  };
  // What a slot's event has on this loop beside it, kept apart so that the
  // slots the walk reads for every message stay small.
  struct Owned {
    // The bytes forms[1] views when the loop made them (the event came
    // without them).
    std::shared_ptr<const WireForm> zstd;
    // The delivery series of the event's label, looked up when the tally
    // first adds up its messages.
    metrics::RelayCounters counters;
  };

  explicit EventMirror(std::size_t capacity) : mask_(capacity - 1), slots_(capacity), owned_(capacity) {}

  std::size_t capacity() const { return mask_ + 1; }
  // One past the newest event held.
  std::uint64_t tail() const { return tail_; }

  // The slot of the event with this sequence number, or null when it is no
  // longer held (overwritten by a later one) or never was (the loop itself
  // fell behind the ring and skipped it).
  Entry* entry(std::uint64_t seq) {
    Entry& s = slots_[seq & mask_];
    return s.seq == seq ? &s : nullptr;
  }
  const PublishedEvent* at(std::uint64_t seq) const {
    const Entry& s = slots_[seq & mask_];
    return s.seq == seq ? s.event.get() : nullptr;
  }
  // REQUIRES: the slot holds its event.
  Owned& owned(const Entry& s) { return owned_[s.seq & mask_]; }

  // Adds to `keep` what keeps event `seq` and the bytes of its message in
  // that form alive once the slot lets them go: the event, and the form
  // when the loop made it. REQUIRES: the slot holds that message.
  void hold(std::uint64_t seq, bool compressed, std::vector<std::shared_ptr<const void>>& keep) const {
    keep.push_back(slots_[seq & mask_].event);
    if (compressed && owned_[seq & mask_].zstd) keep.push_back(owned_[seq & mask_].zstd);
  }

  // The first sequence number from `seq` on whose event is held, or tail().
  std::uint64_t first_held_from(std::uint64_t seq) const {
    if (tail_ > capacity() && seq < tail_ - capacity()) seq = tail_ - capacity();
    if (seq < head_) seq = head_;
    while (seq < tail_ && at(seq) == nullptr) ++seq;
    return seq;
  }

  // Lets go of every event before `seq` (the ring's oldest), with its wire
  // forms. REQUIRES: those slots' messages are in the tally's sums.
  void release_before(std::uint64_t seq) {
    if (seq > tail_) seq = tail_;
    std::uint64_t from = head_;
    if (tail_ > capacity() && from < tail_ - capacity()) from = tail_ - capacity();
    for (; from < seq; ++from) {
      Entry& s = slots_[from & mask_];
      if (s.seq == from) {
        s = Entry{};
        owned_[from & mask_] = Owned{};
      }
    }
    if (seq > head_) head_ = seq;
  }

  // REQUIRES: the slot's messages are in the tally's sums (no Form::sent).
  void push(EventPtr event) {
    Entry& s = slots_[tail_ & mask_];
    s.seq = tail_++;
    s.forms = {};
    s.forms[0] = Form{event->text().message(), event->text().payload_size(), 0};
    if (const auto& z = event->zstd()) s.forms[1] = Form{z->message(), z->payload_size(), 0};
    s.event = std::move(event);
    Owned& o = owned_[s.seq & mask_];
    o.zstd.reset();
    o.counters = {};
  }
  // The loop missed `n` events of the ring.
  void skip(std::uint64_t n) { tail_ += n; }
  void start_at(std::uint64_t seq) { tail_ = head_ = seq; }

 private:
  std::size_t mask_;
  std::vector<Entry> slots_;
  std::vector<Owned> owned_;
  std::uint64_t tail_ = 0;
  std::uint64_t head_ = 0;  // nothing before it is held
};

}  // namespace brinewick::ws

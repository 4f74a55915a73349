/*
 * Moves events from the reader to the writer through a bounded deque and tracks the highest relay
 * sequence number that is fully delivered. That number travels as done_seq on a message's last
 * entry and counts once the entry is released or dropped. A batch from take() or take_messages()
 * stays in flight until release(), restore() or discard() ends it.
 */
#include "event_queue.h"

namespace brinewick::translator {

bool EventQueue::push(std::string link_frame) {
  bool dropped = false;
  if (q_.size() >= capacity_) {
    if (q_.front().done_seq >= 0) deliver(q_.front().done_seq);
    q_.pop_front();
    dropped = true;
  }
  q_.push_back(Entry{std::move(link_frame), -1});
  return dropped;
}

std::size_t EventQueue::drop_oldest_message(std::int64_t keep_seq) {
  const std::int64_t seq = q_.front().seq;
  std::size_t dropped = 0;
  // The body runs at least once, so when the oldest message is the one being added, a single entry
  // goes and the rest of it stays.
  do {
    if (q_.front().done_seq >= 0) deliver(q_.front().done_seq);
    q_.pop_front();
    ++dropped;
  } while (!q_.empty() && q_.front().seq == seq && seq != keep_seq);
  return dropped;
}

std::size_t EventQueue::push_entry(std::string body, redis::StreamId id, std::int64_t seq) {
  const std::size_t dropped = q_.size() >= capacity_ ? drop_oldest_message(seq) : 0;
  q_.push_back(Entry{std::move(body), -1, id, seq});
  return dropped;
}

// The mark goes on the newest queued entry; with the queue empty but a batch out, it waits for
// that batch, and with neither nothing is left to wait for.
void EventQueue::message_done(std::int64_t seq) {
  if (!q_.empty()) {
    q_.back().done_seq = seq;
  } else if (in_flight_) {
    done_after_flight_ = seq;
  } else {
    deliver(seq);
  }
}

void EventQueue::take(std::vector<Entry>& batch, std::size_t max_entries, std::size_t max_bytes) {
  std::size_t bytes = 0;
  // The first entry is taken whatever its size, so one larger than max_bytes cannot block the
  // queue.
  while (!q_.empty() && batch.size() < max_entries && (batch.empty() || bytes + q_.front().link_frame.size() <= max_bytes)) {
    bytes += q_.front().link_frame.size();
    batch.push_back(std::move(q_.front()));
    q_.pop_front();
  }
  if (!batch.empty()) in_flight_ = true;
}

void EventQueue::take_messages(std::vector<Entry>& batch, std::size_t max_entries, std::size_t max_bytes) {
  take(batch, max_entries, max_bytes);
  while (!batch.empty() && !q_.empty() && q_.front().seq == batch.back().seq) {
    batch.push_back(std::move(q_.front()));
    q_.pop_front();
  }
}

void EventQueue::release(std::vector<Entry>& batch) {
  for (const Entry& e : batch)
    if (e.done_seq >= 0) deliver(e.done_seq);
  if (done_after_flight_ >= 0) deliver(done_after_flight_);
  done_after_flight_ = -1;
  in_flight_ = false;
  batch.clear();
}

std::size_t EventQueue::restore(std::vector<Entry>& batch) {
  // A message finished while the batch was out; its mark moves to the batch's last entry, or the
  // number would be lost when the field is cleared.
  if (!batch.empty() && done_after_flight_ >= 0 && batch.back().done_seq < done_after_flight_)
    batch.back().done_seq = done_after_flight_;
  done_after_flight_ = -1;
  in_flight_ = false;
  // Pushed to the front from last to first, which keeps the batch's order.
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) q_.push_front(std::move(*it));
  batch.clear();
  std::size_t dropped = 0;
  while (q_.size() > capacity_) dropped += drop_oldest_message(-1);
  return dropped;
}

std::size_t EventQueue::discard(std::vector<Entry>& batch) {
  const std::size_t n = q_.size() + batch.size();
  q_.clear();
  batch.clear();
  // The waiting mark is dropped without deliver(), so delivered() stays where it was.
  done_after_flight_ = -1;
  in_flight_ = false;
  return n;
}

}  // namespace brinewick::translator

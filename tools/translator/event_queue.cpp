/*
 * Entries leave the front of q_ through take(), or dropped when push() finds it full, and the seq
 * an entry carries is delivered only once it has left for good. A seq with no queued entry to ride
 * on waits in done_after_flight_ or is delivered at once.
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

void EventQueue::message_done(std::int64_t seq) {
  // The newest entry carries the seq, so a later message without events overwrites it.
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
  while (!q_.empty() && batch.size() < max_entries && (batch.empty() || bytes + q_.front().link_frame.size() <= max_bytes)) {
    bytes += q_.front().link_frame.size();
    batch.push_back(std::move(q_.front()));
    q_.pop_front();
  }
  if (!batch.empty()) in_flight_ = true;
}

void EventQueue::release(std::vector<Entry>& batch) {
  for (const Entry& e : batch)
    if (e.done_seq >= 0) deliver(e.done_seq);
  if (done_after_flight_ >= 0) deliver(done_after_flight_);
  done_after_flight_ = -1;
  in_flight_ = false;
  batch.clear();
}

}  // namespace brinewick::translator

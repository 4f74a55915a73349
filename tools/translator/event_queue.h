// The bounded queue between the relay reader and the server writer, and the
// bookkeeping of which sequence number has been fully delivered.
//
// The reader never waits on it: when it is full the oldest event is dropped.
// "Delivered" means every event of a relay message has left the queue
// (written to the server, or dropped); messages that make no event count as
// delivered as soon as everything before them is. The state file keeps that number, so a
// restart asks the relay again for anything still queued when it stopped.
//
// For the Redis stream the queue keeps relay messages whole: entries carry
// their stream ID and the seq of their message, a full queue drops the
// oldest whole message, batches end at a message's end, and a batch that
// could not be written goes back to the front.
// Used from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/redis/stream_id.h"

namespace brinewick::translator {

class EventQueue {
 public:
  struct Entry {
    std::string link_frame;      // prefix and JSON body, ready to write; for the stream, the JSON body alone
    std::int64_t done_seq = -1;  // relay messages up to this seq are delivered once this entry has left
    // For the stream: the entry's ID and the seq of the relay message it
    // belongs to.
    redis::StreamId id{};
    std::int64_t seq = -1;
  };

  explicit EventQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Adds one event as a whole link frame; true when the oldest event was
  // dropped for it.
  bool push(std::string link_frame);

  // Adds one event of the relay message `seq` for the stream. When the
  // queue is full the oldest message goes, all its events, unless it is the
  // one being added (a message larger than the queue): then its oldest
  // event. Returns how many events were dropped.
  std::size_t push_entry(std::string body, redis::StreamId id, std::int64_t seq);

  // Every event of the relay message with this seq has been pushed.
  void message_done(std::int64_t seq);

  // Moves entries into batch (which must be empty): at least one when the
  // queue holds any, then more up to max_entries and max_bytes. The batch is
  // in flight until release().
  void take(std::vector<Entry>& batch, std::size_t max_entries, std::size_t max_bytes);

  // take(), but a batch never ends inside a relay message: it goes on to
  // the message's last event.
  void take_messages(std::vector<Entry>& batch, std::size_t max_entries, std::size_t max_bytes);

  // The batch has left for good (written, or lost with the connection).
  void release(std::vector<Entry>& batch);

  // The batch taken by take_messages() was not written: it goes back to the
  // front, and the oldest whole messages are dropped to bring the queue
  // back to its capacity. Returns how many events were dropped.
  std::size_t restore(std::vector<Entry>& batch);

  // Forgets the queue and the batch in flight (which may be empty) without
  // counting them delivered: another writer goes on from what the stream
  // holds. Returns how many events were forgotten.
  std::size_t discard(std::vector<Entry>& batch);

  bool empty() const { return q_.empty(); }
  std::size_t size() const { return q_.size(); }
  std::optional<std::int64_t> delivered() const { return delivered_; }

 private:
  std::size_t drop_oldest_message(std::int64_t keep_seq);
  void deliver(std::int64_t seq) {
    if (!delivered_ || seq > *delivered_) delivered_ = seq;
  }

  std::size_t capacity_;
  std::deque<Entry> q_;
  bool in_flight_ = false;
  std::int64_t done_after_flight_ = -1;
  std::optional<std::int64_t> delivered_;
};

}  // namespace brinewick::translator

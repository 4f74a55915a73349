// The writing half of a subscriber connection: pulls messages from a source
// and writes them without waiting, in this order: a pong being written, what
// the socket did not take last time (held messages), the next pong, then the
// messages of the source in use:
//
//  - replay: stored events from the history, one batch at a time while the
//    next is read (replay_step() and what it calls), until they reach the
//    place where the live stream takes over;
//  - live: the loop's mirror. A connection reads it itself from its own
//    place (next_), or, when the group routes it, takes the events the
//    group's walk found under its keys (pump_routed()).
//
// Each event passes the connection's filter and size limit (wanted(),
// within_size()), its wire form is made once per loop (make_form()), the
// batch goes to the kernel in as few calls as it can (send_batch()), and
// every message handed over whole is counted (count()). What the socket does
// not take is held, and the writer waits for the socket to drain.
//
// Invariants:
//  - next_ is the connection's place in the mirror while it reads the mirror
//    itself (and, during a replay, the place the live stream takes over);
//    while the group routes it, its place is the group's to say
//    (ConnectionGroup::position()).
//  - While waiting_, nothing is written, and the connection is not routed:
//    wait_writable() calls `group_.scan(this, position())` first.
//  - held_ views either held_events_ (live) or replay_batch_ (replay), which
//    keep its bytes alive; counted_ of them are counted already.
//  - progress_ is of control_ while it is not empty, else of held_.
//
// Thread safety: as the connection, on its loop's thread only.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/util/os_error.h"
#include "server/ws_server/stream/connection_group.h"
#include "server/ws_server/stream/gather_write.h"
#include "server/delivery/live_options.h"
#include "server/delivery/replay_source.h"
#include "server/ws_server/stream/server_state.h"

namespace brinewick::ws {

class Subscriber;

class SubscriberWriter {
 public:
  SubscriberWriter(Subscriber& connection, ConnectionGroup& group, delivery::LiveSettings settings, bool compress);
  SubscriberWriter(const SubscriberWriter&) = delete;
  SubscriberWriter& operator=(const SubscriberWriter&) = delete;

  // Takes the connection's place in the stream, and opens the replay when
  // `cursor` asks for one and the server keeps a history.
  void start(std::optional<std::int64_t> cursor);

  // Writes what is ready, without waiting; `pong` is the reader's latest
  // ping not answered yet, which it takes.
  void pump(std::optional<std::string>& pong);

  // The filter and size limit it sends by; replaced from the next event on.
  const delivery::LiveSettings& settings() const { return settings_; }
  void take_settings(delivery::LiveSettings settings);

  // The mirror's events for it are all it has left to write.
  void upstream_closed() { upstream_closed_ = true; }
  // From now on it reads the mirror itself, from `seq`.
  void read_mirror_from(std::uint64_t seq) { next_ = seq; }
  // Its place in the mirror; see the invariants.
  std::uint64_t mirror_next() const { return next_; }
  // Nothing of its own keeps it from being routed.
  bool idle() const { return !replay_ && held_.empty() && !waiting_ && !upstream_closed_; }

  // Ends the connection when its socket took nothing for the write timeout;
  // returns whether it did.
  bool check_write_timeout(std::chrono::steady_clock::time_point now);

  bool replaying() const { return replay_ != nullptr; }
  void end_replay_if_any() {
    if (replay_) end_replay();
  }
  // Whether a Close may still go out: no write failed, and no message is
  // half written (a Close would land inside its payload).
  bool may_close() const { return !write_failed_ && progress_.offset == 0; }
  // Lets go of what it held, once the connection is closed.
  void release() {
    held_ = {};
    held_events_ = {};
  }

  // Messages handed to the kernel whole, and their bytes, headers included.
  std::uint64_t messages_sent() const { return messages_sent_; }
  std::uint64_t bytes_sent() const { return bytes_sent_; }

 private:
  // One message of an accepted event, as it goes on the socket.
  struct Outgoing {
    std::string_view message;
    const PublishedEvent* event;  // null for a replayed event
    std::uint64_t seq;
    std::uint32_t payload;  // payload bytes, for the delivery counts
  };

  // The live source.
  void pump_new_events(bool& stop);
  void pump_routed(bool& stop);
  bool wanted(const PublishedEvent& ev) const;
  bool within_size(const PublishedEvent& ev) const;
  // Makes the slot's wire form for this connection, which no connection of
  // the loop has needed yet; false when it cannot be made.
  bool make_form(EventMirror::Entry& slot);

  // The replay source: one batch at a time, written like held messages.
  bool replay_step();
  void ask_replay();
  void take_replay_batch(delivery::ReplayBatch batch);
  void install_replay_batch();
  void end_replay();
  // Takes the channel's position and, as the replay's bound, the stream ID
  // of the newest event sent before it (for a history keyed by stream IDs).
  void take_stream_position();

  // Writing.
  // Writes the batch; false when writing stops for now (the socket is full,
  // or the write failed).
  // Inlined into both live writers: it is on the path of every message.
  [[gnu::always_inline]] inline bool send_batch(std::span<const Outgoing> batch, bool& stop);
  // Room for one batch.
  static Outgoing* batch_room();
  void write_held(bool& stop);
  void hold_rest(std::span<const Outgoing> batch, const GatherProgress& p);
  void end_on_encode_error();
  void wait_writable();
  // Ends the connection after a failed write, logged as `line` with `err`:
  // nothing more is written, not even a Close.
  void send_failed(const char* line, std::string_view err);
  // What a write's outcome `err` means for the connection: all of it went
  // (0), the rest waits for the socket to drain (EAGAIN; the wait is
  // started), or the connection ends, with `line` logged.
  enum class Wrote { All, Later, Failed };
  Wrote settle(int err, const char* line) {
    if (err == 0) return Wrote::All;
    if (err == EAGAIN) {
      wait_writable();
      return Wrote::Later;
    }
    send_failed(line, util::os_error_text(err));
    return Wrote::Failed;
  }
  // Per message written: live ones into the loop's tally, replayed ones
  // into the history's count.
  void count(const Outgoing& m) {
    ++messages_sent_;
    bytes_sent_ += m.message.size();
    if (m.event) {
      group_.tally().add(m.seq, *m.event, compress_, m.payload);
    } else {
      state_->replay->events_sent().inc();
    }
  }

  // The connection, whose socket, group Member and state it uses; the
  // socket's descriptor and the group are kept here too, being on the path
  // of every batch. The flags are together at the end: a loop may hold
  // hundreds of thousands of connections.
  Subscriber& connection_;
  ConnectionGroup& group_;
  const ServerState* const state_;
  delivery::LiveSettings settings_;  // replaced by options messages, when they are on

  std::uint64_t next_ = 0;

  // Messages the socket did not take yet keep their events and bytes alive
  // here (the mirror may drop them meanwhile).
  std::vector<std::shared_ptr<const void>> held_events_;
  std::vector<Outgoing> held_;
  GatherProgress progress_;
  std::size_t counted_ = 0;
  std::string control_;  // a pong being written
  std::chrono::steady_clock::time_point waiting_since_{};
  Status encode_error_;
  std::uint64_t messages_sent_ = 0;
  std::uint64_t bytes_sent_ = 0;

  // Replaying stored events before the live stream.
  std::shared_ptr<delivery::ReplaySession> replay_;
  std::shared_ptr<const delivery::LiveSettings> replay_settings_;  // made once per options change
  std::shared_ptr<const delivery::ReplayBatch> replay_batch_;      // the messages held_ views
  std::shared_ptr<const delivery::ReplayBatch> replay_ready_;      // made, waiting for held_ to empty
  // With a history keyed by stream IDs: the replay sends stored events up
  // to and including this ID, the newest event sent before next_.
  std::optional<redis::StreamId> replay_bound_;

  const int fd_;
  bool accepts_all_;  // no filter sets, no size limit: every event goes out
  const bool compress_;
  bool waiting_ = false;  // for the socket to drain
  bool write_failed_ = false;
  bool upstream_closed_ = false;
  bool replay_asked_ = false;     // a batch is being made
  bool replay_finished_ = false;  // the batch last put in place reached the bound
};

}  // namespace brinewick::ws

// One subscriber connection, from the 101 answer to its close: takes the
// events its loop's group has mirrored, keeps those its filter accepts,
// writes them as WebSocket messages, answers pings, and ends on the first of
// four close reasons.
//
// Thread safety: a connection lives on one event loop from its accept to its
// close; every member function runs on that loop's thread, so its state needs
// no atomics and no locks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ws_server/connection_group.h"
#include "ws_server/filter.h"
#include "ws_server/gather_write.h"
#include "ws_server/live_options.h"
#include "ws_server/replay.h"
#include "ws_server/server_state.h"
#include "ws_server/subscriber_list.h"
#include "ws_server/subscriber_reader.h"

namespace brinewick::ws {

// What a connection starts with, from its upgrade request.
struct SubscriberSetup {
  LiveSettings settings;
  bool compress = false;
  // Nothing is sent before the client's first options message.
  bool require_hello = false;
  // Stored events from this time_us on come first (with a history).
  std::optional<std::int64_t> cursor;
  // Who connected, for the subscriber list.
  PeerInfo peer;
};

// Starts a connection on `group`'s loop, which the socket belongs to and the
// caller runs on. `pending` holds bytes the client sent after its upgrade
// request that the HTTP reader already took off the socket. The connection
// keeps `slot` until it ends. Returns at once; the connection owns itself.
void start_subscriber(boost::asio::ip::tcp::socket socket, std::string pending, SubscriberSetup setup,
                      ServerStatePtr state, SubscriberSlots::Slot slot, ConnectionGroup& group);

class Subscriber : public std::enable_shared_from_this<Subscriber> {
 public:
  Subscriber(boost::asio::ip::tcp::socket socket, std::string pending, SubscriberSetup setup, ServerStatePtr state,
             SubscriberSlots::Slot slot, ConnectionGroup& group);
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // `cursor`: replay stored events from this time_us first, when the server
  // keeps a history.
  void start(std::optional<std::int64_t> cursor = std::nullopt);

  // Writes what is ready, without waiting: a pong, what the socket did not
  // take last time, then its new events: those the group routed to it, or,
  // when it reads the mirror itself, those the group has mirrored since.
  // Called by the group's walk, by the reader (a ping to answer) and when
  // the socket drains.
  void pump();

  // The channel has closed: the connection ends once it has written what the
  // mirror holds for it.
  void channel_closed();

  // Ends the connection when it has outstayed a timeout: a socket that took
  // nothing for the write timeout, or a hello that did not come in time.
  // Called by the group's sweep.
  void check_timeouts(std::chrono::steady_clock::time_point now);

  // The connection as the subscriber list shows it; `channel_sent` is the
  // channel's count of events sent.
  SubscriberSnapshot snapshot(std::uint64_t channel_sent) const;

  // What else its group asks of it (see connection_group.h).
  ConnectionGroup::Member& member() { return member_; }
  // The filter it is filed under in the group's index.
  const SubscriberFilter& filter() const { return settings_.filter; }
  // The sequence number of the next event it looks at.
  std::uint64_t position() const { return group_.position(member_, next_); }
  // It reads the mirror itself from now on, from `seq`.
  void read_mirror_from(std::uint64_t seq) { next_ = seq; }
  // Nothing but its socket keeps it from being given its events by the walk.
  bool routable() const {
    return !hello_pending_ && !replay_ && held_.empty() && !waiting_ && !upstream_closed_ && !reason_ && !finished_;
  }
  // It has a close reason, or has finished: the walk gives it nothing more.
  bool ending() const { return reason_ != nullptr || finished_; }

 private:
  // What its reader uses.
  friend class SubscriberReader;

  bool closing() const { return reason_ != nullptr; }
  const LiveSettings& settings() const { return settings_; }
  // The settings of an options message, from the next event on; returns
  // whether the connection goes on.
  bool take_settings(LiveSettings settings);
  void flush_tally() { group_.tally().flush(); }

  boost::asio::awaitable<void> read_loop();

  // One message of an accepted event, as it goes on the socket.
  struct Outgoing {
    std::string_view message;
    const PublishedEvent* event;  // null for a replayed event
    std::uint64_t seq;
    std::uint32_t payload;  // payload bytes, for the delivery counts
  };

  bool wanted(const PublishedEvent& ev) const;
  bool within_size(const PublishedEvent& ev) const;
  boost::asio::awaitable<void> finish();

  void pump_new_events(bool& stop);
  void pump_routed(bool& stop);
  // Makes the slot's wire form for this connection, which no connection of
  // the loop has needed yet; false when it cannot be made.
  bool make_form(EventMirror::Slot& slot);
  // Writes the batch; false when writing stops for now (the socket is full,
  // or the write failed).
  // Inlined into both writers: it is on the path of every message.
  [[gnu::always_inline]] inline bool send_batch(std::span<const Outgoing> batch, bool& stop);
  // Room for one batch.
  static Outgoing* batch_room();
  void write_held(bool& stop);
  void hold_rest(std::span<const Outgoing> batch, const GatherProgress& p);
  void end_on_encode_error();
  void wait_writable();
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

  // Replay: one batch at a time, written like held messages.
  bool replay_step();
  void ask_replay();
  void take_replay_batch(ReplayBatch batch);
  void install_replay_batch();
  void end_replay();
  // Takes the channel's position and, as the replay's bound, the stream ID
  // of the newest event sent before it (for a history keyed by stream IDs).
  void take_stream_position();

  // Ends the connection with this reason (the first one set stays); the
  // reader then finishes it.
  void end_with(const char* reason);
  void write_failed(const char* line, int err);

  // Set up once.
  SubscriberSlots::Slot slot_;
  boost::asio::ip::tcp::socket socket_;
  const int fd_;
  LiveSettings settings_;  // replaced by options messages, when they are on
  bool accepts_all_;       // no filter sets, no size limit: every event goes out
  bool hello_pending_;     // nothing goes out before the first options message
  const bool compress_;
  ServerStatePtr state_;
  ConnectionGroup& group_;
  ConnectionGroup::Member member_;  // the group's, held here
  const PeerInfo peer_;

  // The connection's place in the stream, when it reads the mirror itself:
  // the sequence number of the next event it looks at.
  std::uint64_t next_ = 0;

  const std::chrono::steady_clock::time_point started_;
  const std::int64_t connected_unix_ms_;  // wall clock, for the subscriber list

  SubscriberReader reader_;

  // Writing. Messages the socket did not take yet keep their events alive
  // here (the mirror may drop them meanwhile).
  std::vector<EventPtr> held_events_;
  std::vector<Outgoing> held_;
  GatherProgress progress_;  // of control_ when it is not empty, else of held_
  std::size_t counted_ = 0;  // messages of held_ already counted as delivered
  std::string control_;      // a pong being written
  bool waiting_ = false;             // for the socket to drain
  std::chrono::steady_clock::time_point waiting_since_{};
  bool write_failed_ = false;
  bool upstream_closed_ = false;
  std::optional<std::string> encode_error_;
  // Messages handed to the kernel whole, and their bytes, headers included.
  std::uint64_t messages_sent_ = 0;
  std::uint64_t bytes_sent_ = 0;

  // Replaying stored events before the live stream.
  std::shared_ptr<ReplayService::Session> replay_;
  std::shared_ptr<const LiveSettings> replay_settings_;  // made once per options change
  std::shared_ptr<const ReplayBatch> replay_batch_;      // the messages held_ views
  std::shared_ptr<const ReplayBatch> replay_ready_;      // made, waiting for held_ to empty
  bool replay_asked_ = false;     // a batch is being made
  bool replay_finished_ = false;  // the batch last put in place reached the bound
  // With a history keyed by stream IDs: the replay sends stored events up
  // to and including this ID, the newest event sent before next_.
  std::optional<redis::StreamId> replay_bound_;

  const char* reason_ = nullptr;
  bool finished_ = false;
};

}  // namespace brinewick::ws

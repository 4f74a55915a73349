// One subscriber connection, from the 101 answer to its close: takes the
// events its loop's group has mirrored, keeps those its filter accepts,
// writes them as WebSocket messages, answers pings, and ends on the first of
// four close reasons.
//
// It is made of two parts and what ties them:
//  - its reader (subscriber_reader.h): the client's frames, pings, options
//    messages and rate limits;
//  - its writer (subscriber_writer.h): the replayed and the live events, held
//    messages and pongs, and the counts of what went out;
//  - the connection itself: the socket, the slot, its settings and close
//    reason, its start and its end, and what its group asks of it.
//
// Thread safety: a connection lives on one event loop from its accept to its
// close; every member function runs on that loop's thread, so its state needs
// no atomics and no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/ws_server/stream/connection_group.h"
#include "server/delivery/filter.h"
#include "server/delivery/live_options.h"
#include "server/ws_server/stream/server_state.h"
#include "server/ws_server/stream/subscriber_list.h"
#include "server/ws_server/stream/subscriber_reader.h"
#include "server/ws_server/stream/subscriber_writer.h"

namespace brinewick::ws {

// What a connection starts with, from its upgrade request.
struct SubscriberSetup {
  delivery::LiveSettings settings;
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

  // What its group uses (see connection_group.h), and nothing else does
  // but snapshot().

  // Writes what is ready, without waiting: a pong, what the socket did not
  // take last time, then its new events: those the group routed to it, or,
  // when it reads the mirror itself, those the group has mirrored since.
  // Called by the group's walk, by the reader (a ping to answer) and when
  // the socket drains.
  void pump() { writer_.pump(reader_.pong()); }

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

  ConnectionGroup::Member& member() { return member_; }
  // The filter it is filed under in the group's index.
  const delivery::SubscriberFilter& filter() const { return writer_.settings().filter; }
  // The sequence number of the next event it looks at.
  std::uint64_t position() const { return group_.position(member_, writer_.mirror_next()); }
  // It reads the mirror itself from now on, from `seq`.
  void read_mirror_from(std::uint64_t seq) { writer_.read_mirror_from(seq); }
  // Nothing but its socket keeps it from being given its events by the walk.
  bool routable() const { return !hello_pending_ && writer_.idle() && !reason_ && !finished_; }
  // It has a close reason, or has finished: the walk gives it nothing more.
  bool ending() const { return reason_ != nullptr || finished_; }

 private:
  // What its reader and writer use (these functions, not the fields).
  friend class SubscriberReader;
  friend class SubscriberWriter;

  // Ends the connection with this reason (the first one set stays); the
  // reader then finishes it. However a connection ends, finish() writes its
  // Close, counts the reason and logs the disconnect line, once.
  void end_with(const char* reason);
  // Ends it for a failure: `line` is logged (debug) with `err`, then it ends
  // with the dropout reason.
  void fail(const char* reason, std::string_view line, std::string_view err);
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  int fd() const { return fd_; }
  const ServerState& state() const { return *state_; }
  bool closing() const { return reason_ != nullptr; }
  bool finished() const { return finished_; }
  bool hello_pending() const { return hello_pending_; }
  // The thread its loop runs on (checked in debug and sanitizer builds).
  const LoopOwner& loop() const { return group_.loop(); }
  const delivery::LiveSettings& settings() const { return writer_.settings(); }
  // The settings of an options message, from the next event on; returns
  // whether the connection goes on.
  bool take_settings(delivery::LiveSettings settings);
  void flush_tally() { group_.tally().flush(); }

  // Called by the reader once it is done.
  boost::asio::awaitable<void> finish();

  // Set up once.
  SubscriberSlots::Slot slot_;
  boost::asio::ip::tcp::socket socket_;
  const int fd_;
  bool hello_pending_;  // nothing goes out before the first options message
  const bool compress_;
  bool finished_ = false;  // set at the end; beside the flags above for size
  ServerStatePtr state_;
  ConnectionGroup& group_;
  ConnectionGroup::Member member_;  // the group's, held here
  const PeerInfo peer_;
  const std::chrono::steady_clock::time_point started_;
  const std::int64_t connected_unix_ms_;  // wall clock, for the subscriber list

  SubscriberReader reader_;
  SubscriberWriter writer_;

  const char* reason_ = nullptr;
};

}  // namespace brinewick::ws

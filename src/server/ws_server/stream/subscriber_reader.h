// The reading half of a subscriber connection: what the client sends after
// the 101 answer. It answers nothing itself: a ping becomes the pong the
// writer sends next, a Close or an error ends the connection, an options
// message changes its settings, and sending more than the limits allow
// ends it with a Close that says which.
//
// The reader owns the connection's end: whatever ends the connection (a
// client's Close, a failed write, the channel's close) wakes the reader,
// which then finishes the connection.
//
// Thread safety: as the connection, on its loop's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/util/token_bucket.h"
#include "server/ws_server/stream/server_state.h"
#include "server/ws_server/stream/websocket_codec.h"

namespace brinewick::ws {

class Subscriber;

class SubscriberReader {
 public:
  // `pending`: bytes the client sent after its upgrade request that the
  // HTTP reader already took off the socket; they are read first.
  SubscriberReader(Subscriber& connection, std::string pending, const ServerState& state);
  SubscriberReader(const SubscriberReader&) = delete;
  SubscriberReader& operator=(const SubscriberReader&) = delete;

  // Reads until the connection has a close reason, then finishes it. Keeps
  // the connection alive meanwhile.
  boost::asio::awaitable<void> run();

  // Ends the connection for a limit it crossed: a Close with `code` and
  // `reason`, counted under `limit`, and the dropout reason `dropout`.
  void close_for_limit(std::uint16_t code, const char* reason, const char* limit, const char* dropout);
  // Ends the connection with a Close of `code` and `reason`, under the
  // dropout reason `dropout`.
  void close_with(std::uint16_t code, std::string_view reason, const char* dropout);
  // The Close it ends with, of `code` and `reason`.
  void set_close(std::uint16_t code, std::string_view reason);
  // Ends the connection on a failed read or a frame the client should not
  // have sent, logged with `err`, as recv_error.
  void recv_failed(std::string_view err);

  // The latest ping not answered yet; the writer takes it.
  std::optional<std::string>& pong() { return pong_; }
  // The reply to a client's Close when it sent one (or the Close a limit
  // made), else empty: the connection's closing frame.
  std::string& close_frame() { return close_frame_; }

 private:
  bool handle_client_bytes(const std::uint8_t* data, std::size_t size, ClientEvent& ev);
  bool take_options_message(const ClientEvent& ev);
  // Spends what the client just sent from its buckets; false, with the
  // connection ending, once one is empty.
  bool within_rates(std::size_t bytes);

  Subscriber& connection_;  // its socket too
  std::string pending_;

  ClientReader reader_;
  std::string close_frame_;
  std::optional<std::string> pong_;
  util::TokenBucket frame_tokens_;
  util::TokenBucket byte_tokens_;
  util::TokenBucket options_tokens_;
  std::uint64_t frames_spent_ = 0;  // of reader_.frames()
};

}  // namespace brinewick::ws

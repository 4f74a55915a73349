// The subscriber list for operators: GET /subscribers on the metrics
// listener, when turned on. One JSON entry per connection (who it is, what
// it asked for, how far behind it is, what it was sent) and a summary by
// filter kind.
//
// Each loop's connections are read on that loop, one loop after another;
// the connections themselves take no lock and no atomic for it: what they
// keep for the list is set up once at the upgrade, plus two plain counters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/delivery/filter.h"
#include "server/ws_server/stream/server_state.h"

namespace brinewick::ws {

// Who a connection is, from its upgrade request: the peer's address and two
// of the request's headers, each cut to kMaxHeader bytes so that a client
// cannot make the server hold more than that for as long as it stays.
class PeerInfo {
 public:
  static constexpr std::size_t kMaxHeader = 256;

  PeerInfo() = default;
  // A null header was absent from the request.
  PeerInfo(const boost::asio::ip::tcp::endpoint& address, const std::string_view* forwarded_for,
           const std::string_view* user_agent);

  const boost::asio::ip::tcp::endpoint& address() const { return address_; }
  bool has_forwarded_for() const { return has_forwarded_for_; }
  std::string_view forwarded_for() const { return std::string_view(headers_).substr(0, forwarded_size_); }
  bool has_user_agent() const { return has_user_agent_; }
  std::string_view user_agent() const { return std::string_view(headers_).substr(forwarded_size_); }

 private:
  boost::asio::ip::tcp::endpoint address_;
  std::string headers_;  // the forwarded-for value, then the user agent
  std::uint16_t forwarded_size_ = 0;
  bool has_forwarded_for_ = false;
  bool has_user_agent_ = false;
};

// One connection as the list shows it, read on the connection's loop.
struct SubscriberSnapshot {
  // A set of the filter: its size and its first few values in order.
  struct Values {
    std::size_t count = 0;
    std::vector<std::string> first;
  };
  static constexpr std::size_t kShownValues = 5;

  std::size_t loop = 0;
  PeerInfo peer;
  std::int64_t connected_unix_ms = 0;
  bool compress = false;
  bool replaying = false;
  bool awaiting_hello = false;
  // Events sent on the channel that the connection has not looked at yet.
  std::uint64_t lag = 0;
  std::uint64_t messages_sent = 0;
  std::uint64_t bytes_sent = 0;
  Values collections;
  Values collection_prefixes;  // each without its final "*"
  Values dids;
  std::uint64_t max_message_size = 0;
};

// The set's size and its kShownValues smallest values.
SubscriberSnapshot::Values shown_values(const delivery::StringSet& set);

// Where the metrics listener finds the WebSocket listener's connections: the
// WebSocket listener leaves its state here once its groups exist. Read once
// per request of the list, never by a connection.
class SubscriberDirectory {
 public:
  void publish(const ServerStatePtr& state) {
    std::lock_guard lock(mu_);
    state_ = state;
  }
  // Null before the WebSocket listener is up and after it is gone.
  ServerStatePtr state() const {
    std::lock_guard lock(mu_);
    return state_.lock();
  }

 private:
  mutable std::mutex mu_;
  std::weak_ptr<const ServerState> state_;
};

// Reads every loop's connections on that loop, one loop after another.
boost::asio::awaitable<std::vector<SubscriberSnapshot>> gather_subscribers(ServerStatePtr state);

// The list's JSON document: {"now":..,"summary":{...},"subscribers":[...]},
// entries in the order of their connection time; `now_unix_ms` is "now".
std::string render_subscriber_list(std::vector<SubscriberSnapshot> subscribers, std::int64_t now_unix_ms);

}  // namespace brinewick::ws

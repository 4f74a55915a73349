// The two TCP listeners: the public WebSocket listener and the metrics
// listener. Each task returns only when it cannot bind its address.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/status.h"
#include "server/ipc_client/link_state.h"
#include "server/ws_server/http/http_budget.h"
#include "server/delivery/replay_source.h"
#include "server/ws_server/stream/server_state.h"
#include "server/ws_server/stream/subscriber_list.h"

namespace brinewick::ws {

// Accepts connections forever while the budget has a place for them. With a
// state (the WebSocket listener), each connection goes to the least loaded
// event loop and lives there until it closes; without one (the metrics
// listener), it is served on the listener's own loop, and answers
// /subscribers too when given `subscribers`.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<HttpBudget> budget,
                                         ServerStatePtr state, std::string_view log_target,
                                         std::shared_ptr<const SubscriberDirectory> subscribers = nullptr);

struct WsServerOptions {
  std::string bind;
  std::uint64_t max_subscribers = 0;
  // The event loops connections are spread over (one thread each); the
  // listener itself runs on the caller's.
  std::vector<boost::asio::any_io_executor> loops;
  // Answer /metrics on this listener too.
  bool metrics_route = true;
  // Subscribers may set their options by message (see ServerState).
  bool live_options = false;
  // Replays for subscribers that ask with a cursor; null without a history.
  std::shared_ptr<delivery::ReplaySource> replay;
  // See ServerState.
  std::chrono::milliseconds write_timeout{60000};
  std::chrono::milliseconds hello_timeout{30000};
  // Where the metrics listener's subscriber list finds the connections;
  // null when the list is off.
  std::shared_ptr<SubscriberDirectory> subscribers{};
};

boost::asio::awaitable<Status> run_ws_server(WsServerOptions options, broadcast::Sender<PublishedEvent> sender,
                                             std::shared_ptr<HttpBudget> budget,
                                             std::shared_ptr<const ipc_client::LinkState> link);

// With `subscribers`, the listener answers /subscribers as well.
boost::asio::awaitable<Status> run_metrics_server(std::string bind, std::shared_ptr<HttpBudget> budget,
                                                  std::shared_ptr<const SubscriberDirectory> subscribers = nullptr);

}  // namespace brinewick::ws

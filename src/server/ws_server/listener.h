// The two TCP listeners: the public WebSocket listener and the metrics
// listener. Each task returns only when it cannot bind its address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.h"
#include "ws_server/server_state.h"

namespace brinewick::ws {

// Accepts connections forever, serving each in a task of its own on a strand.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor, ServerStatePtr state,
                                         std::string_view log_target);

// `threads`: how many threads run the executor; the subscriber connections
// are woken in that many groups.
boost::asio::awaitable<std::optional<Error>> run_ws_server(std::string bind,
                                                           broadcast::Sender<PublishedEvent> sender,
                                                           std::uint64_t max_subscribers, std::size_t threads = 1);

boost::asio::awaitable<std::optional<Error>> run_metrics_server(std::string bind);

}  // namespace brinewick::ws

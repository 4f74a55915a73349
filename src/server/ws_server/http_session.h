// One accepted HTTP/1.1 connection on either listener: reads requests with
// keep-alive, routes them, and hands a successful /subscribe upgrade over to a
// subscriber connection.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ws_server/server_state.h"

namespace brinewick::ws {

// With a state, the connection serves the WebSocket listener's routes
// (/subscribe, /health, /metrics); without one, only /metrics.
boost::asio::awaitable<void> serve_http_connection(boost::asio::ip::tcp::socket socket, ServerStatePtr state);

// The metrics page answer body and the health answer, shared by both listeners.
std::string metrics_content_type();

}  // namespace brinewick::ws

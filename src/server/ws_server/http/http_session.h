// One accepted HTTP/1.1 connection on either listener: reads requests with
// keep-alive, routes them, and hands a successful /subscribe upgrade over to a
// subscriber connection.
//
// Until the upgrade the connection lives within its share of the HTTP
// budget and its time limits: a complete request within the header time
// limit (from the accept, or from the first byte of a later request), the
// next request within the keep-alive limit, every answer taken within the
// write limit. A connection that misses a limit, or whose request outgrows
// what the budget can give it, is closed without an answer (or, when it has
// sent nothing of its request yet, with a 503).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/ws_server/http/http_budget.h"
#include "server/ws_server/stream/server_state.h"
#include "server/ws_server/stream/subscriber_list.h"

namespace brinewick::ws {

// With a state, the connection serves the WebSocket listener's routes
// (/subscribe, /health, /metrics) and an upgrade joins `group`, the group of
// the loop the connection runs on; without one, only /metrics, and
// /subscribers when given `subscribers`. `lease` is the connection's place in
// the budget, taken at the accept.
boost::asio::awaitable<void> serve_http_connection(boost::asio::ip::tcp::socket socket, HttpBudget::Lease lease,
                                                   ServerStatePtr state, ConnectionGroup* group,
                                                   std::shared_ptr<const SubscriberDirectory> subscribers = nullptr);

// Refuses a connection the budget has no place for: a short 503 written if
// the socket takes it at once, then the close. Never waits.
void refuse_busy(boost::asio::ip::tcp::socket socket);

}  // namespace brinewick::ws

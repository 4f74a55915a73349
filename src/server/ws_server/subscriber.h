// One subscriber connection: takes events from the broadcast channel, keeps
// those its filter accepts, and writes them as WebSocket messages until one of
// four close reasons ends it.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "ws_server/filter.h"
#include "ws_server/server_state.h"

namespace brinewick::ws {

// Starts the connection on the socket's executor (a strand). `pending` holds
// bytes the client sent after its upgrade request that the HTTP reader already
// took off the socket. The connection gives its slot back when it ends.
// Returns at once; the connection owns itself.
void start_subscriber(boost::asio::ip::tcp::socket socket, std::string pending, SubscriberFilter filter,
                      bool compress, ServerStatePtr state, SubscriberSlots::Slot slot);

}  // namespace brinewick::ws

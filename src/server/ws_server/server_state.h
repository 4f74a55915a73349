// State shared by the WebSocket listener's handlers and every subscriber
// connection. Immutable once created.
#pragma once

#include <cstdint>
#include <memory>

#include "broadcast/channel.h"
#include "broadcast/published_event.h"
#include "ws_server/fanout.h"

namespace brinewick::ws {

struct ServerState {
  // Subscriber connections create their receivers from this sender; holding
  // it keeps the channel open while any subscriber exists.
  broadcast::Sender<PublishedEvent> sender;
  std::uint64_t max_subscribers = 0;
  // Wakes the connections when events arrive.
  std::shared_ptr<Fanout> fanout;
};

using ServerStatePtr = std::shared_ptr<const ServerState>;

}  // namespace brinewick::ws

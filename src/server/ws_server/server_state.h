// State shared by the WebSocket listener's handlers and every subscriber
// connection. Immutable once created.
#pragma once

#include <cstdint>
#include <memory>

#include "broadcast/channel.h"
#include "broadcast/published_event.h"

namespace brinewick::ws {

struct ServerState {
  // Subscriber connections create their receivers from this sender; holding
  // it keeps the channel open while any subscriber exists.
  broadcast::Sender<PublishedEvent> sender;
  std::uint64_t max_subscribers = 0;
};

using ServerStatePtr = std::shared_ptr<const ServerState>;

}  // namespace brinewick::ws

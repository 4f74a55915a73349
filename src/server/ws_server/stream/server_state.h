// State shared by the WebSocket listener's handlers and every subscriber
// connection. Set up once; what changes inside it (the slots, the link
// state) is atomic.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "server/broadcast/channel.h"
#include "server/event/published_event.h"
#include "server/ipc_client/link_state.h"
#include "server/ws_server/stream/connection_group.h"
#include "server/delivery/replay_source.h"
#include "server/ws_server/stream/client_limits.h"
#include "server/ws_server/stream/subscriber_slots.h"
#include "server/ws_server/stream/websocket_codec.h"

namespace brinewick::ws {

struct ServerState {
  // Subscriber connections create their receivers from this sender; holding
  // it keeps the channel open while any subscriber exists.
  broadcast::Sender<PublishedEvent> sender;
  std::uint64_t max_subscribers = 0;
  // One per event loop: wakes the loop's connections when events arrive.
  std::vector<std::unique_ptr<ConnectionGroup>> groups;
  // Taken before a 101 answer, held by the connection for its life.
  std::shared_ptr<SubscriberSlots> slots = std::make_shared<SubscriberSlots>();
  // Whether the translator is attached; /health answers from it.
  std::shared_ptr<const ipc_client::LinkState> link = std::make_shared<ipc_client::LinkState>();
  // Whether this listener answers /metrics too.
  bool metrics_route = true;
  // Options by message, requireHello, maxMessageSizeBytes and collection
  // prefixes; off, the query's requireHello is only validated.
  bool live_options = false;
  // Replays stored events to subscribers that ask with a cursor; null
  // without a history, and the cursor is then only validated.
  std::shared_ptr<delivery::ReplaySource> replay{};
  // A connection whose socket takes nothing for this long is closed; zero:
  // never.
  std::chrono::milliseconds write_timeout{60000};
  // A requireHello connection that has sent no options message after this
  // long is closed; zero: never.
  std::chrono::milliseconds hello_timeout{30000};
  // The subscriber list is served: connections keep their headers for it.
  bool subscriber_list = false;
  // Shared by the options messages being read.
  std::shared_ptr<TextBudget> options_budget = std::make_shared<TextBudget>(limits::kOptionsBudgetBytes);
};

using ServerStatePtr = std::shared_ptr<const ServerState>;

}  // namespace brinewick::ws

// The translator client task: keeps a connection to the translator's Unix
// socket, decodes every link frame and publishes the events. It never ends;
// every failure becomes a retry with a growing delay.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/broadcast/channel.h"
#include "server/event/published_event.h"
#include "server/ipc_client/link_state.h"

namespace brinewick::ipc_client {

struct Options {
  std::string socket_path;
  // The first wait after a failure or a clean end; doubled after every wait
  // up to max_backoff.
  std::chrono::milliseconds initial_backoff{500};
  std::chrono::milliseconds max_backoff{10000};
  // Set alongside the connected gauge, when given.
  std::shared_ptr<LinkState> link;
  // Called with each wait before it starts (tests observe the sequence).
  std::function<void(std::chrono::milliseconds)> on_wait;
};

boost::asio::awaitable<void> run(Options options, broadcast::Sender<PublishedEvent> sender);

}  // namespace brinewick::ipc_client

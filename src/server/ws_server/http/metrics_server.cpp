/*
 * Binds the metrics address and accepts connections on the caller's own event loop. It passes
 * accept_loop a null state, which leaves out connection groups and marks every session as a
 * metrics one. A bind failure is returned as the Status.
 */
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/logging/log.h"
#include "core/util/address.h"
#include "server/ws_server/http/listener.h"

namespace brinewick::ws {

namespace asio = boost::asio;

asio::awaitable<Status> run_metrics_server(std::string bind, std::shared_ptr<HttpBudget> budget,
                                           std::shared_ptr<const SubscriberDirectory> subscribers) {
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = util::bind_listener(ex, bind);
  if (!acceptor) co_return std::move(acceptor).error();
  BW_INFO(log::kServer, "metrics endpoint listening", log::display("bind", bind));
  co_await accept_loop(std::move(acceptor).value(), std::move(budget), nullptr, log::kServer, std::move(subscribers));
  co_return Status();
}

}  // namespace brinewick::ws

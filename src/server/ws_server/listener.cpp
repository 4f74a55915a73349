/*
 * Binds the WebSocket listener's address, then accepts connections for as long as the task runs.
 * run_ws_server starts the fanout, puts it with the sender and the subscriber limit into one const
 * state, and passes that to accept_loop. The loop serves each accepted socket in a coroutine of
 * its own, and all of them share the state by shared pointer.
 */
#include "ws_server/listener.h"

#include <chrono>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/frame.h"
#include "logging/log.h"
#include "ws_server/address.h"
#include "ws_server/http_session.h"

namespace brinewick::ws {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Failures that concern only the one incoming connection.
bool is_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

}  // namespace

// Each connection's completion handler copies the log_target view, so its characters must outlive
// the connections, not just this loop.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, ServerStatePtr state, std::string_view log_target) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (;;) {
    // The fresh strand becomes the new socket's executor, so one connection's handlers never
    // overlap even when several threads run ex. as_tuple returns failures in ec instead of
    // throwing out of the loop.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (is_connection_error(ec)) continue;
      const std::string message = "accept error: " + ipc::os_error_text(ec.value());
      BW_ERROR(log_target, message);
      // Out of descriptors and similar conditions persist for a moment;
      // retrying at once would only spin.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Without no_delay small writes may only arrive later, so a failure here does not stop the
    // connection.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Read before the co_spawn call, whose arguments move the socket away.
    auto sock_ex = socket.get_executor();
    // A fault inside one connection ends that connection only.
    asio::co_spawn(sock_ex, serve_http_connection(std::move(socket), state), [log_target](std::exception_ptr ep) {
      if (!ep) return;
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        BW_ERROR(log_target, "connection ended by an internal error", log::display("err", e.what()));
      } catch (...) {
        BW_ERROR(log_target, "connection ended by an internal error");
      }
    });
  }
}

asio::awaitable<std::optional<Error>> run_ws_server(std::string bind, broadcast::Sender<PublishedEvent> sender,
                                                    std::uint64_t max_subscribers, std::size_t threads) {
  auto ex = co_await asio::this_coro::executor;
  // Has to precede the next line, which moves sender into the state.
  auto fanout = Fanout::start(ex, sender, threads);
  auto state = std::make_shared<const ServerState>(ServerState{std::move(sender), max_subscribers, std::move(fanout)});
  auto acceptor = bind_listener(ex, bind);
  if (!acceptor) co_return std::move(acceptor).error();
  BW_INFO(log::kWsServer, "WS server listening", log::display("bind", bind));
  co_await accept_loop(std::move(acceptor).value(), std::move(state), log::kWsServer);
  co_return std::nullopt;
}

}  // namespace brinewick::ws

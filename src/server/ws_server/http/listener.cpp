/*
 * Accepts TCP connections and starts one session coroutine for each that the budget admits.
 * run_ws_server fills a ServerState, freezes it behind a shared pointer to const, starts its
 * connection groups and then hands over to accept_loop, which has no normal way out, so a Status
 * comes back only when the bind fails. Each pass of the loop picks a group, accepts a socket on
 * that group's executor, takes a lease from the budget and spawns the session there. The group's
 * load rises before the spawn and falls in the completion handler, which is what the next pick
 * relies on.
 */
#include "server/ws_server/http/listener.h"

#include <chrono>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util/os_error.h"
#include "server/logging/log.h"
#include "server/metrics/metrics.h"
#include "core/util/address.h"
#include "server/ws_server/http/http_session.h"

namespace brinewick::ws {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Failures that concern only the one incoming connection.
bool is_connection_error(const boost::system::error_code& ec) {
  // accept_loop retries these at once, with no pause and no log line, because the next accept does
  // not depend on the connection that failed.
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

// Accept failures that outlast one connection (out of descriptors, out of
// memory) repeat at every retry; one line a second says so.
class AcceptErrorLog {
 public:
  explicit AcceptErrorLog(std::string_view target) : target_(target) {}
  // The first failure is logged at once; those within the next second are only counted, and the
  // count goes out with the next line written. With accept_loop's 50 ms pause a lasting failure
  // comes up about 20 times a second, giving one line that carries roughly 19 suppressed.
  void report(const boost::system::error_code& ec) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) {
      ++suppressed_;
      return;
    }
    const std::string message = "accept error: " + util::os_error_text(ec.value());
    if (suppressed_ > 0) {
      BW_ERROR(target_, message, log::uinteger("suppressed", suppressed_));
    } else {
      BW_ERROR(target_, message);
    }
    suppressed_ = 0;
    next_ = now + std::chrono::seconds(1);
  }

 private:
  // A view, not a copy: the text behind it must outlive the accept loop.
  std::string_view target_;
  std::chrono::steady_clock::time_point next_{};
  std::uint64_t suppressed_ = 0;
};

}  // namespace

// The completion handler of every connection keeps log_target too, so its text must also outlive
// the connections.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<HttpBudget> budget, ServerStatePtr state,
                                  std::string_view log_target,
                                  std::shared_ptr<const SubscriberDirectory> subscribers) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  AcceptErrorLog errors(log_target);
  for (;;) {
    // The connection's loop is chosen before the accept: the socket is made
    // on that loop and never changes thread.
    ConnectionGroup* group = nullptr;
    if (state && !state->groups.empty()) {
      // The comparison below is strict, so the earliest group wins a tie: loads 3, 1, 1 pick the
      // second. The pick is made before the wait for a connection, so it reflects the loads at
      // that moment.
      group = state->groups.front().get();
      for (const auto& g : state->groups) {
        if (g->load() < group->load()) group = g.get();
      }
    }
    const asio::any_io_executor loop = group ? group->executor() : ex;
    auto [ec, socket] = co_await acceptor.async_accept(loop, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (is_connection_error(ec)) continue;
      errors.report(ec);
      // Out of descriptors and similar conditions persist for a moment;
      // retrying at once would only spin. Accepting goes on after the pause:
      // descriptors come back as connections end or time out.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // The lease moves into the session with the socket. A refused connection never reaches
    // add_load, so it does not weigh on the choice of group.
    auto lease = budget->admit();
    if (!lease) {
      metrics::http_connections_dropped_total().with("too_many_connections").inc();
      refuse_busy(std::move(socket));
      continue;
    }
    boost::system::error_code ignored;
    // Turns off Nagle's algorithm so that small writes are not held back. A failure costs only
    // latency, so the connection is served regardless.
    socket.set_option(tcp::no_delay(true), ignored);
    // Counted here rather than inside the session, so the very next pass already sees this
    // connection.
    if (group) group->add_load(1);
    // A fault inside one connection ends that connection only.
    asio::co_spawn(loop, serve_http_connection(std::move(socket), std::move(*lease), state, group, subscribers),
                   [log_target, group](std::exception_ptr ep) {
                     // Runs after a normal end and after an exception alike, so each add_load(1)
                     // is matched exactly once.
                     if (group) group->add_load(-1);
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

asio::awaitable<Status> run_ws_server(WsServerOptions options, broadcast::Sender<PublishedEvent> sender,
                                      std::shared_ptr<HttpBudget> budget,
                                      std::shared_ptr<const ipc_client::LinkState> link) {
  auto ex = co_await asio::this_coro::executor;
  // Guarantees at least one group; without other loops the connections share the listener's own.
  if (options.loops.empty()) options.loops.push_back(ex);
  ServerState st{std::move(sender), options.max_subscribers, {}};
  for (const auto& loop : options.loops) st.groups.push_back(std::make_unique<ConnectionGroup>(loop, st.sender));
  if (link) st.link = std::move(link);
  st.metrics_route = options.metrics_route;
  st.live_options = options.live_options;
  st.replay = options.replay;
  st.write_timeout = options.write_timeout;
  st.hello_timeout = options.hello_timeout;
  st.subscriber_list = options.subscribers != nullptr;
  // From here on the state is shared as const, so every option has to be set above this line.
  auto state = std::make_shared<const ServerState>(std::move(st));
  // Groups are started and the state published before the bind, so the first accepted connection
  // finds both in place.
  for (const auto& g : state->groups) g->start();
  if (options.subscribers) options.subscribers->publish(state);
  auto acceptor = util::bind_listener(ex, options.bind);
  if (!acceptor) co_return std::move(acceptor).error();
  BW_INFO(log::kWsServer, "WS server listening", log::display("bind", options.bind));
  co_await accept_loop(std::move(acceptor).value(), std::move(budget), std::move(state), log::kWsServer);
  co_return Status();
}

}  // namespace brinewick::ws

#include "server/ipc_client/ipc_client.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/link_frame.h"
#include "core/link_frame_buffer.h"
#include "core/util/os_error.h"
#include "server/event/event.h"
#include "server/logging/log.h"
#include "server/metrics/metrics.h"

namespace brinewick::ipc_client {

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

using Sender = broadcast::Sender<PublishedEvent>;

// One connection attempt. Returns nothing on a clean end (the translator
// closed at a link-frame boundary), or the error text that ended it.
asio::awaitable<std::optional<std::string>> attempt(const std::string& path, const Sender& sender, LinkState* link) {
  auto ex = co_await asio::this_coro::executor;
  stream_protocol::socket socket(ex);
  stream_protocol::endpoint endpoint;
  try {
    endpoint = stream_protocol::endpoint(path);
  } catch (const boost::system::system_error& e) {
    // The path does not fit in a Unix socket address.
    co_return util::os_error_text(ENAMETOOLONG);
  }
  auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return util::os_error_text(ec.value());

  BW_INFO(log::kIpcClient, "connected to translator", log::display("path", path));
  metrics::translator_connected().set(1);
  if (link) link->set_attached(true);

  // The frames already whole in the buffer are decoded and sent together, a
  // few dozen at a time: one lock of the channel and one wake of its
  // receivers per group instead of per event. Events are dropped silently
  // when nobody is subscribed.
  constexpr std::size_t kSendTogether = 64;
  std::vector<EventPtr> ready;
  ready.reserve(kSendTogether);
  link::BufferedLinkFrameReader reader(socket);
  for (;;) {
    std::optional<link::LinkFrameView> frame = co_await reader.next();
    do {
      if (frame->outcome != link::LinkFrameRead::Outcome::Body) {
        sender.send_all(ready);
        if (frame->outcome == link::LinkFrameRead::Outcome::End) co_return std::nullopt;
        co_return frame->error.message();
      }
      auto decoded = decode_event(frame->body);
      if (!decoded) {
        sender.send_all(ready);  // the events before it go first
        BW_ERROR(log::kIpcClient, "failed to deserialise event from IPC",
                 log::display("err", decoded.error().message()));
        metrics::ipc_deserialize_errors_total().inc();
        continue;
      }
      ready.push_back(std::make_shared<const PublishedEvent>(std::move(decoded).value()));
      if (ready.size() == kSendTogether) sender.send_all(ready);
    } while ((frame = reader.buffered()));
    sender.send_all(ready);
  }
}

}  // namespace

asio::awaitable<void> run(Options options, Sender sender) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto backoff = options.initial_backoff;
  std::uint32_t consecutive_failures = 0;

  for (;;) {
    metrics::translator_connected().set(0);
    if (options.link) options.link->set_attached(false);
    std::optional<std::string> err = co_await attempt(options.socket_path, sender, options.link.get());

    std::chrono::milliseconds wait;
    if (!err) {
      BW_WARN(log::kIpcClient, "translator IPC closed cleanly, reconnecting");
      backoff = options.initial_backoff;
      consecutive_failures = 0;
      wait = options.initial_backoff;
    } else {
      ++consecutive_failures;
      if (consecutive_failures >= 5) {
        BW_ERROR(log::kIpcClient,
                 "translator IPC unreachable \u2014 is the translator running and RuntimeDirectory preserved?",
                 log::display("err", *err), log::display("path", options.socket_path),
                 log::uinteger("consecutive_failures", consecutive_failures));
      } else {
        BW_WARN(log::kIpcClient, "translator IPC connect failed, retrying after backoff", log::display("err", *err),
                log::display("path", options.socket_path),
                log::uinteger("consecutive_failures", consecutive_failures));
      }
      wait = backoff;
    }
    if (options.on_wait) options.on_wait(wait);
    timer.expires_after(wait);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    backoff = std::min(backoff * 2, options.max_backoff);
  }
}

}  // namespace brinewick::ipc_client

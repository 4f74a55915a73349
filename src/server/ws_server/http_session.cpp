/*
 * Serves one connection as a loop: read a request, route it, write the answer, and go round again
 * while keep-alive holds. A null state marks the metrics listener and narrows the routes. The read
 * buffer lives outside the loop because a read may fetch bytes beyond the current request. A
 * successful /subscribe leaves the loop for good: the 101 is written, then the socket and any
 * bytes left in the buffer go to start_subscriber.
 */
#include "ws_server/http_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/base64.ipp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/core/detail/sha1.ipp>
#include <boost/optional.hpp>

#include "metrics/metrics.h"
#include "ws_server/subscribe_request.h"
#include "ws_server/subscriber.h"

namespace brinewick::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Large enough for a query string listing ten thousand DIDs.
constexpr std::uint32_t kHeaderLimit = 2 * 1024 * 1024;

// A request body that is read and dropped: no route looks at the body, so
// none is kept and its size does not matter.
struct DiscardedBody {
  // Beast needs a body type to store into; this one is empty, so a request takes no memory for its
  // body.
  struct value_type {};

  // The interface Beast's parser calls for body data. Each call clears ec, because the parser
  // takes whatever is left in it as the result.
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      // Reporting the full size as consumed moves the parser past these bytes, so the next request
      // starts where this body ends.
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
// The media type of the Prometheus text format.
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4";

using Response = http::response<http::string_body>;

// An empty content_type leaves the header out. prepare_payload must follow the body, since it
// derives Content-Length from it; a keep-alive client needs that length to find the end of the
// answer.
Response make_response(http::status status, unsigned version, std::string_view content_type, std::string body) {
  Response res(status, version);
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Reads the gauge afresh for each request; any value other than 1 gives the 503.
Response health(unsigned version) {
  if (metrics::translator_connected().get() == 1) return make_response(http::status::ok, version, kPlainText, "ok");
  return make_response(http::status::service_unavailable, version, kPlainText, "translator disconnected");
}

Response metrics_page(unsigned version) {
  return make_response(http::status::ok, version, kMetricsType, metrics::render_page());
}

enum class Route { Subscribe, Health, Metrics, None };

// Paths match exactly, so "/metrics/" is None. Subscribe can come out only when ws_listener is
// true, which is why the session may dereference state on that route.
Route find_route(std::string_view path, bool ws_listener) {
  if (path == "/metrics") return Route::Metrics;
  if (!ws_listener) return Route::None;
  if (path == "/subscribe") return Route::Subscribe;
  if (path == "/health") return Route::Health;
  return Route::None;
}

// The Sec-WebSocket-Accept value for a client's key: base64 of the SHA-1 of
// the key and the protocol's fixed GUID. The key is client data of any
// length, so it is hashed as it is rather than copied into a fixed buffer.
std::string websocket_accept(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  beast::detail::sha1_context ctx;
  beast::detail::init(ctx);
  beast::detail::update(ctx, key.data(), key.size());
  beast::detail::update(ctx, kGuid.data(), kGuid.size());
  unsigned char digest[beast::detail::sha1_context::digest_size];
  beast::detail::finish(ctx, digest);
  // A SHA-1 digest is 20 bytes, so the encoded size is 4 * ((20 + 2) / 3) = 28 characters, padding
  // included.
  std::string out(beast::detail::base64::encoded_size(sizeof digest), '\0');
  out.resize(beast::detail::base64::encode(out.data(), digest, sizeof digest));
  return out;
}

// The 101 answer: no subprotocol and no extensions, whatever the client offered.
http::response<http::empty_body> switching_protocols(const Request& req) {
  // handle_subscribe has already refused requests without this header, and those that are not
  // HTTP/1.1, hence the fixed 11 below.
  auto key = req[http::field::sec_websocket_key];
  http::response<http::empty_body> res(http::status::switching_protocols, 11);
  res.set(http::field::connection, "upgrade");
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::sec_websocket_accept, websocket_accept(std::string_view(key.data(), key.size())));
  return res;
}

}  // namespace

std::string metrics_content_type() { return std::string(kMetricsType); }

// The coroutine owns the socket, so leaving it closes the connection unless the socket has been
// moved to a subscriber.
asio::awaitable<void> serve_http_connection(tcp::socket socket, ServerStatePtr state) {
  beast::flat_buffer buffer;
  const bool ws_listener = state != nullptr;
  for (;;) {
    // A Beast parser handles a single message, so each request gets a new one, with its limits set
    // again.
    http::request_parser<DiscardedBody> parser;
    parser.header_limit(kHeaderLimit);
    // Lifts Beast's default body limit, which would otherwise turn a large body into a read error
    // although nothing of it is kept.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // These three mean the client has closed or reset the connection, so there is nobody to
      // answer. Other errors, such as a header over kHeaderLimit, get the 400.
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset) {
        // A request that does not parse gets a short 400 and the connection ends.
        auto res = make_response(http::status::bad_request, 11, kPlainText, "bad request");
        // After a failed parse the start of the next request is unknown, so the connection cannot
        // be reused.
        res.keep_alive(false);
        co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
      }
      break;
    }
    auto& req = parser.get();
    const bool head = req.method() == http::verb::head;
    const auto target = std::string_view(req.target().data(), req.target().size());
    const Route route = find_route(split_target(target).first, ws_listener);

    Response res;
    if (route == Route::None) {
      // Tested before the method, so a POST to an unknown path gets 404 and not 405.
      res = make_response(http::status::not_found, req.version(), {}, {});
    } else if (req.method() != http::verb::get && !head) {
      res = make_response(http::status::method_not_allowed, req.version(), {}, {});
      res.set(http::field::allow, "GET,HEAD");
    } else if (route == Route::Health) {
      res = health(req.version());
    } else if (route == Route::Metrics) {
      res = metrics_page(req.version());
    } else {
      // HEAD passes the method check above but is refused by handle_subscribe, which takes GET
      // only.
      auto outcome = handle_subscribe(req, *state);
      if (auto* refusal = std::get_if<Refusal>(&outcome)) {
        res = make_response(refusal->status, req.version(), kPlainText, std::move(refusal->body));
      } else {
        auto upgrade = switching_protocols(req);
        auto [wec, wn] = co_await http::async_write(socket, upgrade, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;  // the client went away before the upgrade completed
        auto& accepted = std::get<Acceptance>(outcome);
        // Whatever the client sent after its request belongs to the WebSocket.
        std::string pending(static_cast<const char*>(buffer.data().data()), buffer.size());
        // The pending bytes were copied into a string because the buffer belongs to this coroutine
        // and goes away with it.
        start_subscriber(std::move(socket), std::move(pending), std::move(accepted.filter), accepted.compress,
                         std::move(state));
        // The socket has been moved away, so the shutdown at the end must not be reached.
        co_return;
      }
    }
    // Set after the branches, since each of them replaces res. A refused /subscribe therefore
    // leaves the connection open for another request.
    res.keep_alive(req.keep_alive());

    boost::system::error_code wec;
    if (head) {
      // A HEAD answer is built like the GET one, so Content-Length gives the size of the full
      // body, but only the header is sent.
      http::response_serializer<http::string_body> sr(res);
      std::tie(wec, std::ignore) = co_await http::async_write_header(socket, sr, asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(wec, std::ignore) = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
    }
    if (wec || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  // Ends the sending side once written data has gone out. An error only means the peer is already
  // gone, and the socket closes with the coroutine anyway.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace brinewick::ws

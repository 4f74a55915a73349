#include "server/ws_server/http/http_session.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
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

#include "core/util/mapped_allocator.h"
#include "server/metrics/metrics.h"
#include "server/ws_server/http/subscribe_request.h"
#include "server/ws_server/stream/subscriber.h"
#include "server/ws_server/stream/subscriber_list.h"

namespace brinewick::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// One request's line and headers: large enough for a query string listing
// ten thousand DIDs.
constexpr std::size_t kHeaderLimit = 2 * 1024 * 1024;
// What a request buffer starts with, and the most it grows to: the header
// limit and room for what follows it in the same read.
constexpr std::size_t kFirstBuffer = 4096;
constexpr std::size_t kMaxBuffer = kHeaderLimit + 64 * 1024;

// Request buffers of 64 KiB and more are mapped from the kernel and unmapped
// when freed: the budget bounds what the buffers hold at once, and resident
// memory falls back once they are gone.
using RequestBuffer = beast::basic_flat_buffer<util::MappedAllocator<char>>;

// A request body that is read and dropped: no route looks at the body, so
// none is kept and its size does not matter.
struct DiscardedBody {
  struct value_type {};

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4";
constexpr std::string_view kJsonType = "application/json";

using Response = http::response<http::string_body>;

Response make_response(http::status status, unsigned version, std::string_view content_type, std::string body) {
  Response res(status, version);
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response health(unsigned version, const ServerState& state) {
  if (state.link->attached()) return make_response(http::status::ok, version, kPlainText, "ok");
  return make_response(http::status::service_unavailable, version, kPlainText, "translator disconnected");
}

Response metrics_page(unsigned version) {
  return make_response(http::status::ok, version, kMetricsType, metrics::render_page());
}

// Every connection of every loop, each read on its own loop.
asio::awaitable<Response> subscriber_list(unsigned version, const SubscriberDirectory& directory) {
  std::vector<SubscriberSnapshot> subscribers;
  if (ServerStatePtr state = directory.state()) subscribers = co_await gather_subscribers(std::move(state));
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  co_return make_response(http::status::ok, version, kJsonType,
                          render_subscriber_list(std::move(subscribers), now.count()));
}

enum class Route { Subscribe, Health, Metrics, Subscribers, None };

// `state` is null on the metrics listener; `subscribers` is null except on a
// metrics listener that serves the subscriber list.
Route find_route(std::string_view path, const ServerState* state, const SubscriberDirectory* subscribers) {
  if (path == "/metrics") return state == nullptr || state->metrics_route ? Route::Metrics : Route::None;
  if (state == nullptr) return path == "/subscribers" && subscribers != nullptr ? Route::Subscribers : Route::None;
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
  std::string out(beast::detail::base64::encoded_size(sizeof digest), '\0');
  out.resize(beast::detail::base64::encode(out.data(), digest, sizeof digest));
  return out;
}

// The 101 answer: no subprotocol and no extensions, whatever the client offered.
http::response<http::empty_body> switching_protocols(const Request& req) {
  auto key = req[http::field::sec_websocket_key];
  http::response<http::empty_body> res(http::status::switching_protocols, 11);
  res.set(http::field::connection, "upgrade");
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::sec_websocket_accept, websocket_accept(std::string_view(key.data(), key.size())));
  return res;
}


// Who is upgrading: the peer's address, and when the subscriber list is
// served, X-Forwarded-For (repeated lines joined as one list) and User-Agent,
// each as given up to the cap.
PeerInfo peer_of(const tcp::socket& socket, const Request& req, bool with_headers) {
  boost::system::error_code ec;
  const tcp::endpoint address = socket.remote_endpoint(ec);
  if (!with_headers) return PeerInfo(address, nullptr, nullptr);
  std::string forwarded;
  bool has_forwarded = false;
  for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end && forwarded.size() < PeerInfo::kMaxHeader;
       ++it) {
    if (has_forwarded) forwarded += ", ";
    has_forwarded = true;
    const auto v = it->value();
    forwarded.append(v.data(), std::min(v.size(), PeerInfo::kMaxHeader));
  }
  const std::string_view forwarded_view(forwarded);
  const auto agent_at = req.find(http::field::user_agent);
  std::string_view agent;
  if (agent_at != req.end()) agent = std::string_view(agent_at->value().data(), agent_at->value().size());
  return PeerInfo(address, has_forwarded ? &forwarded_view : nullptr, agent_at != req.end() ? &agent : nullptr);
}

void count_drop(const char* reason) { metrics::http_connections_dropped_total().with(reason).inc(); }

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

enum class ReadEnd { Done, Closed, TimedOut, OverBudget, Malformed };

// Gives the buffer room for `size` bytes in all, allocated at once, so that
// the buffer never reallocates behind the lease's back. While the old and the
// new allocation both exist the lease holds room for both: the budget counts
// every byte the request buffers take, moves included.
bool resize_within(RequestBuffer& buffer, HttpBudget::Lease& lease, std::size_t size) {
  if (!lease.reserve(lease.bytes() + size)) return false;
  RequestBuffer resized;
  resized.max_size(size);
  resized.reserve(size);
  resized.commit(asio::buffer_copy(resized.prepare(buffer.size()), buffer.data()));
  buffer = std::move(resized);
  lease.release_to(size);
  return true;
}

// Reads one request into the parser, growing the buffer within the lease.
// The stream's expiry bounds the whole read.
asio::awaitable<ReadEnd> read_request(beast::tcp_stream& stream, RequestBuffer& buffer,
                                      http::request_parser<DiscardedBody>& parser, HttpBudget::Lease& lease) {
  for (;;) {
    if (buffer.size() >= buffer.max_size()) {
      const std::size_t want = std::min(kMaxBuffer, 2 * buffer.max_size());
      if (want <= buffer.max_size() || !resize_within(buffer, lease, want)) co_return ReadEnd::OverBudget;
    }
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kToken);
    if (ec == http::error::buffer_overflow) continue;
    if (ec == beast::error::timeout) co_return ReadEnd::TimedOut;
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted)
      co_return ReadEnd::Closed;
    if (ec) co_return parser.got_some() || buffer.size() > 0 ? ReadEnd::Malformed : ReadEnd::Closed;
    if (parser.is_done()) co_return ReadEnd::Done;
  }
}

// Writes an answer within the write limit; false when it was not taken.
template <class Message>
asio::awaitable<bool> write_answer(beast::tcp_stream& stream, Message& msg, bool head_only,
                                   std::chrono::milliseconds limit) {
  stream.expires_after(limit);
  boost::system::error_code ec;
  if (head_only) {
    http::response_serializer<typename Message::body_type> sr(msg);
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream, sr, kToken);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream, msg, kToken);
  }
  if (ec == beast::error::timeout) count_drop("write_timeout");
  co_return !ec;
}

}  // namespace

void refuse_busy(tcp::socket socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\n"
      "content-length: 20\r\nconnection: close\r\n\r\ntoo many connections";
  (void)!::send(socket.native_handle(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<void> serve_http_connection(tcp::socket socket, HttpBudget::Lease lease, ServerStatePtr state,
                                            ConnectionGroup* group,
                                            std::shared_ptr<const SubscriberDirectory> subscribers) {
  const auto accepted = std::chrono::steady_clock::now();
  const config::HttpLimits limits = lease.limits();
  beast::tcp_stream stream(std::move(socket));
  RequestBuffer buffer;
  if (!resize_within(buffer, lease, kFirstBuffer)) {
    count_drop("header_bytes");
    refuse_busy(stream.release_socket());
    co_return;
  }

  for (bool first = true;; first = false) {
    if (!first && buffer.size() == 0) {
      // A kept-alive connection: the next request must start in time.
      stream.expires_after(limits.keep_alive_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(buffer.max_size()), kToken);
      if (ec) break;
      buffer.commit(n);
      stream.expires_after(limits.request_header_timeout);
    } else {
      stream.expires_at(first ? accepted + limits.request_header_timeout
                              : std::chrono::steady_clock::now() + limits.request_header_timeout);
    }

    http::request_parser<DiscardedBody> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    const ReadEnd end = co_await read_request(stream, buffer, parser, lease);
    if (end == ReadEnd::TimedOut) count_drop("header_timeout");
    if (end == ReadEnd::OverBudget) count_drop("header_bytes");
    if (end == ReadEnd::Malformed) {
      // A request that does not parse gets a short 400 and the connection ends.
      auto res = make_response(http::status::bad_request, 11, kPlainText, "bad request");
      res.keep_alive(false);
      co_await write_answer(stream, res, false, limits.write_timeout);
    }
    if (end != ReadEnd::Done) break;

    auto& req = parser.get();
    const bool head = req.method() == http::verb::head;
    const auto target = std::string_view(req.target().data(), req.target().size());
    const Route route = find_route(split_target(target).first, state.get(), subscribers.get());

    Response res;
    if (route == Route::None) {
      res = make_response(http::status::not_found, req.version(), {}, {});
    } else if (req.method() != http::verb::get && !head) {
      res = make_response(http::status::method_not_allowed, req.version(), {}, {});
      res.set(http::field::allow, "GET,HEAD");
    } else if (route == Route::Health) {
      res = health(req.version(), *state);
    } else if (route == Route::Metrics) {
      res = metrics_page(req.version());
    } else if (route == Route::Subscribers) {
      res = co_await subscriber_list(req.version(), *subscribers);
    } else {
      auto outcome = handle_subscribe(req, *state);
      if (auto* refusal = std::get_if<Refusal>(&outcome)) {
        res = make_response(refusal->status, req.version(), kPlainText, std::move(refusal->body));
      } else {
        auto& accepted_sub = std::get<Acceptance>(outcome);
        auto upgrade = switching_protocols(req);
        // A client that does not take the 101 gives its slot back with it.
        if (!co_await write_answer(stream, upgrade, false, limits.write_timeout)) co_return;
        stream.expires_never();
        // Whatever the client sent after its request belongs to the WebSocket.
        std::string pending(static_cast<const char*>(buffer.data().data()), buffer.size());
        buffer = RequestBuffer();
        lease.reset();
        SubscriberSetup setup{delivery::LiveSettings{std::move(accepted_sub.filter), accepted_sub.max_message_size},
                              accepted_sub.compress, accepted_sub.require_hello, accepted_sub.cursor,
                              peer_of(stream.socket(), req, state->subscriber_list)};
        start_subscriber(stream.release_socket(), std::move(pending), std::move(setup), std::move(state),
                         std::move(accepted_sub.slot), *group);
        co_return;
      }
    }
    res.keep_alive(req.keep_alive());
    if (!co_await write_answer(stream, res, head, limits.write_timeout) || !res.keep_alive()) break;

    // Between requests the connection keeps only a small buffer.
    if (buffer.size() == 0 && buffer.capacity() > kFirstBuffer) {
      buffer = RequestBuffer();
      lease.release_to(0);
      if (!resize_within(buffer, lease, kFirstBuffer)) break;
    }
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace brinewick::ws

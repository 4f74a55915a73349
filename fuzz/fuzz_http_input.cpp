// The WebSocket listener's input path: arbitrary bytes from a client must end
// in answers the server is meant to give, or in a close, never in a crash or a
// hang. Two parts, both on every input:
//
// 1. The client-frame reader (ClientReader) on the input as a WebSocket byte
//    stream. It must find the same pings, close and error whether the bytes
//    arrive at once, one at a time or in odd-sized pieces; a ping carries at
//    most 125 bytes; the close reply is an echo of a valid close or 1002.
//
// 2. The real HTTP connection (serve_http_connection, with the subscriber
//    connection it hands an upgrade to) in-process, over a socket pair: the
//    input is what the client sends before it shuts its side down. What comes
//    back must be a series of HTTP answers with the statuses the listener
//    uses, where a 101 is followed only by pongs and one final Close frame,
//    and the connected-subscribers gauge is back to 0 afterwards.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>

#include "server/broadcast/channel.h"
#include "server/metrics/metrics.h"
#include "server/ws_server/http/http_session.h"
#include "server/ws_server/stream/server_state.h"
#include "server/ws_server/stream/websocket_codec.h"

namespace {

namespace asio = boost::asio;
using brinewick::ws::ClientEvent;
using brinewick::ws::ClientReader;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "input path property broken: %s: [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

bool valid_utf8(std::string_view s) {
  boost::beast::websocket::detail::utf8_checker c;
  return c.write(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) && c.finish();
}

// A Close payload the server may send: none, 1002 for a bad close, or an echo
// of a valid code with a UTF-8 reason.
bool valid_close_payload(std::string_view p) {
  if (p.empty()) return true;
  if (p.size() < 2 || p.size() > 125) return false;
  const auto code = static_cast<std::uint16_t>(static_cast<std::uint8_t>(p[0]) << 8 | static_cast<std::uint8_t>(p[1]));
  return brinewick::ws::is_valid_close_code(code) && valid_utf8(p.substr(2));
}

// ---- Part 1

struct Found {
  ClientEvent::Kind kind;
  std::string payload;
  std::string error;
  bool operator==(const Found&) const = default;
};

// Feeds the bytes in pieces of `step` and lists what the reader found, up to
// its close or error.
std::vector<Found> read_client_stream(const std::uint8_t* data, std::size_t size, std::size_t step) {
  ClientReader reader;
  std::vector<Found> found;
  ClientEvent ev;
  for (std::size_t off = 0; off < size;) {
    const std::size_t piece = std::min(step, size - off);
    std::size_t used = 0;
    while (used < piece) {
      const std::size_t n = reader.feed(data + off + used, piece - used, ev);
      if (n > piece - used) fail("reader consumed more than it was given");
      used += n;
      if (ev.kind == ClientEvent::Kind::None) {
        if (n == 0) fail("reader made no progress");
        continue;
      }
      found.push_back({ev.kind, ev.payload, ev.error});
      if (ev.kind == ClientEvent::Kind::Close || ev.kind == ClientEvent::Kind::Error) {
        // Nothing after a close or an error is read.
        ClientEvent after;
        if (reader.feed(data, size, after) != size || after.kind != ClientEvent::Kind::None)
          fail("reader went on after a close or an error");
        return found;
      }
    }
    off += piece;
  }
  return found;
}

void check_client_reader(const std::uint8_t* data, std::size_t size) {
  const auto whole = read_client_stream(data, size, size == 0 ? 1 : size);
  for (const Found& f : whole) {
    if (f.kind == ClientEvent::Kind::Ping && f.payload.size() > 125) fail("ping payload over 125 bytes");
    if (f.kind == ClientEvent::Kind::Close && !valid_close_payload(f.payload)) fail("close reply", f.payload);
    if (f.kind == ClientEvent::Kind::Error && f.error.empty()) fail("error without text");
  }
  if (read_client_stream(data, size, 1) != whole) fail("byte-at-a-time reading differs");
  if (read_client_stream(data, size, 7) != whole) fail("reading in 7-byte pieces differs");
}

// ---- Part 2

const brinewick::ws::ServerStatePtr& server_state() {
  // A limit of one: a subscriber left over from an earlier input would make
  // the next upgrade a capacity refusal, which check_answers rejects.
  static const auto sender = brinewick::broadcast::Sender<brinewick::PublishedEvent>::create(1024);
  static const auto state =
      std::make_shared<const brinewick::ws::ServerState>(brinewick::ws::ServerState{sender, 1, {}});
  return state;
}

// Checks the server frames that follow a 101: pongs, then exactly one Close,
// then nothing.
void check_websocket_output(std::string_view out) {
  bool closed = false;
  while (!out.empty()) {
    if (closed) fail("bytes after the Close frame");
    if (out.size() < 2) fail("truncated server frame");
    const auto b0 = static_cast<std::uint8_t>(out[0]), b1 = static_cast<std::uint8_t>(out[1]);
    if ((b0 & 0xf0) != 0x80 || (b1 & 0x80)) fail("server frame not final, reserved bits set or masked");
    std::uint64_t len = b1 & 0x7f;
    std::size_t hdr = 2;
    if (len >= 126) fail("control frame with an extended length");
    if (out.size() < hdr + len) fail("truncated server frame");
    const std::string_view payload = out.substr(hdr, len);
    switch (b0 & 0x0f) {
      case 0x8:
        if (!valid_close_payload(payload)) fail("server close payload", payload);
        closed = true;
        break;
      case 0xA:
        break;
      default:
        fail("server sent a frame other than pong or close");
    }
    out.remove_prefix(hdr + len);
  }
  if (!closed) fail("the WebSocket ended without a Close frame");
}

std::size_t content_length(std::string_view head) {
  const std::string_view name = "\r\nContent-Length: ";
  const auto at = head.find(name);
  if (at == std::string_view::npos) return 0;
  std::size_t n = 0;
  for (std::size_t i = at + name.size(); i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i)
    n = n * 10 + static_cast<std::size_t>(head[i] - '0');
  return n;
}

void check_answers(std::string_view out) {
  while (!out.empty()) {
    if (out.substr(0, 9) != "HTTP/1.1 " && out.substr(0, 9) != "HTTP/1.0 ") fail("not an HTTP answer", out);
    const auto end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) fail("answer head never ends", out);
    const std::string_view head = out.substr(0, end + 2);
    const int status = std::atoi(std::string(out.substr(9, 3)).c_str());
    out.remove_prefix(end + 4);
    if (status == 101) {
      check_websocket_output(out);
      return;
    }
    if (status != 200 && status != 400 && status != 404 && status != 405 && status != 426 && status != 503)
      fail("unexpected status", head);
    if (status == 503 && head.find("text/plain") != std::string_view::npos &&
        out.substr(0, 22) == "at subscriber capacity")
      fail("capacity refusal: a subscriber outlived its connection");
    // A HEAD answer announces a length but carries no body; every body this
    // listener sends is plain text or the metrics page, never "HTTP/".
    const std::size_t len = content_length(head);
    if (out.substr(0, 5) != "HTTP/" && !out.empty()) {
      if (out.size() < len) fail("answer body cut short", head);
      const bool parse_failure = status == 400 && out.substr(0, len) == "bad request";
      out.remove_prefix(len);
      if (parse_failure && !out.empty()) fail("bytes after the answer to an unparsable request");
    }
  }
}

void check_connection(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  asio::io_context io;
  // The socket pair stands in for the TCP connection.
  asio::ip::tcp::socket server(io);
  server.assign(asio::ip::tcp::v4(), fds[0]);
  asio::local::stream_protocol::socket client(io, asio::local::stream_protocol(), fds[1]);

  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string output;
  static const auto budget = std::make_shared<brinewick::ws::HttpBudget>(brinewick::config::HttpLimits{});
  // The connection's loop is this io_context. No event is ever sent here, so
  // the group is not started: connections are woken only by their own
  // readers (pings, the end).
  brinewick::ws::ConnectionGroup group(io.get_executor(), server_state()->sender);
  asio::co_spawn(server.get_executor(),
                 brinewick::ws::serve_http_connection(std::move(server), std::move(*budget->admit()), server_state(),
                                                      &group),
                 asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto token = asio::as_tuple(asio::use_awaitable);
        co_await asio::async_write(client, asio::buffer(input), token);
        boost::system::error_code ignored;
        client.shutdown(asio::socket_base::shutdown_send, ignored);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char buf[16384];
        for (;;) {
          auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          output.append(buf, n);
          if (ec) break;
        }
      },
      asio::detached);
  io.run();

  check_answers(output);
  if (brinewick::metrics::subscribers_connected().get() != 0) fail("connected gauge not back to 0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_client_reader(data, size);
  check_connection(data, size);
  return 0;
}

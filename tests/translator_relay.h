// A relay stand-in for the translator tests: a WebSocket server on
// 127.0.0.1 that plays a list of relay messages, honours ?cursor=N and cuts
// connections short on request.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace translator_test {

namespace relay_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One message the relay stand-in sends.
struct Message {
  std::string bytes;
  std::optional<std::int64_t> seq;  // messages without one go out on the first connection only
  bool text = false;
};

// How the relay stand-in treats a connection once it has sent `after`
// messages on it (when it had more to send).
struct Cut {
  enum How {
    Drop,  // closes the TCP connection without a close frame
    Mute,  // keeps it open and falls silent: sends nothing, reads nothing, answers no ping
    Hold,  // keeps reading, so answers pings, but sends nothing more
  };
  std::size_t after;
  How how = Drop;
};

// A relay stand-in: a WebSocket server on 127.0.0.1, over TLS when given a
// context, that honours ?cursor=N (sends only messages with a larger seq) and
// treats connection k as cuts[k] says. A connection that has sent everything
// is held open until the translator leaves. With a pace, it waits that long
// between messages.
class FakeRelay {
 public:
  FakeRelay(std::vector<Message> messages, std::vector<Cut> cuts = {}, ssl::context* tls = nullptr,
            std::chrono::microseconds pace = {})
      : messages_(std::move(messages)), cuts_(std::move(cuts)), tls_(tls), pace_(pace),
        acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeRelay() {
    stop_ = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (held_fd_ >= 0) ::shutdown(held_fd_, SHUT_RDWR);
    }
    // Unblocks the accept.
    boost::system::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return targets_;
  }
  // TLS handshakes that failed: the translator turned the certificate down.
  std::size_t tls_refusals() const { return tls_refusals_; }
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout = 15s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (targets().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  void serve() {
    for (std::size_t conn = 0; !stop_; ++conn) {
      tcp::socket sock(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec || stop_) return;
      if (tls_ == nullptr) {
        serve_connection(std::move(sock), conn);
        continue;
      }
      beast::ssl_stream<tcp::socket> stream(std::move(sock), *tls_);
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) {
        ++tls_refusals_;
        continue;
      }
      serve_connection(std::move(stream), conn);
    }
  }

  template <class Stream>
  void serve_connection(Stream stream, std::size_t conn) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(stream, buf, req, ec);
    if (ec) return;
    const std::string target(req.target());
    {
      std::lock_guard<std::mutex> lock(mu_);
      targets_.push_back(target);
    }
    std::optional<std::int64_t> cursor;
    if (auto at = target.find("cursor="); at != std::string::npos) cursor = std::stoll(target.substr(at + 7));
    auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
    ws->accept(req, ec);
    if (ec) return;
    const Cut cut = conn < cuts_.size() ? cuts_[conn] : Cut{SIZE_MAX};
    std::size_t sent = 0;
    bool cut_short = false;
    for (const Message& m : messages_) {
      if (m.seq ? (cursor && *m.seq <= *cursor) : conn > 0) continue;
      if (sent == cut.after) {
        cut_short = true;
        break;
      }
      if (stop_) return;
      if (pace_.count() > 0 && sent > 0) std::this_thread::sleep_for(pace_);
      ws->binary(!m.text);
      ws->write(asio::buffer(m.bytes), ec);
      if (ec) return;
      ++sent;
    }
    auto& sock = beast::get_lowest_layer(*ws);
    switch (cut_short ? cut.how : Cut::Hold) {
      case Cut::Drop:
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
        return;
      case Cut::Mute:
        muted_.push_back(ws);
        return;
      case Cut::Hold:
        break;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_fd_ = sock.native_handle();
    }
    if (stop_) ::shutdown(held_fd_, SHUT_RDWR);
    // Held open until the translator leaves or the test ends; reading
    // answers the translator's pings.
    beast::flat_buffer rb;
    while (!ec) ws->read(rb, ec);
    std::lock_guard<std::mutex> lock(mu_);
    held_fd_ = -1;
  }

  std::vector<Message> messages_;
  std::vector<Cut> cuts_;
  ssl::context* tls_;
  std::chrono::microseconds pace_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> tls_refusals_{0};
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::shared_ptr<void>> muted_;  // touched by the serving thread only
  int held_fd_ = -1;
  std::thread thread_;
};

}  // namespace relay_detail

using relay_detail::Cut;
using relay_detail::FakeRelay;
using relay_detail::Message;

}  // namespace translator_test

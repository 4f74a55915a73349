// brinewick-tail: subscribes to a brinewick-server and prints the events it
// receives, one per line.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/percent_encode.h"
#include "core/dictionary.h"
#include "core/util/tool_line.h"
#include "checks.h"
#include "cursor.h"
#include "decompress.h"
#include "progress.h"
#include "reconnect.h"
#include "summary.h"

namespace {

// Each source file names the libraries for itself: aliases in a shared
// header would reach every file that includes it.
namespace tail = brinewick::tail;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// The catching-up line while it may be on the screen; whatever else goes to
// the terminal takes it off first, so that no text lands at its end.
tail::CatchUp* status_line = nullptr;

// Cheap to call before each write to the terminal: with no status line on the screen, clear()
// gives an empty string and no control codes are sent. The pointer stays null until main prepares
// a run from a cursor, so messages about bad options can pass through here too.
void clear_status_line() {
  if (status_line == nullptr) return;
  const std::string clear = status_line->clear();
  if (!clear.empty()) std::fputs(clear.c_str(), stderr);
}

// With --quiet only the summary and the errors are written.
bool quiet = false;

// Errors and the summary.
template <class... Args>
void log(fmt::format_string<Args...> f, Args&&... args) {
  clear_status_line();
  brinewick::util::print_tool_line("brinewick-tail", f, std::forward<Args>(args)...);
}

// Everything else, left out with --quiet.
template <class... Args>
void note(fmt::format_string<Args...> f, Args&&... args) {
  if (!quiet) log(f, std::forward<Args>(args)...);
}

struct Url {
  bool tls = false;    // wss://
  std::string host;    // without brackets for IPv6
  std::string port;
  std::string target;  // path and query
  std::string host_header;

  // The URL without its query, for messages.
  std::string display() const {
    return (tls ? "wss://" : "ws://") + host_header + target.substr(0, target.find('?'));
  }
};

// ws://HOST[:PORT][/PATH][?QUERY] or wss://...; the path defaults to
// /subscribe, the port to 80 and 443.
std::optional<Url> parse_url(std::string_view s, std::string& why) {
  Url u;
  if (s.starts_with("wss://")) {
    u.tls = true;
    u.port = "443";
    s.remove_prefix(6);
  } else if (s.starts_with("ws://")) {
    u.port = "80";
    s.remove_prefix(5);
  } else {
    why = "the URL must start with ws:// or wss://";
    return std::nullopt;
  }
  const std::size_t slash = s.find_first_of("/?");
  std::string_view authority = s.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
  if (authority.starts_with('[')) {  // [IPv6]:port
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      why = "unterminated [ in the host";
      return std::nullopt;
    }
    u.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(':')) u.port = std::string(authority.substr(1));
    else if (!authority.empty()) u.host.clear();
  } else {
    const std::size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  if (u.host.empty() || u.port.empty() || u.port.find_first_not_of("0123456789") != std::string::npos) {
    why = u.tls ? "expected wss://HOST:PORT" : "expected ws://HOST:PORT";
    return std::nullopt;
  }
  u.host_header = std::string(s.substr(0, slash));
  if (rest == "/" || rest.starts_with("/?")) rest.remove_prefix(1);
  if (rest.empty() || rest.starts_with('?')) u.target = "/subscribe";
  u.target += rest;
  return u;
}

using brinewick::percent_encode;

struct Options {
  std::string url = "ws://127.0.0.1:8080";
  std::vector<std::string> collections;
  std::vector<std::string> dids;
  bool compress = false;
  bool pretty = false;
  bool quiet = false;
  std::uint64_t count = 0;  // 0: no limit
  double duration = 0;      // seconds; 0: no limit
  std::string cursor;  // as given
  std::string cursor_file;
  std::string options_json;  // the payload of the options message; empty: none sent
  bool hello = false;
  std::string max_message_size;  // checked by whole_number_check
  bool reconnect = false;
  std::string ca_file;  // extra trust anchors for wss://
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Everything one run shares between its connections and the stop triggers.
struct Run {
  explicit Run(net::io_context& context)
      : ioc(context), signals(context, SIGINT, SIGTERM, SIGHUP), deadline(context), pause(context) {}

  net::io_context& ioc;
  net::signal_set signals;
  net::steady_timer deadline;
  net::steady_timer pause;  // the wait before reconnecting
  // The connection of the moment: its polite close once open, and the end
  // of the attempt before that. Empty between connections.
  std::function<void()> close_ws;
  std::function<void()> cancel_ws;
  std::uint64_t connection = 0;  // counts the connections opened; helpers of an earlier one leave it alone
  bool open = false;      // a connection is open (handshake done)
  bool ever_open = false;
  bool stopping = false;  // we asked for the end
  bool writing = false;   // the options message is on its way; a close waits for it
  bool close_after_write = false;
  std::optional<Clock::time_point> options_sent_at;  // when the options message started out, on this connection
  int status = 0;
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;  // payload bytes as received
  std::optional<std::int64_t> last_time_us;  // of the latest event that had one
  Clock::time_point opened_at{};  // of the first connection
  Clock::time_point closed_at{};  // of the last one

  // Ends the run: a polite close once open, else the attempt or the wait
  // before the next one is dropped.
  void stop() {
    if (stopping) return;
    stopping = true;
    pause.cancel();
    if (open && writing) {
      close_after_write = true;  // one write at a time: the close is one too
    } else if (open && close_ws) {
      close_ws();
    } else if (cancel_ws) {
      cancel_ws();
    }
  }
};

// Collects event lines for standard output. On a terminal each line is written at once; otherwise
// lines pile up until they reach 64 KiB or until the session sees a pause and calls flush(). After
// a failed write ok_ stays false, so every later flush reports the loss.
class Output {
 public:
  explicit Output(bool flush_each) : flush_each_(flush_each) {}
  ~Output() { flush(); }
  // False once standard output is gone (e.g. the reader of a pipe quit).
  bool line(std::string_view s) {
    buf_ += s;
    buf_ += '\n';
    return (flush_each_ || buf_.size() >= 64 * 1024) ? flush() : true;
  }
  bool flush() {
    if (buf_.empty()) return ok_;
    if (flush_each_) clear_status_line();  // the same terminal, most likely
    if (ok_ && (std::fwrite(buf_.data(), 1, buf_.size(), stdout) != buf_.size() || std::fflush(stdout) != 0))
      ok_ = false;
    // Cleared after a failure too, so that lines handed in later cannot make the buffer grow
    // without end.
    buf_.clear();
    return ok_;
  }

 private:
  std::string buf_;
  bool flush_each_;
  bool ok_ = true;
};

// What the run asked the server for, held against what comes, and which of
// the notices about a server that ignores part of it were given (each once).
struct Expect {
  std::optional<std::int64_t> cursor;
  std::int64_t start_us = 0;  // the wall clock when the run started
  tail::Wanted query;         // --collection, --did, --max-message-size
  bool options_given = false;
  std::optional<tail::Wanted> with_options;  // the filter once the options message applies; nullopt: unknown
  bool hello = false;
  bool first_seen = false;
  bool said_hello = false;
  bool said_query = false;
  bool said_options = false;
  std::uint64_t checked = 0;
};

// A server that ignored a filter shows it within the first events; checking
// stops after this many, so a long run does not parse every event twice.
constexpr std::uint64_t kMaxChecked = 10'000;
// Events already on their way when the options message reached the server
// went through the filter it had before.
constexpr auto kOptionsGrace = std::chrono::seconds(2);
// With --hello the options message waits this long, so that a server which
// ignores requireHello can show it by sending events before it.
constexpr auto kHelloDelay = std::chrono::milliseconds(500);

namespace json = boost::json;

std::string text_of(const json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key); v != nullptr && v->is_string()) return std::string(v->get_string());
  return {};
}

std::optional<tail::EventFacts> facts_of(std::string_view text) {
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  tail::EventFacts f;
  f.size = text.size();
  f.kind = text_of(o, "kind");
  f.did = text_of(o, "did");
  if (const auto* c = o.if_contains("commit"); c != nullptr && c->is_object()) {
    if (const auto* col = c->get_object().if_contains("collection"); col != nullptr && col->is_string())
      f.collection = std::string(col->get_string());
  }
  return f;
}

// The filter once the options payload replaces what it names; nullopt when
// the payload is not what the server takes (it will say so itself).
std::optional<tail::Wanted> with_options(const std::string& payload, const tail::Wanted& query) {
  boost::system::error_code ec;
  const json::value v = json::parse(payload, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  tail::Wanted w = query;
  const auto list = [&](std::string_view key, std::vector<std::string>& into) {
    const auto* a = o.if_contains(key);
    if (a == nullptr) return true;
    if (!a->is_array()) return false;
    std::vector<std::string> values;
    for (const auto& e : a->get_array()) {
      if (!e.is_string()) return false;
      values.emplace_back(e.get_string());
    }
    into = tail::split_list(values);
    return true;
  };
  if (!list("wantedCollections", w.collections) || !list("wantedDids", w.dids)) return std::nullopt;
  if (const auto* m = o.if_contains("maxMessageSizeBytes")) {
    if (m->is_uint64()) w.max_size = m->get_uint64();
    else if (m->is_int64() && m->get_int64() >= 0) w.max_size = static_cast<std::uint64_t>(m->get_int64());
    else return std::nullopt;
  }
  return w;
}

const char* flag_of(tail::Exclusion::By by) {
  switch (by) {
    case tail::Exclusion::By::collection: return "--collection";
    case tail::Exclusion::By::did: return "--did";
    case tail::Exclusion::By::size: return "--max-message-size";
  }
  return "the filter";
}

// Says, once each, what an event shows about the server having ignored part
// of the request.
void check_event(Expect& x, const Run& r, std::string_view text, std::optional<std::int64_t> time_us) {
  if (!x.first_seen) {
    x.first_seen = true;
    if (x.cursor && time_us) {
      if (const std::string n = tail::cursor_notice(*x.cursor, x.start_us, *time_us); !n.empty()) note("{}", n);
    }
  }
  if (x.hello && !r.options_sent_at && !x.said_hello) {
    x.said_hello = true;
    note("events came before the hello (the --options message) was sent: the server ignores requireHello; it may "
         "not take options by message");
  }
  if (x.checked >= kMaxChecked) return;
  const tail::Wanted* w = &x.query;
  if (x.options_given && r.options_sent_at) {
    if (Clock::now() - *r.options_sent_at < kOptionsGrace || !x.with_options) return;
    w = &*x.with_options;
  }
  if (!w->restricts() || (w == &x.query ? x.said_query : x.said_options)) return;
  const auto facts = facts_of(text);
  if (!facts) return;
  ++x.checked;
  const auto out = tail::excluded_by(*w, *facts);
  if (!out) return;
  if (w != &x.query) {
    x.said_options = true;
    note("the server sent {}, which the --options message leaves out: it may not take options by message",
         out->what);
  } else if (x.said_query = true; out->by == tail::Exclusion::By::collection && x.query.prefix()) {
    note("the server sent {}, outside the collection prefix {}: it may not take collection prefixes", out->what,
         *x.query.prefix());
  } else {
    note("the server sent {}, which {} leaves out: it ignores that option", out->what, flag_of(out->by));
  }
}

// Sends the options message on connection `gen`, after the delay; a close
// asked for meanwhile goes out after it.
template <class Ws>
net::awaitable<void> send_options(Run& r, std::shared_ptr<Ws> ws, std::uint64_t gen, std::string message,
                                  Clock::duration delay) {
  if (delay > Clock::duration::zero()) {
    net::steady_timer timer(co_await net::this_coro::executor);
    timer.expires_after(delay);
    beast::error_code ec;
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
  if (r.stopping || !r.open || r.connection != gen) co_return;
  r.writing = true;
  r.options_sent_at = Clock::now();
  ws->text(true);
  beast::error_code ec;
  co_await ws->async_write(net::buffer(message), net::redirect_error(net::use_awaitable, ec));
  if (r.connection != gen) co_return;  // a later connection has flags of its own
  r.writing = false;
  if (r.close_after_write) {
    ws->async_close(websocket::close_code::normal, [ws](beast::error_code) {});
  } else if (ec && !r.stopping && r.open) {
    log("cannot send the options message: {}", ec.message());
  }
}

// A server that does not take collection prefixes reads one as an exact
// collection name, which no event matches: it sends nothing at all, so the
// only sign is the silence.
constexpr auto kQuietPrefix = std::chrono::seconds(10);

net::awaitable<void> hint_quiet_prefix(Run& r, std::string prefix) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(kQuietPrefix);
  beast::error_code ec;
  co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  if (ec || r.stopping || r.events > 0) co_return;
  note("no event in {} s for the collection prefix {}: a server that does not take collection prefixes reads it as "
       "an exact collection name, which nothing matches",
       std::chrono::duration_cast<std::chrono::seconds>(kQuietPrefix).count(), prefix);
}

// Redraws (terminal) or repeats (otherwise) the catching-up line until the
// stream is live, connection `gen` ends or the run ends. Events are counted
// from `base`, those received before this connection.
net::awaitable<void> catch_up(Run& r, tail::CatchUp& progress, std::uint64_t gen, std::uint64_t base) {
  net::steady_timer timer(co_await net::this_coro::executor);
  while (!r.stopping && !progress.live()) {
    timer.expires_after(std::chrono::milliseconds(250));
    beast::error_code ec;
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    if (ec || r.stopping || !r.open || r.connection != gen) break;
    const auto now_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    const std::string text = progress.tick(Clock::now(), now_us.count(), r.events - base, r.last_time_us);
    if (!text.empty()) std::fputs(text.c_str(), stderr);
  }
}

// A subscription that dropped and has not come back yet.
struct Down {
  std::string why;  // what ended the connection
  Clock::time_point since;
  int attempts = 0;  // made since, the one under way included
  std::string last;  // what the last failed attempt met
};

// How one connection (or attempt at one) ended.
struct Outcome {
  enum class Kind {
    stopped,  // the end the run asked for: a signal, --count, --duration, a closed output
    refused,  // the upgrade was answered with something other than 101
    failed,   // no WebSocket connection: resolving, connecting, TLS or the handshake failed
    dropped,  // an open connection was ended by the server or the network
  } kind = Kind::stopped;
  std::string text;          // what to say about it
  bool error = false;        // ends the run with status 1
  bool retry = false;        // another attempt may get past it
  bool opened = false;       // the handshake was done
  std::uint64_t events = 0;  // received on this connection

  // An end that gives the run status 1, unless another attempt follows.
  static Outcome ended(Kind kind, std::string text, bool retry) {
    Outcome o;
    o.kind = kind;
    o.text = std::move(text);
    o.error = true;
    o.retry = retry;
    return o;
  }
};

template <class Ws>
constexpr bool kTls = false;
template <>
constexpr bool kTls<TlsWs> = true;

// Sets what the server's certificate must name: the host's IP address when
// the URL gives one, else its DNS name, which also goes out as SNI (a TLS
// server name may not be an address).
std::optional<std::string> expect_name(SSL* ssl, const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) return "cannot set the expected address";
    return std::nullopt;
  }
  // What the SSL_set_tlsext_host_name macro expands to, without its casts.
  if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) != 1)
    return "cannot set the TLS server name";
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1) return "cannot set the expected host name";
  return std::nullopt;
}

// Why a certificate was not trusted, with what may help.
std::string untrusted(long verify, const Url& url) {
  std::string why = X509_verify_cert_error_string(verify);
  switch (verify) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      why += " (a certificate authority that is not in the system's trust store can be given with --ca-file)";
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      why += " (the certificate is not for " + url.host + ")";
      break;
    default:
      break;
  }
  return why;
}

// One connection on ws, from resolving the host to its end (see
// connect_once).
template <class Ws>
net::awaitable<Outcome> run_connection(Run& r, std::shared_ptr<Ws> ws, const Options& o, const Url& url,
                                       const std::string& target, const Down* down, tail::FrameDecoder* decoder,
                                       Output& out, tail::CatchUp* progress, Expect& expect) {
  Outcome result;
  auto& tcp_layer = beast::get_lowest_layer(*ws);
  beast::error_code ec;
  try {
    tcp::resolver resolver(r.ioc);
    const auto endpoints = co_await resolver.async_resolve(url.host, url.port, net::use_awaitable);
    if (r.stopping) throw beast::system_error(net::error::operation_aborted);
    tcp_layer.expires_after(std::chrono::seconds(10));
    co_await tcp_layer.async_connect(endpoints, net::use_awaitable);

    if constexpr (kTls<Ws>) {
      if (const auto why = expect_name(ws->next_layer().native_handle(), url.host)) {
        co_return Outcome::ended(Outcome::Kind::failed,
                                 fmt::format("cannot subscribe to {}: {}", url.host_header, *why), false);
      }
      tcp_layer.expires_after(std::chrono::seconds(10));
      co_await ws->next_layer().async_handshake(ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
      if (ec && !r.stopping) {
        const long verify = SSL_get_verify_result(ws->next_layer().native_handle());
        // A certificate that is not trusted stays so: no other attempt.
        if (verify != X509_V_OK) {
          co_return Outcome::ended(Outcome::Kind::failed,
                                   fmt::format("cannot subscribe to {}: the server's certificate is not trusted: {}",
                                               url.host_header, untrusted(verify, url)),
                                   false);
        }
        co_return Outcome::ended(Outcome::Kind::failed,
                                 fmt::format("cannot subscribe to {}: TLS handshake: {}", url.host_header, ec.message()),
                                 true);
      }
      if (ec) throw beast::system_error(ec);
    }
    tcp_layer.expires_never();  // the WebSocket stream keeps its own timeouts from here on

    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);  // also bounds the closing handshake
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws->set_option(timeouts);
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::user_agent, "brinewick-tail"); }));
    ws->read_message_max(64 * 1024 * 1024);

    // The handshake reads the whole HTTP response, body included, so a
    // refusal's explanation is in res.body().
    websocket::response_type res;
    co_await ws->async_handshake(res, url.host_header, target, net::redirect_error(net::use_awaitable, ec));
    if (ec == websocket::error::upgrade_declined) {
      std::string body = res.body();
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
      result = Outcome::ended(Outcome::Kind::refused, fmt::format("refused: HTTP {}: {}", res.result_int(), body),
                              tail::refusal_may_pass(res.result_int()));
    } else if (ec) {
      throw beast::system_error(ec);
    } else {
      const std::uint64_t gen = ++r.connection;
      r.open = true;
      r.writing = false;
      r.close_after_write = false;
      r.options_sent_at.reset();
      result.opened = true;
      const auto now = Clock::now();
      const bool first = !r.ever_open;
      if (first) {
        r.ever_open = true;
        r.opened_at = now;
        note("subscribed to {}{}", url.host_header, target);
      } else if (down != nullptr) {
        const auto since = std::chrono::duration<double>(now - down->since).count();
        const std::string from = r.last_time_us ? fmt::format("with cursor={}", *r.last_time_us)
                                 : expect.cursor ? fmt::format("with cursor={}", *expect.cursor)
                                                 : std::string("with the first request's query (no event seen yet)");
        log("reconnected to {} {} after {} (attempt {}, {:.1f} s after the drop)", url.display(), from, down->why,
            down->attempts, since);
      }
      if (r.stopping) r.close_ws();  // a signal came during the handshake

      if (!o.options_json.empty() && !r.stopping) {
        std::string message = R"({"type":"options_update","payload":)" + o.options_json + "}";
        net::co_spawn(r.ioc,
                      send_options(r, ws, gen, std::move(message), o.hello ? kHelloDelay : Clock::duration::zero()),
                      net::detached);
      }
      if (const auto prefix = expect.query.prefix(); first && prefix && !r.stopping) {
        net::co_spawn(r.ioc, hint_quiet_prefix(r, *prefix), net::detached);
      }
      if (progress != nullptr && !progress->live()) {
        *progress = tail::CatchUp(progress->redraw(), now);  // quiet is counted from here
        net::co_spawn(r.ioc, catch_up(r, *progress, gen, r.events), net::detached);
      }

      beast::flat_buffer buf;
      bool warned_binary = false;
      for (;;) {
        const std::size_t n = co_await ws->async_read(buf, net::redirect_error(net::use_awaitable, ec));
        if (ec) {
          // The Close frame's code and reason are kept even when taking the
          // connection down afterwards fails (the server may not wait for
          // the answer), so they come first.
          const auto& reason = ws->reason();
          if (r.stopping) break;  // the end we asked for
          result.kind = Outcome::Kind::dropped;
          result.retry = true;
          if (reason.code != websocket::close_code::none) {
            const std::string why(reason.reason.data(), reason.reason.size());
            result.text = fmt::format("closed by the server: {}{}{}", static_cast<unsigned>(reason.code),
                                      why.empty() ? "" : " ", why);
            result.error = reason.code != websocket::close_code::normal;
          } else if (ec == websocket::error::closed) {
            result.text = "closed by the server (no close code)";
          } else {
            result.text = fmt::format("connection lost: {}", ec.message());
            result.error = true;
          }
          break;
        }
        if (r.stopping) {  // messages that were on their way when we asked to close
          buf.consume(buf.size());
          continue;
        }
        ++r.events;
        r.bytes += n;
        const std::string_view payload(static_cast<const char*>(buf.data().data()), buf.size());
        std::string decoded;
        std::string_view text = payload;
        bool readable = true;
        if (ws->got_binary()) {
          if (decoder == nullptr) {
            if (!warned_binary) note("received binary frames; they are shown only with --compress");
            warned_binary = true;
            readable = false;
          } else {
            try {
              decoded = decoder->decode(payload);
              text = decoded;
            } catch (const std::exception& e) {
              log("cannot decompress event {}: {}", r.events, e.what());
              r.status = 1;
              r.stop();
              readable = false;
            }
          }
        }
        if (readable) {
          const auto t = tail::find_time_us(text);
          if (t) r.last_time_us = *t;
          check_event(expect, r, text, t);
        }
        const bool show = readable && !o.quiet;
        if (show && !out.line(o.pretty ? tail::summarize(text) : std::string(text))) {
          r.stop();  // standard output closed: nothing more to do
        }
        buf.consume(buf.size());
        // Write out what we have whenever the stream pauses, so that a slow
        // stream shows up at once even through a pipe.
        beast::error_code avail_ec;
        if (tcp_layer.socket().available(avail_ec) == 0 && !out.flush()) r.stop();
        if (o.count > 0 && r.events >= o.count) r.stop();
      }
    }
  } catch (const std::exception& e) {
    if (!r.stopping) {
      const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
      result = Outcome::ended(Outcome::Kind::failed,
                              fmt::format("cannot subscribe to {}: {}", url.host_header,
                                          se != nullptr ? se->code().message() : e.what()),
                              true);
    }
  }
  co_return result;
}

// One connection, from resolving the host to its end. `down` is the drop
// this connection recovers from, if any: its opening is then said in the one
// reconnect line.
template <class Ws>
net::awaitable<Outcome> connect_once(Run& r, const Options& o, const Url& url, const std::string& target,
                                     ssl::context* tls, const Down* down, tail::FrameDecoder* decoder, Output& out,
                                     tail::CatchUp* progress, Expect& expect) {
  std::shared_ptr<Ws> ws;
  if constexpr (kTls<Ws>) {
    ws = std::make_shared<Ws>(r.ioc, *tls);
  } else {
    ws = std::make_shared<Ws>(r.ioc);
  }
  r.cancel_ws = [ws] { beast::get_lowest_layer(*ws).cancel(); };
  r.close_ws = [ws] { ws->async_close(websocket::close_code::normal, [ws](beast::error_code) {}); };
  const std::uint64_t events_before = r.events;
  Outcome result = co_await run_connection(r, ws, o, url, target, down, decoder, out, progress, expect);
  if (r.stopping) result.kind = Outcome::Kind::stopped;
  if (result.opened) r.closed_at = Clock::now();
  result.events = r.events - events_before;
  r.open = false;
  r.close_ws = nullptr;
  r.cancel_ws = nullptr;
  // Whatever the connection's helpers still wait for ends with the socket.
  beast::get_lowest_layer(*ws).close();
  co_return result;
}

// What a connection's end says when the run ends with it.
void report(Run& r, const Outcome& end) {
  switch (end.kind) {
    case Outcome::Kind::stopped:
      return;
    case Outcome::Kind::refused:
      clear_status_line();
      std::fputs((end.text + "\n").c_str(), stderr);
      break;
    case Outcome::Kind::failed:
    case Outcome::Kind::dropped:
      if (end.error) log("{}", end.text);
      else note("{}", end.text);
      break;
  }
  if (end.error) r.status = 1;
}

// The run's connections: one, or with --reconnect one after another while
// each ends in a drop that another attempt may get past.
net::awaitable<void> session(Run& r, const Options& o, const Url& url, ssl::context* tls, tail::FrameDecoder* decoder,
                             Output& out, tail::CatchUp* progress, Expect& expect) {
  tail::Backoff backoff;
  std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> spread(0.0, 1.0);
  std::optional<Down> down;
  for (;;) {
    // After a drop the stream goes on from the last event seen; that event
    // comes again (the cursor is inclusive).
    const std::string target = down && r.last_time_us ? tail::with_cursor(url.target, *r.last_time_us) : url.target;
    if (down) ++down->attempts;
    const Down* recovering = down ? &*down : nullptr;
    // Not a conditional expression over the two: g++ 12 destroys the result
    // of a co_await in one twice.
    Outcome end;
    if (url.tls) {
      end = co_await connect_once<TlsWs>(r, o, url, target, tls, recovering, decoder, out, progress, expect);
    } else {
      end = co_await connect_once<PlainWs>(r, o, url, target, tls, recovering, decoder, out, progress, expect);
    }
    if (end.opened) down.reset();
    if (end.events > 0) backoff.reset();
    if (end.kind == Outcome::Kind::stopped) break;
    // Only a subscription that was once open is taken up again: a first
    // attempt that fails says so at once (a wrong address, say).
    if (!o.reconnect || !end.retry || (!end.opened && !down)) {
      report(r, end);
      break;
    }
    if (end.opened) {
      down = Down{end.text, Clock::now(), 0, {}};
    } else {
      down->last = end.text;
    }
    r.pause.expires_after(backoff.next(spread(rng)));
    beast::error_code ec;
    co_await r.pause.async_wait(net::redirect_error(net::use_awaitable, ec));
    if (r.stopping) break;
  }
  if (down) {
    const auto since = std::chrono::duration<double>(Clock::now() - down->since).count();
    std::string tries = down->attempts == 0 ? std::string("no attempt yet")
                                            : fmt::format("{} attempt{} in {:.1f} s", down->attempts,
                                                          down->attempts == 1 ? "" : "s", since);
    if (!down->last.empty()) tries += "; the last: " + down->last;
    log("not reconnected after {} ({})", down->why, tries);
    r.status = 1;
  }
  // Nothing else is left to do; this also drops the WebSocket stream's own
  // timers, which can outlive a refused handshake.
  r.ioc.stop();
}

const char* const kDescription = R"(Subscribes to a brinewick-server over WebSocket (GET /subscribe) and prints
each event it receives on its own line: the event's JSON text as sent, or
with --pretty a short summary. Filters are applied by the server:
--collection and --did may each be given several times. With --compress the
server sends zstd-compressed binary frames, which are decompressed with the
dictionary built into this program.

A wss:// URL connects over TLS. The server's certificate must be valid for
the URL's host and issued by an authority in the system's trust store or in
the --ca-file.

--cursor starts from stored events (on a server with history): a time_us,
or a time before now such as -5m; while the stream is behind live, a
"catching up" line on standard error shows by how much. --cursor-file keeps
the last time_us from one run to the next. --options sends an options_update
message with that payload right after connecting (on a server with options
by message); --hello makes the server wait for it before sending anything.

With --reconnect, a subscription that was open and drops (a connection
error, a close by the server, the end of the stream) is taken up again: the
first attempt 0.5 s after the drop, the next ones after waits doubling to
10 s, with cursor= the last time_us received; the events at that time come
again and are printed again. Each reconnection is one line on standard
error: reconnected to <url> with cursor=<time_us> after <why the connection
ended> (attempt <n>, <s> s after the drop). A 4xx answer, an untrusted
certificate, or a failing first connection end the run instead.

When what arrives shows that the server ignored part of the request (a
--cursor further back than its history, --options, --hello, a collection
prefix such as app.bsky.feed.*, --max-message-size), one line on standard
error says so, once for each.

A refused subscription is reported as "refused: HTTP <status>: <body>" and
ends with status 1, as do connection errors and a close by the server with a
code other than 1000 ("closed by the server: <code> <reason>"), and a run
that ends while reconnecting ("not reconnected after ..."); a bad command
line ends with status 2. At the end, the number of events and bytes received
(payload bytes as sent, compressed or not) and the rates are printed on
standard error, with the last time_us seen and the --cursor that resumes
from it (the event at that time is sent again). With --quiet only the
errors, the reconnection lines and these final lines are written.)";

const char* const kExamples = R"(
Examples:
  # Everything, raw JSON, from a server on this machine:
  brinewick-tail

  # Posts and likes of two accounts, summarized, for one minute:
  brinewick-tail --url ws://127.0.0.1:8080 --collection app.bsky.feed.post \
      --collection app.bsky.feed.like --did did:plc:abc --did did:plc:def \
      --pretty --duration 60

  # Measure: 100000 compressed events, without printing them:
  brinewick-tail --compress --count 100000 --quiet

  # The last ten minutes, then live; the next run resumes where this one ended:
  brinewick-tail --cursor -10m --cursor-file tail.cursor >> events.jsonl

  # Choose the filters by message, before the server sends anything:
  brinewick-tail --hello --options '{"wantedCollections":["app.bsky.feed.post"]}'

  # Through a TLS load balancer, across the drops of its servers:
  brinewick-tail --url wss://stream.example.net --reconnect --cursor-file tail.cursor)";

// A byte count as the server takes it. (CLI11 would let -1 or a number past
// 64 bits through for an unsigned option, wrapped around.)
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // 18446744073709551615 is the largest value that passes; one more sets ec to out of range and is
  // refused instead of wrapping.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string whole_number_check(const std::string& text) {
  // CLI11 takes an empty string as approval and any other text as the error to show.
  return whole_number(text) ? std::string() : std::string("expected a whole number from 0");
}

// Why a --ca-file cannot serve as trust anchors, or empty: it must be
// readable and hold at least one certificate in PEM.
std::string ca_file_problem(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) {
    const int err = errno;
    return err != 0 ? std::strerror(err) : "cannot be opened";
  }
  int certs = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++certs;
  }
  BIO_free(bio);
  ERR_clear_error();
  return certs > 0 ? std::string() : "holds no PEM certificate";
}

// --options takes a JSON object; the server checks the rest.
std::string json_object_check(const std::string& text) {
  // Only the outermost characters are looked at, so {x} passes. For blank text both searches give
  // npos, which must be tested before indexing.
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  if (first == std::string::npos || text[first] != '{' || text[last] != '}') {
    return R"(expected a JSON object, e.g. '{"wantedCollections":["app.bsky.feed.post"]}')";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "brinewick-tail"};
  app.footer(kExamples);
  app.set_version_flag("-V,--version", "brinewick-tail " BRINEWICK_VERSION);
  Options o;
  app.add_option("-u,--url", o.url,
                 "Server address, ws://HOST:PORT[/PATH] or wss://HOST[:PORT][/PATH] for TLS (default "
                 "ws://127.0.0.1:8080; path /subscribe)");
  app.add_option("-c,--collection", o.collections, "Only events of this collection (NSID); repeatable")
      ->allow_extra_args(false);
  app.add_option("-d,--did", o.dids, "Only events of this account (DID); repeatable")->allow_extra_args(false);
  app.add_flag("-z,--compress", o.compress, "Ask for zstd-compressed frames and decompress them");
  app.add_flag("-p,--pretty", o.pretty, "Print a one-line summary per event instead of its JSON");
  app.add_flag("-q,--quiet", o.quiet, "Print no events and no progress, only errors and the final counts");
  app.add_option("-n,--count", o.count, "Stop after this many events")->check(CLI::PositiveNumber);
  app.add_option("-t,--duration", o.duration, "Stop after this many seconds")->check(CLI::PositiveNumber);
  auto* cursor_opt =
      app.add_option("--cursor", o.cursor,
                     "Start from stored events: a time_us, or a time before now as -30s, -5m, -2h, -1d")
          ->type_name("TIME");
  auto* cursor_file_opt =
      app.add_option("--cursor-file", o.cursor_file,
                     "Resume from the time_us in this file (unless --cursor is given); write the last one to it at exit")
          ->type_name("PATH");
  auto* options_opt =
      app.add_option("--options", o.options_json, "Send {\"type\":\"options_update\",\"payload\":JSON} after connecting")
          ->type_name("JSON")
          ->check(CLI::Validator(json_object_check, ""));
  app.add_flag("--hello", o.hello, "Ask the server to send nothing before the --options message (requireHello)")
      ->needs(options_opt);
  auto* max_size_opt =
      app.add_option("--max-message-size", o.max_message_size,
                     "Leave out events whose JSON is larger than this many bytes (0: no limit)")
          ->type_name("BYTES")
          ->check(CLI::Validator(whole_number_check, ""));
  app.add_flag("--reconnect", o.reconnect,
               "After a drop, connect again (waits of 0.5 s doubling to 10 s) from the last time_us received");
  auto* ca_file_opt =
      app.add_option("--ca-file", o.ca_file,
                     "For wss://: also trust the certificate authorities in this PEM file, besides the system's")
          ->type_name("PEM");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  quiet = o.quiet;
  std::string why;
  const auto url = parse_url(o.url, why);
  if (!url) {
    log("bad --url {}: {}", o.url, why);
    return 2;
  }
  std::optional<ssl::context> tls;
  if (*ca_file_opt && !url->tls) {
    log("--ca-file is for wss:// URLs; {} is not one", o.url);
    return 2;
  }
  if (url->tls) {
    tls.emplace(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    // Without a system store (no CA certificates installed) only the
    // --ca-file is trusted; the handshake then says what is missing.
    beast::error_code ec;
    tls->set_default_verify_paths(ec);
    if (*ca_file_opt) {
      if (const std::string problem = ca_file_problem(o.ca_file); !problem.empty()) {
        log("bad --ca-file {}: {}", o.ca_file, problem);
        return 2;
      }
      tls->load_verify_file(o.ca_file, ec);
      if (ec) {
        log("bad --ca-file {}: {}", o.ca_file, ec.message());
        return 2;
      }
    }
    tls->set_verify_mode(ssl::verify_peer);
    static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(tls->native_handle(), kHttp11, sizeof kHttp11);
  }
  std::optional<std::int64_t> cursor;
  const auto start_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (*cursor_opt) {
    auto parsed = tail::parse_cursor(o.cursor, start_us);
    if (!parsed) {
      log("bad --cursor {}: {}", o.cursor, parsed.error().message());
      return 2;
    }
    cursor = *parsed;
  }
  if (*cursor_file_opt && o.cursor_file.empty()) {
    log("bad --cursor-file: the path is empty");
    return 2;
  }
  if (!o.cursor_file.empty()) {
    auto saved = tail::read_cursor_file(o.cursor_file);
    if (!saved) {
      log("bad --cursor-file: {}", saved.error().message());
      return 2;
    }
    if (!cursor && *saved) cursor = **saved;
  }
  std::unique_ptr<tail::FrameDecoder> decoder;
  if (o.compress) {
    const auto dict = brinewick::dict::builtin();
    if (!dict) {
      log("--compress is unavailable: this build has no zstd dictionary (it must be built with dict/brinewick.dict)");
      return 1;
    }
    try {
      decoder = std::make_unique<tail::FrameDecoder>(*dict);
    } catch (const std::exception& e) {
      log("cannot load the zstd dictionary: {}", e.what());
      return 1;
    }
  }

  Url u = *url;
  char sep = u.target.find('?') == std::string::npos ? '?' : '&';
  auto add_param = [&](std::string_view key, std::string_view value) {
    u.target += sep;
    u.target += key;
    u.target += '=';
    u.target += percent_encode(value);
    sep = '&';
  };
  for (const auto& c : o.collections) add_param("wantedCollections", c);
  for (const auto& d : o.dids) add_param("wantedDids", d);
  if (o.compress) add_param("compress", "true");
  if (cursor) add_param("cursor", std::to_string(*cursor));
  if (o.hello) add_param("requireHello", "true");
  if (*max_size_opt) add_param("maxMessageSizeBytes", std::to_string(*whole_number(o.max_message_size)));

  std::signal(SIGPIPE, SIG_IGN);
  net::io_context ioc;
  Run r(ioc);
  Output out(::isatty(STDOUT_FILENO) != 0);
  r.signals.async_wait([&](beast::error_code ec, int) {
    if (!ec) r.stop();
  });
  if (o.duration > 0) {
    r.deadline.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration)));
    r.deadline.async_wait([&](beast::error_code ec) {
      if (!ec) r.stop();
    });
  }
  Expect expect;
  expect.cursor = cursor;
  expect.start_us = start_us;
  expect.query.collections = tail::split_list(o.collections);
  expect.query.dids = tail::split_list(o.dids);
  if (*max_size_opt) expect.query.max_size = *whole_number(o.max_message_size);
  expect.options_given = !o.options_json.empty();
  if (expect.options_given) expect.with_options = with_options(o.options_json, expect.query);
  expect.hello = o.hello;

  // Only a subscription from a cursor has catching up to do.
  std::optional<tail::CatchUp> progress;
  if (cursor && !o.quiet) {
    const char* term = std::getenv("TERM");
    const bool redraw = ::isatty(STDERR_FILENO) != 0 && !(term != nullptr && std::string_view(term) == "dumb");
    progress.emplace(redraw, Clock::now());
    status_line = &*progress;
  }
  net::co_spawn(ioc, session(r, o, u, tls ? &*tls : nullptr, decoder.get(), out, progress ? &*progress : nullptr, expect),
                net::detached);
  ioc.run();
  out.flush();
  clear_status_line();

  if (r.ever_open) {
    const double secs = std::chrono::duration<double>(r.closed_at - r.opened_at).count();
    const double per = secs > 0 ? 1 / secs : 0;
    log("received {} events, {} bytes in {:.3f} s ({:.0f} events/s, {:.0f} bytes/s)", r.events, r.bytes, secs,
        static_cast<double>(r.events) * per, static_cast<double>(r.bytes) * per);
  }
  if (r.last_time_us) {
    log("last time_us {} (resume with --cursor {})", *r.last_time_us, *r.last_time_us);
    if (!o.cursor_file.empty()) {
      if (auto written = tail::write_cursor_file(o.cursor_file, *r.last_time_us); !written) {
        log("{}", written.error().message());
        r.status = 1;
      }
    }
  }
  return r.status;
}

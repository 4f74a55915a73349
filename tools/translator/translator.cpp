/*
 * Reads a relay's WebSocket stream, turns each message into events, queues them, and delivers them
 * either to one server on a Unix socket or to a Redis stream. The relay session runs as a
 * coroutine that fills the queue, and write_to or pump empties it towards the chosen output.
 * Coroutines and Redis callbacks share the state in Impl without locks, so they rely on one thread
 * running the I/O context. The cursor follows what was read, while the state file follows what
 * left the queue. With Redis, nothing is read from the relay until the lease is held.
 */
#include "translator.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

#include "core/link_frame.h"
#include "core/redis/id_allocator.h"
#include "core/redis/url.h"
#include "core/util/address.h"
#include "core/util/os_error.h"
#include "core/util/unix_listener.h"
#include "event_queue.h"
#include "firehose.h"
#include "server/logging/log.h"
#include "server/metrics/metrics.h"
#include "redis_output.h"
#include "relay_url.h"
#include "state_file.h"

namespace brinewick::translator {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "brinewick_translator";
constexpr std::string_view kUpstream = "brinewick_translator::upstream";
constexpr std::string_view kOutput = "brinewick_translator::output";

// With this token a co_await returns its error code as a value instead of throwing. The loops
// below depend on that, since a cancelled timer is their normal way to be woken.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
// Largest relay message accepted; commits are far smaller.
constexpr std::size_t kMaxRelayMessage = 16 * 1024 * 1024;
// Writes to the server gather up to this much.
constexpr std::size_t kBatchEntries = 1024;
constexpr std::size_t kBatchBytes = 1024 * 1024;
// Repeated complaints (drops, state file failures) are logged at most this often.
constexpr auto kComplaintInterval = 10s;

// Wall clock time rather than steady time, because it is compared with the relay's own timestamps
// to work out the lag.
std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Members are initialised in the order they are declared, so to_stream and registry have to stay
// ahead of the counters and gauges whose initialisers use them. The last three pointers stay null
// in socket mode, so code that uses them must have checked to_stream or run from a Redis callback.
struct Metrics {
  const bool to_stream;  // the Redis stream rather than the socket
  metrics::Registry registry;
  metrics::CounterFamily& relay_messages = registry.add_counter_family(
      "brinewick_translator_frames_total", "Relay messages received, by type", "type");
  metrics::Counter& events_out = registry.add_counter(
      "brinewick_translator_events_out_total", to_stream ? "Events written to the Redis stream" : "Events written to the server's socket");
  metrics::Counter& decode_errors =
      registry.add_counter("brinewick_translator_decode_errors_total", "Relay messages that could not be decoded and were skipped");
  metrics::Counter& too_big =
      registry.add_counter("brinewick_translator_too_big_commits_total", "Commits the relay marked tooBig");
  metrics::Counter& missing_blocks = registry.add_counter(
      "brinewick_translator_missing_blocks_total", "Create or update operations delivered without record: block not in the commit");
  metrics::Counter& hash_mismatches = registry.add_counter(
      "brinewick_translator_block_hash_mismatches_total",
      "Create or update operations delivered without record: the block does not hash to its CID");
  metrics::Counter& unknown_hashes = registry.add_counter(
      "brinewick_translator_unknown_hash_blocks_total",
      "Create or update operations delivered without record: the CID's hash function is not checked");
  metrics::Counter& invalid_records = registry.add_counter(
      "brinewick_translator_invalid_records_total", "Records with no JSON form, delivered without record");
  metrics::Counter& invalid_ops =
      registry.add_counter("brinewick_translator_invalid_ops_total", "Commit operations skipped: unknown action or bad path");
  metrics::CounterFamily& dropped = registry.add_counter_family(
      "brinewick_translator_events_dropped_total", "Events not delivered to the server, by reason", "reason");
  metrics::Counter& reconnects =
      registry.add_counter("brinewick_translator_reconnects_total", "Connections to the relay after the first");
  metrics::Counter& stalls = registry.add_counter(
      "brinewick_translator_stalls_total", "Relay connections closed because the relay sent nothing for the stall limit");
  metrics::Gauge& cursor = registry.add_gauge("brinewick_translator_cursor", "Sequence number of the last relay message read");
  metrics::Gauge& delivered =
      registry.add_gauge("brinewick_translator_delivered_cursor", "Sequence number up to which every event has left the queue");
  metrics::Gauge& upstream_connected =
      registry.add_gauge("brinewick_translator_upstream_connected", "1 while the relay connection is open");
  metrics::Gauge& server_connected =
      registry.add_gauge("brinewick_translator_server_connected", "1 while a server is connected to the socket");
  metrics::Gauge& queue_depth = registry.add_gauge("brinewick_translator_queue_depth", "Events waiting for the server");
  // Not part of the registry: render() appends its lines by hand. Relaxed order is enough because
  // no other data is published along with the value.
  std::atomic<double> lag_seconds{0};
  // The Redis stream's, registered only when writing it.
  metrics::Gauge* redis_connected = nullptr;
  metrics::Gauge* lease_held = nullptr;
  metrics::Counter* clock_clamps = nullptr;

  explicit Metrics(bool stream) : to_stream(stream) {
    for (const char* t : {"commit", "identity", "account", "sync", "info", "error", "unknown"}) relay_messages.with(t);
    for (const char* r : {"queue_full", "connection_lost", "too_large"}) dropped.with(r);
    if (to_stream) {
      redis_connected = &registry.add_gauge("brinewick_translator_redis_connected", "1 while the connection to Redis is open");
      lease_held = &registry.add_gauge("brinewick_translator_lease_held",
                                       "1 while this translator holds the stream's lease: it reads the relay and writes the stream");
      clock_clamps = &registry.add_counter(
          "brinewick_translator_clock_clamps_total",
          "Relay messages whose events took the newest entry's time because the clock was behind it");
    }
  }

  std::string render() const {
    std::string page = registry.render();
    page += "# HELP brinewick_translator_upstream_lag_seconds Receipt time minus the event time of the last relay message\n";
    page += "# TYPE brinewick_translator_upstream_lag_seconds gauge\n";
    page += fmt::format("brinewick_translator_upstream_lag_seconds {:.3f}\n", lag_seconds.load(std::memory_order_relaxed));
    return page;
  }
};

// What counts an operation's problem, and what the log says of it.
struct ProblemReport {
  metrics::Counter& counter;
  std::string_view message;
};

// The switch has no default, so a compiler can warn when a new kind is not handled. InvalidOp
// leaves the switch and shares the final return with values outside the enumeration.
ProblemReport report_of(Metrics& m, OpProblem::Kind kind) {
  switch (kind) {
    case OpProblem::Kind::MissingBlock:
      return {m.missing_blocks, "record block missing; operation delivered without record"};
    case OpProblem::Kind::BlockHashMismatch:
      return {m.hash_mismatches, "record block does not match its cid; operation delivered without record"};
    case OpProblem::Kind::UnknownHash:
      return {m.unknown_hashes, "record block cannot be checked against its cid; operation delivered without record"};
    case OpProblem::Kind::InvalidRecord:
      return {m.invalid_records, "record has no JSON form; operation delivered without record"};
    case OpProblem::Kind::InvalidOp:
      break;
  }
  return {m.invalid_ops, "skipping commit operation"};
}

std::string describe(const boost::system::error_code& ec) {
  if (ec == websocket::error::closed) return "relay closed the connection";
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

// Completion handler for the spawned coroutines. An exception that escapes one of them comes out
// of the I/O context's run() instead of vanishing, as it would with asio::detached.
void rethrow(const std::exception_ptr& e) {
  if (e) std::rethrow_exception(e);
}

std::chrono::milliseconds millis(std::uint32_t ms) { return std::chrono::milliseconds(ms); }

// When the relay last sent something, shared by a session's read loop and
// its watchdog, which may wake once more after the session has ended.
struct Silence {
  using clock = std::chrono::steady_clock;
  // The session creates this after the WebSocket handshake, so last_heard starts there and the
  // time spent connecting does not count as silence. pinged_after starts at the clock's epoch,
  // which differs from last_heard, so the first silence begins as one not yet pinged.
  explicit Silence(asio::io_context& ioc) : timer(ioc) {}
  asio::steady_timer timer;
  clock::time_point last_heard = clock::now();
  clock::time_point pinged_after{};  // the last_heard our latest ping followed
  bool over = false;                 // the session has ended
  bool stalled = false;              // the watchdog closed the connection
  std::function<void()> ping;        // sends the relay a ping
  std::function<void()> close;       // closes the session's connection
};

}  // namespace

// Declaration order matters here too: to_stream is set before m, which needs it. Destruction runs
// the other way, so out goes before the queue and before the metrics, one of whose gauges it holds
// by reference.
struct Translator::Impl {
  asio::io_context& ioc;
  Config cfg;
  const bool to_stream;  // the Redis stream instead of the socket
  RelayUrl relay;
  Metrics m;
  EventQueue queue;
  ssl::context tls{ssl::context::tls_client};

  // Where the next relay session resumes. It runs ahead of what has been delivered, because
  // messages still in the queue have been read already and need not be asked for again while this
  // process lives.
  std::optional<std::int64_t> cursor;       // last seq read from the relay
  std::optional<std::int64_t> saved;        // what the state file holds
  bool stopping = false;

  unix_socket::acceptor acceptor{ioc};
  std::optional<util::UnixListener> socket_file;
  std::shared_ptr<unix_socket::socket> client;
  // Serves as a condition variable: the writer sets it to the far future and waits, and cancel()
  // wakes it. A cancel with nobody waiting has no effect, which is harmless because the writer
  // looks at the queue before it waits and nothing else runs between the two on a single thread.
  asio::steady_timer wake{ioc};  // cancelled when the writer has something to do

  std::optional<tcp::acceptor> metrics_acceptor;
  asio::steady_timer state_timer{ioc};
  asio::steady_timer backoff_timer{ioc};
  // Holds a reference to the WebSocket stream local to the running session, so it must be emptied
  // as soon as that session returns, before anything else can call it.
  std::function<void()> close_upstream;  // closes the current relay connection

  std::mt19937_64 rng{std::random_device{}()};
  DecodedRelayMessage relay_msg;

  std::chrono::steady_clock::time_point last_drop_log{};
  std::uint64_t drops_since_log = 0;
  std::chrono::steady_clock::time_point last_state_complaint{};

  // The Redis stream. The output thread does the Redis I/O; the queue, the
  // IDs and what is known about the lease are the I/O thread's.
  std::unique_ptr<RedisOutput> out;
  std::string redis_display;
  redis::IdAllocator ids;
  // The part of ids.clamps() already added to the metric, so that handle_message adds just the
  // difference.
  std::uint64_t reported_clamps = 0;
  bool lease_held = false;
  // Tells apart work begun under different lease periods. If a batch goes out in period 1 and the
  // lease is lost and taken again, the period is now 2; the outcome still carries 1 and is
  // ignored, although lease_held is true again. The relay session is marked in the same way.
  std::uint64_t lease_epoch = 0;    // lease periods so far
  std::uint64_t session_epoch = 0;  // the lease period the relay session belongs to
  bool writer_ready = false;        // the output thread takes a batch
  bool in_flight = false;
  std::uint64_t in_flight_epoch = 0;
  asio::steady_timer lease_wait{ioc};  // cancelled when the lease is taken

  Impl(asio::io_context& io, Config c)
      : ioc(io), cfg(std::move(c)), to_stream(cfg.redis()), relay(parse_relay_url(cfg.relay)), m(to_stream),
        queue(cfg.queue_size) {}

  // ---------------------------------------------------------------- setup

  void setup() {
    // Failures from here to the end of setup throw out of the Translator constructor, before a
    // coroutine or the output thread has started.
    prepare_state_directory(cfg.state_file);
    saved = load_cursor(cfg.state_file);
    // A configured start cursor wins over the file, but saved keeps the file's value. With 500 in
    // the file and a start cursor of 300, reading resumes after 300, and a first delivered value
    // of 310 differs from 500, so save_state writes it and the file moves back.
    cursor = cfg.start_cursor ? cfg.start_cursor : saved;
    if (cursor) m.cursor.set(*cursor);

    // ca_file adds to the system's certificate authorities rather than replacing them. These calls
    // throw on failure, so an unreadable file stops the start.
    tls.set_default_verify_paths();
    if (!cfg.ca_file.empty()) tls.load_verify_file(cfg.ca_file);
    tls.set_verify_mode(ssl::verify_peer);

    if (to_stream) {
      setup_stream();
    } else {
      try {
        socket_file.emplace(cfg.socket_path, cfg.socket_group_access, [this] {
          BW_INFO(kOutput, "removed stale socket file", log::display("path", cfg.socket_path));
        });
      } catch (const util::OsError& e) {
        throw std::runtime_error(e.with_code());
      }
      // The acceptor takes over the descriptor, while socket_file stays behind to remove the path
      // from the file system later.
      acceptor.assign(unix_socket(), socket_file->release());
    }

    if (!cfg.metrics_bind.empty()) {
      auto bound = util::bind_listener(ioc.get_executor(), cfg.metrics_bind);
      if (!bound) throw std::runtime_error(fmt::format("metrics listener {}: {}", cfg.metrics_bind, bound.error().message()));
      metrics_acceptor.emplace(std::move(bound).value());
    }
  }

  void start() {
    if (to_stream) {
      BW_INFO(kTarget, "brinewick-translator starting", log::display("relay", relay.display()),
              log::display("redis", redis_display), log::text("stream", cfg.redis_stream),
              log::uinteger("lease_ms", cfg.redis_lease_ms),
              log::uinteger("retention_minutes", cfg.redis_retention_minutes),
              log::display("state_file", cfg.state_file), log::uinteger("queue_size", cfg.queue_size),
              cursor ? log::integer("cursor", *cursor) : log::display("cursor", "none"));
      out->start();
    } else {
      BW_INFO(kTarget, "brinewick-translator starting", log::display("relay", relay.display()),
              log::display("socket", cfg.socket_path), log::display("state_file", cfg.state_file),
              log::uinteger("queue_size", cfg.queue_size),
              cursor ? log::integer("cursor", *cursor) : log::display("cursor", "none"));
      asio::co_spawn(ioc, accept_servers(), rethrow);
    }
    // In stream mode this coroutine first waits for the lease. In socket mode it connects to the
    // relay at once, even with no server attached, and the events wait in the queue.
    asio::co_spawn(ioc, upstream_loop(), rethrow);
    asio::co_spawn(ioc, state_loop(), rethrow);
    if (metrics_acceptor) {
      BW_INFO(kTarget, "metrics endpoint listening", log::display("bind", cfg.metrics_bind));
      asio::co_spawn(ioc, serve_metrics(), rethrow);
    }
  }

  void stop() {
    if (stopping) return;
    // Set before anything is cancelled or closed: the coroutines woken below get an error from
    // their wait, look at this flag and return instead of retrying or logging a failure.
    stopping = true;
    // The last save, since state_loop does not save once stopping is set. A batch still with the
    // output thread is not reflected in it, because on_written ignores outcomes that come after
    // this point.
    save_state(true);
    boost::system::error_code ec;
    acceptor.close(ec);
    if (metrics_acceptor) metrics_acceptor->close(ec);
    if (client) client->close(ec);
    wake.cancel();
    state_timer.cancel();
    backoff_timer.cancel();
    lease_wait.cancel();
    if (close_upstream) close_upstream();
    remove_socket_file();
    // Gives the lease back, so that a standby takes over at its next try.
    if (out) out->stop();
  }

  void remove_socket_file() {
    if (socket_file) socket_file->remove_file();
  }

  // ---------------------------------------------------------- state file

  void save_state(bool final) {
    // Runs about once a second from state_loop and a final time from stop(). A cursor that is
    // absent or unchanged costs no disk write.
    const auto d = queue.delivered();
    if (d) m.delivered.set(*d);
    if (!d || d == saved) return;
    try {
      save_cursor(cfg.state_file, *d);
      // Updated after a successful write, so a failed one leaves saved different from the
      // delivered value and the next tick tries again. The exception is caught here because
      // letting it out of state_loop would end the whole I/O loop; the complaint is limited by
      // time unless this is the last save.
      saved = d;
      if (final) BW_INFO(kTarget, "saved cursor", log::integer("cursor", *d), log::display("path", cfg.state_file));
    } catch (const std::exception& e) {
      const auto now = std::chrono::steady_clock::now();
      if (final || now - last_state_complaint >= kComplaintInterval) {
        last_state_complaint = now;
        BW_ERROR(kTarget, "cannot write the state file", log::text("err", e.what()));
      }
    }
  }

  asio::awaitable<void> state_loop() {
    while (!stopping) {
      state_timer.expires_after(1s);
      co_await state_timer.async_wait(kToken);
      if (!stopping) save_state(false);
    }
  }

  // ------------------------------------------------------------ upstream

  asio::awaitable<void> upstream_loop() {
    // Each pass is one relay session, ending in a backoff. With an initial delay of 1000 ms and a
    // cap of 30000 ms, failures in a row wait 500 to 1000 ms, then 1000 to 2000 ms, and so on up
    // to 15000 to 30000 ms.
    const auto initial = std::chrono::milliseconds(cfg.backoff_initial_ms);
    const auto cap = std::chrono::milliseconds(cfg.backoff_max_ms);
    auto delay = initial;
    bool first = true;
    while (!stopping) {
      if (to_stream) {
        // Only the lease's holder reads the relay.
        while (!lease_held && !stopping) {
          // The expiry is out of reach, so the wait ends when on_lease_taken or stop() cancels it.
          // The loop tests both flags again, since a wake-up alone does not say which of them
          // happened.
          lease_wait.expires_at(asio::steady_timer::time_point::max());
          co_await lease_wait.async_wait(kToken);
        }
        if (stopping) break;
        // Ties the session to the current lease period before connecting. If the lease is lost and
        // regained while this session lives, holds_lease() stays false for it and a new session
        // starts from the cursor set by on_lease_taken.
        session_epoch = lease_epoch;
      }
      if (!first) m.reconnects.inc();
      first = false;
      bool got_messages = false;
      // (No co_await inside ?: — GCC 12 miscompiles that.)
      std::string why;
      if (relay.tls) {
        why = co_await session_tls(got_messages);
      } else {
        why = co_await session_plain(got_messages);
      }
      m.upstream_connected.set(0);
      close_upstream = nullptr;
      if (stopping) break;
      if (to_stream && !holds_lease()) {
        // Lost the lease: straight back to standing by.
        delay = initial;
        continue;
      }
      // A completed handshake is not enough to reset the delay; a message must have arrived. A
      // relay that accepts connections and drops them at once therefore still meets growing
      // delays.
      if (got_messages) delay = initial;
      // Full delay or anything down to half of it, so that many translators
      // do not come back in step.
      std::uniform_int_distribution<std::int64_t> pick(delay.count() / 2, delay.count());
      const auto wait = std::chrono::milliseconds(pick(rng));
      BW_WARN(kUpstream, "relay connection ended, reconnecting after backoff", log::text("err", why),
              log::uinteger("delay_ms", static_cast<std::uint64_t>(wait.count())),
              cursor ? log::integer("cursor", *cursor) : log::display("cursor", "none"));
      backoff_timer.expires_after(wait);
      co_await backoff_timer.async_wait(kToken);
      delay = std::min(delay * 2, cap);
    }
  }

  template <class Stream>
  void prepare(websocket::stream<Stream>& ws) {
    // Beast bounds the handshake and the closing handshake. Its idle check
    // is off: a pong would satisfy it, so a relay that answers pings but has
    // stopped streaming would never be left. watch_silence does that job.
    ws.set_option(websocket::stream_base::timeout{millis(cfg.websocket_handshake_timeout_ms),
                                                  websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(http::field::user_agent, "brinewick-translator/0.1");
    }));
    // A longer message makes Beast fail the read, which ends the session like other read errors.
    ws.read_message_max(kMaxRelayMessage);
  }

  asio::awaitable<std::optional<std::string>> connect_tcp(beast::tcp_stream& s) {
    // Returns nothing on success and otherwise the reason as text, which the session functions
    // pass up to upstream_loop for its log line.
    tcp::resolver resolver(ioc);
    auto [rec, results] = co_await resolver.async_resolve(relay.host, relay.port, kToken);
    if (rec) co_return fmt::format("resolve {}: {}", relay.host, rec.message());
    // The deadline starts once the name is resolved and covers the whole attempt across the
    // resolved addresses, not each address separately.
    s.expires_after(millis(cfg.connect_timeout_ms));
    auto [cec, ep] = co_await s.async_connect(results, kToken);
    (void)ep;
    if (cec) co_return fmt::format("connect to {}: {}", relay.host_header(), describe(cec));
    // A deadline on a tcp_stream stays in force for later operations, so leaving it set would cut
    // off the session's reads after the connect timeout.
    s.expires_never();
    co_return std::nullopt;
  }

  asio::awaitable<std::string> session_plain(bool& got_messages) {
    websocket::stream<beast::tcp_stream> ws(ioc);
    // Set before connecting, so that stop() or the loss of the lease can also interrupt a
    // connection attempt.
    close_upstream = [&ws] { beast::get_lowest_layer(ws).cancel(); };
    std::optional<std::string> err = co_await connect_tcp(beast::get_lowest_layer(ws));
    if (err) co_return std::move(*err);
    std::string why = co_await run_session(ws, got_messages);
    co_return why;
  }

  asio::awaitable<std::string> session_tls(bool& got_messages) {
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, tls);
    close_upstream = [&ws] { beast::get_lowest_layer(ws).cancel(); };
    // SNI; this is what the SSL_set_tlsext_host_name macro expands to.
    if (SSL_ctrl(ws.next_layer().native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(relay.host.c_str())) != 1)
      co_return "cannot set the TLS server name";
    // Asio's host check refuses a certificate for another name without
    // saying why; setting the reason lets the log tell a wrong name from an
    // unknown issuer or an expired certificate.
    ws.next_layer().set_verify_callback(
        [check = ssl::host_name_verification(relay.host)](bool preverified, ssl::verify_context& vc) {
          // OpenSSL calls this for the certificates of the chain, and the name is compared at the
          // server's own certificate. When preverified is true and the check still fails, the name
          // must be the cause, so that reason is recorded; when it is false, OpenSSL's own reason
          // is left in place.
          if (check(preverified, vc)) return true;
          if (preverified) X509_STORE_CTX_set_error(vc.native_handle(), X509_V_ERR_HOSTNAME_MISMATCH);
          return false;
        });
    std::optional<std::string> err = co_await connect_tcp(beast::get_lowest_layer(ws));
    if (err) co_return std::move(*err);
    beast::get_lowest_layer(ws).expires_after(millis(cfg.tls_handshake_timeout_ms));
    auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kToken);
    if (ec) {
      std::string why = fmt::format("TLS handshake with {}: {}", relay.host_header(), describe(ec));
      // The handshake error alone says little more than that verification failed. The verify
      // result adds the cause, including the hostname mismatch recorded by the callback above.
      const long verify = SSL_get_verify_result(ws.next_layer().native_handle());
      if (verify != X509_V_OK) why += fmt::format(": {}", X509_verify_cert_error_string(verify));
      co_return why;
    }
    beast::get_lowest_layer(ws).expires_never();
    std::string why = co_await run_session(ws, got_messages);
    co_return why;
  }

  template <class Stream>
  asio::awaitable<std::string> run_session(websocket::stream<Stream>& ws, bool& got_messages) {
    prepare(ws);
    // Built at each handshake from the present cursor, so a reconnect continues after the last
    // message read and not after the last one delivered. Messages still in the queue are not
    // fetched twice.
    const std::string target = relay.target(cursor);
    auto [hec] = co_await ws.async_handshake(relay.host_header(), target, kToken);
    if (hec) co_return fmt::format("WebSocket handshake with {}: {}", relay.host_header(), describe(hec));
    m.upstream_connected.set(1);
    BW_INFO(kUpstream, "connected to relay", log::display("relay", relay.display()), log::display("target", target));

    auto silence = std::make_shared<Silence>(ioc);
    silence->close = [&ws] { beast::get_lowest_layer(ws).close(); };
    // The result of the ping is ignored because a dead connection also fails the pending read, and
    // that is where the session ends.
    silence->ping = [&ws] { ws.async_ping({}, [](const boost::system::error_code&) {}); };
    // Its destructor runs on each way out of the session, exceptions included. It drops the two
    // closures that refer to ws while ws still exists, and wakes the watchdog, which owns a share
    // of Silence and can look at it safely after this frame is gone.
    struct EndWatch {
      Silence& s;
      ~EndWatch() {
        s.over = true;
        s.ping = nullptr;
        s.close = nullptr;
        s.timer.cancel();
      }
    } end_watch{*silence};
    ws.control_callback([silence](websocket::frame_type kind, beast::string_view) {
      // A pong answers our own keepalive ping: it shows that the path is
      // alive, not that the relay is still streaming.
      if (kind != websocket::frame_type::pong) silence->last_heard = std::chrono::steady_clock::now();
    });
    asio::co_spawn(ioc, watch_silence(silence, millis(cfg.stall_timeout_ms)), rethrow);

    beast::flat_buffer buf;
    while (!stopping) {
      // Piece by piece, so that a long message arriving slowly still counts
      // as the relay talking.
      boost::system::error_code ec;
      do {
        // A limit of 0 lets Beast choose how much to read. The pieces collect in buf until
        // is_message_done() says the message is complete.
        auto [rec, n] = co_await ws.async_read_some(buf, 0, kToken);
        (void)n;
        ec = rec;
        if (!ec) silence->last_heard = std::chrono::steady_clock::now();
      } while (!ec && !ws.is_message_done());
      if (ec) {
        // Closing the socket from the watchdog makes this read fail with an error that names no
        // cause, so the flag decides whether the stall is reported instead.
        if (silence->stalled) co_return report_stall(*silence);
        co_return describe(ec);
      }
      // Set before decoding, so a message that turns out to be unreadable still resets the
      // reconnect delay.
      got_messages = true;
      const auto data = buf.cdata();
      std::optional<std::string> reconnect =
          handle_message({static_cast<const std::uint8_t*>(data.data()), data.size()});
      // handle_message works directly on the bytes in buf, so they can be dropped only after it
      // has returned.
      buf.consume(buf.size());
      if (reconnect) {
        // The closing handshake is a courtesy with a time limit of its own. Whether it succeeds
        // makes no difference, since the session ends with the reason already found.
        auto [cec] = co_await ws.async_close(websocket::close_code::normal, kToken);
        (void)cec;
        co_return *reconnect;
      }
    }
    co_return "stopping";
  }

  // Closes the session's connection once the relay has sent nothing (no
  // message, no ping) for the limit. Halfway through a silence it pings the
  // relay: a relay host that has lost the connection answers with a reset,
  // which ends the session at once; a pong proves only that the path is
  // alive, so it does not count as hearing from the relay. Reading the
  // clock per message is cheaper than moving a timer per message: the timer
  // is moved only when it fires.
  static asio::awaitable<void> watch_silence(std::shared_ptr<Silence> s, std::chrono::milliseconds limit) {
    while (!s->over) {
      // With a limit of 60 s and the last word from the relay at 0 s, the timer fires at 30 s and
      // a ping goes out, then fires at 60 s and the connection is closed. If a message comes at 40
      // s, the wake-up at 60 s finds last_heard changed and starts over, with the next ping due at
      // 70 s.
      const auto heard = s->last_heard;
      const bool pinged = s->pinged_after == heard;
      s->timer.expires_at(heard + (pinged ? limit : limit / 2));
      co_await s->timer.async_wait(kToken);
      if (s->over) break;
      if (s->last_heard != heard) continue;
      if (!pinged) {
        s->pinged_after = heard;
        s->ping();
        continue;
      }
      // Set before closing, so that the read loop finds the flag when its read fails.
      s->stalled = true;
      s->close();
      break;
    }
  }

  std::string report_stall(const Silence& s) {
    const auto silent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s.last_heard).count();
    m.stalls.inc();
    BW_WARN(kUpstream, "relay went silent, closing the connection",
            log::uinteger("silent_ms", static_cast<std::uint64_t>(silent)), log::uinteger("stall_timeout_ms", cfg.stall_timeout_ms),
            cursor ? log::integer("cursor", *cursor) : log::display("cursor", "none"));
    return fmt::format("nothing from the relay for {} ms", silent);
  }

  // One relay message. Returns a reason when the connection must be given up.
  std::optional<std::string> handle_message(std::span<const std::uint8_t> data) {
    // Messages can still arrive between the loss of the lease and the end of the connection. They
    // are refused before the cursor moves or an event is queued, because on_lease_lost has already
    // emptied the queue for the next period.
    if (to_stream && !holds_lease()) return "the lease is lost";
    // For the stream the time is the entry IDs', which never go back.
    const std::int64_t received = to_stream ? ids.stamp() : now_us();
    try {
      decode_relay_message(data, received, relay_msg);
    } catch (const RelayMessageDecodeError& e) {
      m.decode_errors.inc();
      BW_ERROR(kUpstream, "cannot decode relay message, skipping it", log::text("err", e.what()),
               e.seq ? log::integer("seq", *e.seq) : log::display("seq", "unknown"),
               log::uinteger("bytes", data.size()));
      // Moves past the bad message when its number could be read, so that a reconnect does not ask
      // for it again. Without a number the cursor stays put until a later message moves it.
      if (e.seq) advance(*e.seq);
      return std::nullopt;
    }
    m.relay_messages.with(relay_message_type_label(relay_msg.type)).inc();

    switch (relay_msg.type) {
      case RelayMessageType::Error:
        BW_ERROR(kUpstream, "relay sent an error, reconnecting", log::text("error", relay_msg.name),
                 log::text("message", relay_msg.message));
        if (relay_msg.name == "FutureCursor") {
          // The relay has not reached our cursor (it was reset, or the state
          // file belongs to another relay): asking again would fail again.
          BW_WARN(kUpstream, "dropping the cursor; resuming from the live stream",
                  cursor ? log::integer("cursor", *cursor) : log::display("cursor", "none"));
          // Without a cursor the next request carries no cursor parameter. The state file is not
          // touched here.
          cursor.reset();
        }
        return "relay error " + relay_msg.name;
      case RelayMessageType::Info:
        BW_WARN(kUpstream, "relay info", log::text("name", relay_msg.name), log::text("message", relay_msg.message));
        break;
      case RelayMessageType::Unknown:
        BW_DEBUG(kUpstream, "skipping relay message of unknown type", log::text("type", relay_msg.type_name),
                 relay_msg.seq ? log::integer("seq", *relay_msg.seq) : log::display("seq", "none"));
        break;
      default:
        break;
    }
    if (relay_msg.too_big) {
      m.too_big.inc();
      BW_WARN(kUpstream, "commit marked tooBig; operations without their block go out without record",
              log::integer("seq", relay_msg.seq.value_or(-1)));
    }
    // A problem with one operation does not stop the message: it is counted and logged, and the
    // events that were produced still go out below. A seq of -1 in the log means that the message
    // had none.
    for (const OpProblem& p : relay_msg.problems) {
      const ProblemReport report = report_of(m, p.kind);
      report.counter.inc();
      BW_WARN(kUpstream, report.message, log::integer("seq", relay_msg.seq.value_or(-1)), log::text("path", p.path),
              log::text("err", p.detail));
    }
    // The reference is not const because enqueue_entry moves the text into the queue, leaving
    // these strings without their content. After this loop only the number of events can be relied
    // on.
    for (std::string& ev : relay_msg.events) {
      if (to_stream) {
        enqueue_entry(ev, relay_msg.seq.value_or(-1));
      } else {
        enqueue(ev);
      }
    }
    // clamps() is a running total while the counter takes increments: with 3 reported and a total
    // of 5, the counter grows by 2.
    if (to_stream && ids.clamps() != reported_clamps) {
      m.clock_clamps->inc(ids.clamps() - reported_clamps);
      reported_clamps = ids.clamps();
    }
    if (!relay_msg.time.empty()) {
      // Both times are in microseconds and the gauge is in seconds. A time that cannot be parsed
      // leaves the previous lag in place.
      if (auto t = parse_rfc3339_us(relay_msg.time))
        m.lag_seconds.store(static_cast<double>(received - *t) / 1e6, std::memory_order_relaxed);
    }
    // Has to follow the loop that queues the events: it tells the queue that the message is
    // complete, which must not happen while some of its events are still missing. It also runs for
    // messages that produced no events, so the cursor passes them too.
    if (relay_msg.seq) advance(*relay_msg.seq);
    m.queue_depth.set(static_cast<std::int64_t>(queue.size()));
    if (!relay_msg.events.empty()) {
      if (to_stream) {
        pump();
      } else {
        wake.cancel();
      }
    }
    return std::nullopt;
  }

  void advance(std::int64_t seq) {
    cursor = seq;
    m.cursor.set(seq);
    queue.message_done(seq);
  }

  void enqueue(const std::string& body) {
    // Checked before framing, so an oversized event is dropped on its own and counted while the
    // rest of its message goes on.
    if (body.size() > link::MAX_LINK_FRAME_BYTES) {
      m.dropped.with("too_large").inc();
      BW_ERROR(kUpstream, "event larger than a frame can carry, dropped", log::uinteger("bytes", body.size()));
      return;
    }
    std::string link_frame;
    link_frame.reserve(body.size() + 4);
    link::append_link_frame(link_frame, body);
    // A true result means that the queue made room by dropping an event, which is counted as one.
    if (queue.push(std::move(link_frame))) note_queue_full(1);
  }

  void note_queue_full(std::size_t n) {
    // The metric counts each drop at once, while the log line is held back and carries the sum. If
    // a line was written at 0 s and 50 events are dropped before 10 s, the next single drop after
    // that logs 51.
    m.dropped.with("queue_full").inc(n);
    drops_since_log += n;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_drop_log >= kComplaintInterval) {
      if (to_stream) {
        BW_WARN(kOutput, "queue full, dropping the oldest events", log::uinteger("dropped", drops_since_log),
                log::uinteger("queue_size", cfg.queue_size), log::boolean("redis_writing", writer_ready));
      } else {
        BW_WARN(kOutput, "queue full, dropping the oldest events", log::uinteger("dropped", drops_since_log),
                log::uinteger("queue_size", cfg.queue_size), log::boolean("server_connected", client != nullptr));
      }
      last_drop_log = now;
      drops_since_log = 0;
    }
  }

  // ------------------------------------------------------- redis stream

  void setup_stream() {
    auto url = redis::parse_url(cfg.redis_url);
    if (!url) throw std::runtime_error("output.redis_url: " + url.error().message());
    // Taken before the URL is moved into the settings below, which leaves url without usable
    // content.
    redis_display = url->display();
    RedisOutputSettings settings;
    settings.url = std::move(url).value();
    settings.stream = cfg.redis_stream;
    settings.lease = millis(cfg.redis_lease_ms);
    settings.retention = std::chrono::minutes(cfg.redis_retention_minutes);
    settings.backoff_initial = millis(cfg.backoff_initial_ms);
    settings.backoff_max = millis(cfg.backoff_max_ms);
    RedisOutputEvents events;
    // The callbacks capture this and change Impl's state without a lock. That works because
    // RedisOutput posts them to the I/O context instead of calling them on its own thread.
    events.lease_taken = [this](std::optional<NewestEntry> newest) { on_lease_taken(newest); };
    events.lease_lost = [this](const std::string& owner) { on_lease_lost(owner); };
    events.ready = [this] { on_ready(); };
    events.written = [this](std::vector<EventQueue::Entry> batch, WriteOutcome outcome) {
      on_written(std::move(batch), outcome);
    };
    out = std::make_unique<RedisOutput>(ioc, std::move(settings), std::move(events), *m.redis_connected);
  }

  // The relay session under way belongs to the lease period now running.
  bool holds_lease() const { return lease_held && session_epoch == lease_epoch; }

  void enqueue_entry(std::string& body, std::int64_t seq) {
    if (body.size() > link::MAX_LINK_FRAME_BYTES) {
      m.dropped.with("too_large").inc();
      BW_ERROR(kUpstream, "event larger than a frame can carry, dropped", log::uinteger("bytes", body.size()));
      return;
    }
    // Unlike push(), this returns how many entries were dropped, which can be more than one. The
    // ID is drawn here, after the size check, so an oversized event uses none up.
    if (const std::size_t dropped = queue.push_entry(std::move(body), ids.next(), seq)) note_queue_full(dropped);
  }

  // Hands the output thread the next batch when it has none.
  void pump() {
    // Called whenever one of these conditions may have changed: a message was queued, a write
    // ended, the lease was taken or the connection came back. The in_flight test keeps to
    // RedisOutput's rule of one batch at a time.
    if (stopping || !writer_ready || in_flight || queue.empty()) return;
    std::vector<EventQueue::Entry> batch;
    // Takes whole messages, which matters for resuming: on_lease_taken continues after the seq of
    // the newest entry, so if half a message were written before a change of holder, its other
    // half would be skipped.
    queue.take_messages(batch, kBatchEntries, kBatchBytes);
    in_flight = true;
    in_flight_epoch = lease_epoch;
    out->submit(std::move(batch));
  }

  void on_written(std::vector<EventQueue::Entry> batch, WriteOutcome outcome) {
    // Cleared even for outcomes that are ignored below; otherwise pump() would go on believing
    // that a batch is out and would submit nothing more.
    in_flight = false;
    if (stopping) return;
    // A batch of a lease period that has ended went with that period's queue.
    if (!lease_held || in_flight_epoch != lease_epoch) return;
    switch (outcome.kind) {
      case WriteOutcome::Kind::Written:
        // Skipped entries were added by an earlier write that was reported as failed, and so were
        // not counted then. An outcome of 4 written and 6 skipped adds 10.
        m.events_out.inc(outcome.written + outcome.skipped);
        queue.release(batch);
        break;
      case WriteOutcome::Kind::Failed:
        // Kept for the next connection, which skips what did get written.
        writer_ready = false;
        // New events may have filled the queue while the batch was out, so putting it back can
        // push entries over the limit; those count as drops.
        if (const std::size_t dropped = queue.restore(batch)) note_queue_full(dropped);
        break;
      case WriteOutcome::Kind::NotOwner:
        // The loss of the lease follows, and forgets the queue.
        writer_ready = false;
        queue.restore(batch);
        break;
    }
    m.queue_depth.set(static_cast<std::int64_t>(queue.size()));
    // After a success this sends what has gathered meanwhile. After the other outcomes
    // writer_ready is false and it does nothing until on_ready or on_lease_taken sets it again.
    pump();
  }

  void on_lease_taken(std::optional<NewestEntry> newest) {
    if (stopping) return;
    lease_held = true;
    ++lease_epoch;
    writer_ready = true;
    m.lease_held->set(1);
    // New IDs continue after the stream's newest entry, even if another translator wrote it with a
    // clock ahead of this one. Redis refuses an entry whose ID is not greater than the last.
    ids.resume_after(newest ? std::optional(newest->id) : std::nullopt);
    if (newest && newest->seq) {
      // The relay sends what follows the cursor: everything after the last
      // message in the stream, whose events are all there.
      cursor = *newest->seq;
      m.cursor.set(*cursor);
    } else if (newest) {
      BW_WARN(kOutput, "the stream's newest entry has no seq; resuming from the state file",
              log::display("newest", newest->id.text()));
    } else if (lease_epoch > 1) {
      // The stream is empty and this is not the first period, so the cursor may have run ahead of
      // events that were discarded with the lease. If 120 was read but 100 delivered, reading goes
      // back to 100. In the first period the cursor from setup() stands.
      if (const auto d = queue.delivered()) cursor = d;
    }
    BW_INFO(kOutput, "took the lease; writing the stream", log::text("stream", cfg.redis_stream),
            newest ? log::display("newest", newest->id.text()) : log::display("newest", "none"),
            cursor ? log::integer("cursor", *cursor) : log::display("cursor", "none"));
    // Comes after the flags, the epoch and the cursor are set, because the upstream loop that it
    // wakes reads all of them.
    lease_wait.cancel();
    pump();
  }

  void on_lease_lost(const std::string& owner) {
    // A loss can be reported when this side does not consider the lease held, and then there is
    // nothing to undo.
    if (stopping || !lease_held) return;
    lease_held = false;
    writer_ready = false;
    m.lease_held->set(0);
    std::vector<EventQueue::Entry> none;
    // The queued events are given up because the next holder reads their messages from the relay
    // itself, starting after the stream's newest entry.
    const std::size_t forgotten = queue.discard(none);
    m.queue_depth.set(0);
    BW_WARN(kOutput, "lost the lease; stopped writing and reading the relay",
            owner.empty() ? log::display("owner", "none") : log::text("owner", owner), log::uinteger("dropped", forgotten),
            cursor ? log::integer("cursor", *cursor) : log::display("cursor", "none"));
    // Ends the running relay session, after which upstream_loop sees that the lease is gone and
    // stands by without a backoff. There is nothing to close when the loop is between sessions.
    if (close_upstream) close_upstream();
  }

  void on_ready() {
    // The lease may have been lost between the posting of this event and its handling; writing
    // then has to wait for on_lease_taken.
    if (stopping || !lease_held) return;
    writer_ready = true;
    pump();
  }

  // ------------------------------------------------------------- output

  asio::awaitable<void> accept_servers() {
    BW_INFO(kOutput, "listening for the server", log::display("path", cfg.socket_path));
    while (!stopping) {
      auto [ec, sock] = co_await acceptor.async_accept(kToken);
      // Tested before the error, because stop() closes the acceptor and the failed accept it
      // causes is not worth a log line.
      if (stopping) break;
      if (ec) {
        BW_ERROR(kOutput, "accept failed", log::text("err", ec.message()));
        // A lasting error, such as running out of descriptors, would otherwise turn this loop into
        // a busy one.
        asio::steady_timer t(ioc, 100ms);
        co_await t.async_wait(kToken);
        continue;
      }
      if (client) {
        BW_WARN(kOutput, "another server connected; closing the previous connection");
        boost::system::error_code ignored;
        // The newest connection wins. Closing the old socket makes its pending read and write
        // fail, so its two coroutines end by themselves.
        client->close(ignored);
      }
      client = std::make_shared<unix_socket::socket>(std::move(sock));
      m.server_connected.set(1);
      BW_INFO(kOutput, "server connected", log::uinteger("queued", queue.size()));
      // An old writer may be asleep on an empty queue, and both writers share this timer. Waking
      // it lets it see its closed socket and leave.
      wake.cancel();
      asio::co_spawn(ioc, write_to(client), rethrow);
      asio::co_spawn(ioc, watch(client), rethrow);
    }
  }

  // The server writes nothing; a read ends only when it goes away.
  asio::awaitable<void> watch(std::shared_ptr<unix_socket::socket> s) {
    char sink[256];
    // Bytes that do arrive are thrown away. This read is what notices a departed server while the
    // queue is empty, since write_to has no operation on the socket then; closing the socket and
    // cancelling wake lets the writer end.
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(sink), kToken);
      (void)n;
      if (ec) break;
    }
    boost::system::error_code ignored;
    s->close(ignored);
    wake.cancel();
  }

  asio::awaitable<void> write_to(std::shared_ptr<unix_socket::socket> s) {
    std::vector<EventQueue::Entry> batch;
    std::vector<asio::const_buffer> buffers;
    while (s->is_open() && !stopping) {
      if (queue.empty()) {
        wake.expires_at(asio::steady_timer::time_point::max());
        co_await wake.async_wait(kToken);
        // Goes back to the loop condition whatever the cause of the wake-up: new events, a closed
        // socket, a replaced connection or a stop.
        continue;
      }
      queue.take(batch, kBatchEntries, kBatchBytes);
      buffers.clear();
      // The buffers point into the strings held by batch, so batch must stay unchanged until the
      // write has completed.
      for (const auto& e : batch) buffers.push_back(asio::buffer(e.link_frame));
      auto [ec, n] = co_await asio::async_write(*s, buffers, kToken);
      (void)n;
      if (ec) {
        // The whole batch counts as lost, even if part of it reached the socket before the
        // failure. It is released rather than put back, so the next server starts with the events
        // queued after it.
        m.dropped.with("connection_lost").inc(batch.size());
        BW_WARN(kOutput, "write to the server failed", log::text("err", ec.message()),
                log::uinteger("lost", batch.size()));
        queue.release(batch);
        boost::system::error_code ignored;
        s->close(ignored);
        break;
      }
      m.events_out.inc(batch.size());
      queue.release(batch);
      m.queue_depth.set(static_cast<std::int64_t>(queue.size()));
    }
    // When a newer connection has replaced this one, client points to that socket, and the old
    // writer must neither clear it nor set the gauge to 0.
    if (client == s) {
      client.reset();
      m.server_connected.set(0);
      if (!stopping) BW_WARN(kOutput, "server disconnected", log::uinteger("queued", queue.size()));
    }
  }

  // ------------------------------------------------------------ metrics

  asio::awaitable<void> serve_metrics() {
    while (!stopping) {
      auto [ec, sock] = co_await metrics_acceptor->async_accept(kToken);
      if (stopping) break;
      if (ec) {
        asio::steady_timer t(ioc, 100ms);
        co_await t.async_wait(kToken);
        continue;
      }
      // Each request gets its own coroutine, so a slow client does not keep the others from being
      // accepted.
      asio::co_spawn(ioc, answer_metrics(std::move(sock)), rethrow);
    }
  }

  asio::awaitable<void> answer_metrics(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    // One deadline covers both reading the request and writing the answer, so an idle connection
    // is dropped after 10 seconds.
    stream.expires_after(10s);
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    auto [ec, n] = co_await http::async_read(stream, buf, req, kToken);
    (void)n;
    if (ec) co_return;
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(false);
    // The path is judged before the method: a POST to another path gets 404, and a POST to
    // /metrics gets 405.
    if (req.target() != "/metrics") {
      res.result(http::status::not_found);
    } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res.result(http::status::method_not_allowed);
    } else {
      // Refreshed here because some paths, such as a failed write to the server, change the queue
      // without updating the gauge.
      m.queue_depth.set(static_cast<std::int64_t>(queue.size()));
      res.result(http::status::ok);
      res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      res.body() = m.render();
      if (req.method() == http::verb::head) {
        // A HEAD answer has to carry the length that GET would have: it is computed while the page
        // is in the body, and then the body is emptied. The condition below skips a second
        // prepare_payload() in this case, as that would set the length to 0.
        res.prepare_payload();
        res.body().clear();
      }
    }
    if (req.method() != http::verb::head || res.result() != http::status::ok) res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, kToken);
    (void)wec;
    (void)wn;
    boost::system::error_code ignored;
    // Signals the end of the answer to the client; an error here changes nothing, since the
    // connection is finished either way.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
};

// setup() runs inside the constructor, so a Translator that exists has its configuration checked
// and its listeners bound, but does no work until start().
Translator::Translator(asio::io_context& ioc, Config config) : impl_(std::make_unique<Impl>(ioc, std::move(config))) {
  impl_->setup();
}

Translator::~Translator() {
  // Also covers a Translator that was built but not stopped, for which stop() has not removed the
  // socket file.
  if (impl_) impl_->remove_socket_file();
}

void Translator::start() { impl_->start(); }

// Changes state that the coroutines use without a lock, so it has to be called on the thread that
// runs the I/O context. A second call does nothing.
void Translator::stop() { impl_->stop(); }

}  // namespace brinewick::translator

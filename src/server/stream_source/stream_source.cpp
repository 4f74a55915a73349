#include "server/stream_source/stream_source.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util/quote.h"
#include "server/event/event.h"
#include "server/logging/log.h"
#include "server/metrics/metrics.h"

namespace brinewick::stream_source {

namespace asio = boost::asio;

namespace {

// A reply may take this much longer than the XREAD's own wait before the
// connection counts as lost.
constexpr std::chrono::milliseconds kReplyMargin{2000};
// Events sent under one lock of the channel, as the translator client does.
constexpr std::size_t kSendTogether = 64;
// While behind, the longest wait for the history before the next batch.
constexpr std::chrono::milliseconds kPaceTimeout{1000};

// Registered with the first gap.
metrics::Counter& stream_gaps_total() {
  static metrics::Counter& c = metrics::Registry::global().add_counter(
      "brinewick_server_stream_gaps_total",
      "Times the Redis stream had deleted entries after the last one the server read, before it read them");
  return c;
}

// XINFO STREAM's answer is a flat list of names and values.
StreamFigures figures_of(const redis::Reply& info) {
  StreamFigures f;
  std::int64_t added = 0, length = 0;
  for (std::size_t i = 0; i + 1 < info.size(); i += 2) {
    const std::string_view name = info.at(i).str();
    const redis::Reply value = info.at(i + 1);
    if (name == "length") {
      length = value.integer();
    } else if (name == "entries-added") {
      added = value.integer();
    } else if (name == "last-generated-id") {
      f.last_generated = redis::parse_stream_id(value.str()).value_or(redis::StreamId{});
    } else if (name == "first-entry" && value.size() > 0) {
      f.first_entry = redis::parse_stream_id(value.at(0).str());
    }
  }
  f.deleted = added > length ? static_cast<std::uint64_t>(added - length) : 0;
  return f;
}

// The ID right before this one in stream order.
redis::StreamId previous(const redis::StreamId& id) {
  if (id.n > 0) return redis::StreamId{id.time_us, id.n - 1};
  return redis::StreamId{id.time_us - 1, UINT64_MAX};
}

bool no_such_key(const redis::Reply& r) { return r.is_error() && r.str().find("no such key") != std::string_view::npos; }

}  // namespace

Result<EventPtr> decode_entry(std::string_view id_text, std::optional<std::string_view> event_json) {
  const std::optional<redis::StreamId> id = redis::parse_stream_id(id_text);
  if (!id) return Status::invalid_input("the entry's ID " + util::debug_quoted(id_text) + " is not <time_us>-<n>");
  if (!event_json) return Status::invalid_input("the entry has no event field");
  auto decoded = decode_event(*event_json);
  if (!decoded) return std::move(decoded).error();
  if (decoded->time_us != id->time_us) {
    return Status::invalid_input("the entry's ID does not match the event's time_us " +
                                 std::to_string(decoded->time_us));
  }
  return std::make_shared<const PublishedEvent>(std::move(decoded).value(), *id);
}

std::optional<Gap> find_gap(const redis::StreamId& last, const StreamFigures& now, std::uint64_t deleted_before,
                            const redis::StreamId& reported) {
  if (now.deleted <= deleted_before) return std::nullopt;
  // The entries after `last` are still there from their start.
  if (now.first_entry && *now.first_entry <= last) return std::nullopt;
  const redis::StreamId from = std::max(last, reported).next();
  const redis::StreamId to = now.first_entry ? previous(*now.first_entry) : now.last_generated;
  if (to < from) return std::nullopt;  // no ID lies between
  return Gap{from, to};
}

StreamSource::StreamSource(Options options, broadcast::Sender<PublishedEvent> sender)
    : options_(std::move(options)), display_url_(options_.url.display()), sender_(std::move(sender)) {
  if (options_.start_after) cursor_ = options_.start_after->text();
}

StreamSource::~StreamSource() { stop(); }

void StreamSource::start() {
  BW_INFO(log::kStreamSource, "reading events from the Redis stream instead of the translator socket",
          log::display("url", display_url_), log::display("stream", options_.stream),
          log::display("after", !cursor_.empty()        ? std::string_view(cursor_)
                                : options_.from_start ? std::string_view("start")
                                                      : std::string_view("newest")));
  thread_ = std::thread([this] { run(); });
}

void StreamSource::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (current_ != nullptr) current_->interrupt();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StreamSource::run() {
  pthread_setname_np(pthread_self(), "bw-stream");
  auto backoff = options_.initial_backoff;
  std::uint32_t consecutive_failures = 0;
  for (;;) {
    metrics::translator_connected().set(0);
    if (options_.link) options_.link->set_attached(false);
    bool attached = false;
    Status err;
    try {
      err = attempt(attached);
    } catch (const std::exception& e) {
      err = Status::internal(e.what());
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    // A connection that read the stream and then broke is a lost link, as a
    // translator closing its socket is: the count and the delay start again.
    if (attached) {
      backoff = options_.initial_backoff;
      consecutive_failures = 0;
    }
    ++consecutive_failures;
    if (consecutive_failures >= 5) {
      BW_ERROR(log::kStreamSource, "Redis stream unreachable \u2014 is Redis running and redis_url right?",
               log::display("err", err.message()), log::display("url", display_url_),
               log::display("stream", options_.stream), log::uinteger("consecutive_failures", consecutive_failures));
    } else {
      BW_WARN(log::kStreamSource, "Redis stream connect failed, retrying after backoff",
              log::display("err", err.message()), log::display("url", display_url_),
              log::display("stream", options_.stream), log::uinteger("consecutive_failures", consecutive_failures));
    }
    const auto wait = backoff;
    if (options_.on_wait) options_.on_wait(wait);
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, wait, [this] { return stopping_; })) return;
    }
    backoff = std::min(backoff * 2, options_.max_backoff);
  }
}

Status StreamSource::attempt(bool& attached) {
  redis::ConnectOptions connect;
  connect.connect_timeout = options_.connect_timeout;
  connect.io_timeout = options_.block + kReplyMargin;
  auto opened = redis::Connection::open(options_.url, connect);
  if (!opened) return std::move(opened).error();
  const std::unique_ptr<redis::Connection> conn = std::move(opened).value();
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Status::unavailable("stopped");
    current_ = conn.get();
  }
  // stop() may interrupt the connection until it is let go here.
  struct Release {
    StreamSource& source;
    ~Release() {
      std::lock_guard lock(source.mu_);
      source.current_ = nullptr;
    }
  } release{*this};

  if (Status err = look_at_stream(*conn); !err.ok()) return err;
  attached = true;
  metrics::translator_connected().set(1);
  if (options_.link) options_.link->set_attached(true);
  BW_INFO(log::kStreamSource, "connected to Redis stream", log::display("url", display_url_),
          log::display("stream", options_.stream), log::display("after", cursor_));

  const std::string count = std::to_string(options_.batch);
  const std::string block = std::to_string(options_.block.count());
  bool behind = false;
  for (;;) {
    if (behind) {
      // A reader this far behind is where a trim can overtake it.
      if (Status err = check_gap(*conn); !err.ok()) return err;
      if (options_.wait_stored) {
        const std::uint64_t half = sender_.capacity() / 2;
        const std::uint64_t after_next = sender_.sent() + options_.batch;
        if (after_next > half) options_.wait_stored(after_next - half, kPaceTimeout);
      }
    }
    auto reply = conn->command({"XREAD", "COUNT", count, "BLOCK", block, "STREAMS", options_.stream, cursor_});
    if (!reply) return Status::unavailable("XREAD: " + reply.error().message());
    if (reply->is_error()) return Status::unavailable("XREAD: " + std::string(reply->str()));
    if (reply->is_nil()) {  // nothing new within the block time
      behind = false;
      continue;
    }
    const redis::Reply entries = reply->at(0).at(1);
    if (entries.kind() != redis::Reply::Kind::Array) return Status::unavailable("XREAD: unexpected reply");
    read_entries(entries);
    behind = entries.size() >= options_.batch;
    if (!behind && options_.gather.count() > 0) {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, options_.gather, [this] { return stopping_; })) return Status::unavailable("stopped");
    }
  }
}

void StreamSource::read_entries(const redis::Reply& entries) {
  thread_local std::vector<EventPtr> ready;
  ready.clear();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const redis::Reply entry = entries.at(i);
    const std::string_view id = entry.at(0).str();
    // Reading goes on after this entry, whatever it holds.
    if (!id.empty()) cursor_.assign(id);
    std::optional<std::string_view> json;
    const redis::Reply fields = entry.at(1);
    for (std::size_t f = 0; f + 1 < fields.size(); f += 2) {
      if (fields.at(f).str() == redis::kEventField) {
        json = fields.at(f + 1).str();
        break;
      }
    }
    auto ev = decode_entry(id, json);
    if (!ev) {
      sender_.send_all(ready);  // the events before it go first
      BW_ERROR(log::kStreamSource, "failed to deserialise event from Redis stream",
               log::display("err", ev.error().message()), log::display("id", id));
      metrics::ipc_deserialize_errors_total().inc();
      continue;
    }
    ready.push_back(std::move(ev).value());
    if (ready.size() == kSendTogether) sender_.send_all(ready);
  }
  sender_.send_all(ready);
}

Status StreamSource::look_at_stream(redis::Connection& conn) {
  if (!cursor_.empty()) return check_gap(conn);
  // No position yet: from the start, or after the newest entry. What the
  // stream had deleted by then was lost before this server started, not by
  // it.
  if (!options_.from_start) conn.append({"XREVRANGE", options_.stream, "+", "-", "COUNT", "1"});
  conn.append({"XINFO", "STREAM", options_.stream});
  std::string start = "0-0";  // also for an empty or missing stream
  if (!options_.from_start) {
    auto newest = conn.next_reply();
    if (!newest) return Status::unavailable("XREVRANGE: " + newest.error().message());
    if (newest->is_error()) {
      (void)conn.next_reply();
      return Status::unavailable("XREVRANGE: " + std::string(newest->str()));
    }
    if (newest->size() > 0 && !newest->at(0).at(0).str().empty()) start = newest->at(0).at(0).str();
  }
  auto info = conn.next_reply();
  if (!info) return Status::unavailable("XINFO STREAM: " + info.error().message());
  if (info->is_error() && !no_such_key(*info)) return Status::unavailable("XINFO STREAM: " + std::string(info->str()));
  if (!info->is_error()) deleted_before_ = figures_of(*info).deleted;
  cursor_ = std::move(start);
  return Status();
}

Status StreamSource::check_gap(redis::Connection& conn) {
  auto info = conn.command({"XINFO", "STREAM", options_.stream});
  if (!info) return Status::unavailable("XINFO STREAM: " + info.error().message());
  // A stream that is not there (yet) has deleted nothing.
  if (no_such_key(*info)) return Status();
  if (info->is_error()) return Status::unavailable("XINFO STREAM: " + std::string(info->str()));
  const StreamFigures figures = figures_of(*info);
  // After a malformed ID there is nothing to compare with.
  const std::optional<redis::StreamId> last = redis::parse_stream_id(cursor_);
  if (!last) return Status();
  const std::optional<Gap> gap = find_gap(*last, figures, deleted_before_, reported_);
  if (!gap) return Status();
  // Reported once: the next look counts only deletions made after this one.
  deleted_before_ = figures.deleted;
  reported_ = gap->to;
  stream_gaps_total().inc();
  const std::string from = gap->from.text(), before = gap->to.next().text();
  BW_WARN(log::kStreamSource,
          "Redis stream trimmed past the next entry to read; its entries from from_id up to before_id are lost, how "
          "many cannot be told",
          log::display("stream", options_.stream), log::display("from_id", from), log::display("before_id", before));
  if (options_.on_gap) options_.on_gap(*gap);
  return Status();
}

asio::awaitable<void> run(StreamSource& source) {
  source.start();
  // The reader has its own thread; this task only holds the slot.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace brinewick::stream_source

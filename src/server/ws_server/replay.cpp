#include "ws_server/replay.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "event/event.h"
#include "ws_server/filter.h"
#include "ws_server/frame_encoding.h"
#include "ws_server/websocket_codec.h"

namespace brinewick::ws {

namespace asio = boost::asio;

namespace {

// One batch is what a connection writes before it asks for the next: small
// enough to keep its memory modest, large enough to fill a socket buffer.
constexpr std::size_t kBatchEvents = 512;
constexpr std::size_t kBatchBytes = 1 << 20;
// What one read of the store takes.
constexpr std::size_t kReadEvents = 1024;
constexpr std::size_t kReadBytes = 512 << 10;

// Replays yield to the event loops: this thread runs at a lower priority.
constexpr int kNiceness = 10;

struct ReplayMetrics {
  metrics::Gauge& replaying;
  metrics::Counter& events_sent;
};

const ReplayMetrics& replay_metrics() {
  static const ReplayMetrics m = [] {
    auto& r = metrics::Registry::global();
    return ReplayMetrics{
        r.add_gauge("brinewick_history_replaying_subscribers",
                    "Subscribers receiving stored events before the live stream"),
        r.add_counter("brinewick_history_replay_events_total", "Stored events sent to replaying subscribers"),
    };
  }();
  return m;
}

}  // namespace

ReplayService::ReplayService(const history::HistoryStore& store, history::HistoryWriter& writer)
    : store_(store),
      writer_(writer),
      replaying_(replay_metrics().replaying),
      events_sent_(replay_metrics().events_sent),
      work_(io_.get_executor()) {
  thread_ = std::thread([this] {
    // Per thread on Linux: the event loops keep their priority. As a batch
    // thread it also never preempts a loop when it wakes up; it runs when a
    // loop waits or its time slice ends. Failures (a sandbox that forbids
    // the calls) leave the thread as it was.
    const sched_param param{};
    ::sched_setscheduler(0, SCHED_BATCH, &param);
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNiceness);
    pthread_setname_np(pthread_self(), "bw-replay");
    io_.run();
  });
}

ReplayService::~ReplayService() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<ReplayService::Session> ReplayService::open(std::int64_t cursor_us) {
  return std::make_shared<Session>(*this, cursor_us);
}

ReplayService::Session::Session(ReplayService& service, std::int64_t cursor_us)
    : service_(service), cursor_us_(cursor_us) {}

void ReplayService::Session::next(std::uint64_t until, std::shared_ptr<const LiveSettings> settings, bool compress,
                                  asio::any_io_executor ex, Done done) {
  asio::post(service_.io_, [self = shared_from_this(),
                            req = Request{until, std::move(settings), compress, std::move(ex), std::move(done)}]() mutable {
    self->fill(std::move(req));
  });
}

void ReplayService::Session::fill(Request req) {
  if (!reader_) {
    reader_ = service_.store_.reader();
    reader_->seek(cursor_us_);
  }
  const std::uint64_t bound = service_.writer_.seq_of(req.until);
  ReplayBatch batch;
  std::size_t bytes = 0;
  bool refreshed = false;
  bool writer_passed = false;
  while (batch.messages.size() < kBatchEvents && bytes < kBatchBytes) {
    if (buffered_at_ == buffered_.size()) {
      buffered_.clear();
      buffered_at_ = 0;
      auto n = reader_->read(buffered_, kReadEvents, kReadBytes);
      if (!n) {
        batch.error = std::move(n).error();
        break;
      }
      if (*n > 0) {
        refreshed = false;
        continue;
      }
      if (!refreshed) {
        // Whether the writer had passed the bound before the newest view
        // was taken: only then does the end of that view end the replay.
        writer_passed = service_.writer_.written_through() >= req.until;
        reader_->refresh();
        refreshed = true;
        continue;
      }
      if (writer_passed) {
        batch.finished = true;
        break;
      }
      if (!batch.messages.empty()) break;
      // Nothing to send until the writer has stored more.
      service_.writer_.when_written_through(req.until, [self = shared_from_this(), req](bool reached) mutable {
        if (!reached) {
          ReplayBatch stopped;
          stopped.error = "the history writer has stopped";
          asio::post(req.ex, [done = std::move(req.done), b = std::move(stopped)]() mutable { done(std::move(b)); });
          return;
        }
        asio::post(self->service_.io_, [self, req = std::move(req)]() mutable { self->fill(std::move(req)); });
      });
      return;
    }
    const history::StoredEvent& ev = buffered_[buffered_at_];
    if (ev.seq >= bound) {
      // The live stream has this one; it stays read for a later bound.
      batch.finished = true;
      break;
    }
    ++buffered_at_;
    const std::size_t taken = batch.messages.size();
    if (!take(ev, req, batch)) break;
    if (batch.messages.size() > taken) bytes += batch.messages.back().size();
  }
  asio::post(req.ex, [done = std::move(req.done), b = std::move(batch)]() mutable { done(std::move(b)); });
}

// Adds the event when the settings accept it; false when it could not be
// encoded (the batch then carries the error).
bool ReplayService::Session::take(const history::StoredEvent& ev, const Request& req, ReplayBatch& batch) {
  const LiveSettings& s = *req.settings;
  if (s.max_message_size != 0 && ev.json.size() > s.max_message_size) return true;
  if (!accepts_every_event(s.filter)) {
    // The stored text is the server's own encoding of the event; decoding
    // it gives back the event the live filter would have seen.
    auto decoded = decode_event(ev.json);
    if (!decoded || !matches(s.filter, *decoded)) return true;
  }
  std::string message;
  if (req.compress) {
    auto compressed = compress_payload(ev.json);
    if (!compressed) {
      batch.error = std::move(compressed).error();
      return false;
    }
    message = make_header(Opcode::Binary, compressed->size()).view();
    message += *compressed;
    batch.payload_sizes.push_back(static_cast<std::uint32_t>(compressed->size()));
  } else {
    message = make_header(Opcode::Text, ev.json.size()).view();
    message += ev.json;
    batch.payload_sizes.push_back(static_cast<std::uint32_t>(ev.json.size()));
  }
  batch.messages.push_back(std::move(message));
  return true;
}

}  // namespace brinewick::ws

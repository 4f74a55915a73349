#include "server/history/replay.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>

#include <boost/asio/post.hpp>

#include "server/event/event.h"
#include "server/delivery/delivery.h"

namespace brinewick::history {

namespace asio = boost::asio;

namespace {

// One batch is what a connection writes before it asks for the next: small
// enough to keep its memory modest, large enough to fill a socket buffer.
constexpr std::size_t kBatchEvents = 512;
constexpr std::size_t kBatchBytes = 1 << 20;
// What one read of the store takes.
constexpr std::size_t kReadEvents = 1024;
constexpr std::size_t kReadBytes = 512 << 10;
// Within a slice the clock is looked at once per this many events.
constexpr std::size_t kClockEvery = 64;

// Replays yield to the event loops: this thread runs at a lower priority.
constexpr int kNiceness = 10;

struct ReplayMetrics {
  metrics::Gauge& replaying;
  metrics::Counter& events_sent;
};

const ReplayMetrics& replay_metrics() {
  return metrics::first_touch<ReplayMetrics>(
      metrics::Described<metrics::Gauge>{"brinewick_history_replaying_subscribers",
                                         "Subscribers receiving stored events before the live stream"},
      metrics::Described<metrics::Counter>{"brinewick_history_replay_events_total",
                                           "Stored events sent to replaying subscribers"});
}

// Registered when a replay first has to wait for a place.
struct WaitMetrics {
  metrics::Gauge& waiting;
  metrics::Counter& waits;
};

const WaitMetrics& wait_metrics() {
  return metrics::first_touch<WaitMetrics>(
      metrics::Described<metrics::Gauge>{
          "brinewick_history_replay_waiting_subscribers",
          "Subscribers whose replay waits for a place (extensions.max_replays are under way)"},
      metrics::Described<metrics::Counter>{"brinewick_history_replay_waits_total",
                                           "Replays that had to wait for a place before reading the history"});
}

// Adds the event when the settings accept it; false when it could not be
// encoded (the batch then carries the error).
bool take(const StoredEvent& ev, const delivery::LiveSettings& s, bool compress, delivery::ReplayBatch& batch) {
  std::optional<Event> decoded;
  const bool wanted = delivers(s, ev.json.size(), [&]() -> const Event* {
    // The stored text is the server's own encoding of the event; decoding
    // it gives back the event the live filter would have seen.
    auto d = decode_event(ev.json);
    if (!d) return nullptr;
    decoded.emplace(std::move(d).value());
    return &*decoded;
  });
  if (!wanted) return true;
  if (!compress) {
    batch.messages.push_back(text_form(ev.json));
    return true;
  }
  auto z = zstd_form(ev.json);
  if (!z) {
    batch.error = std::move(z).error();
    return false;
  }
  batch.messages.push_back(std::move(z).value());
  return true;
}

}  // namespace

// One replay as the service thread sees it.
struct ReplayService::Work {
  explicit Work(std::int64_t cursor) : cursor_us(cursor) {}

  const std::int64_t cursor_us;
  // Set when the session is dropped, from the session's thread; looked at
  // between reads, so a slice under way stops early.
  std::atomic<bool> cancelled{false};

  // Service thread only.
  enum class State { Opened, Waiting, UnderWay, Released } state = State::Opened;
  std::optional<Request> request;  // asked for, not answered yet
  bool queued = false;             // in turns_
  std::unique_ptr<HistoryReader> reader;
  std::vector<StoredEvent> buffered;  // read, not yet taken
  std::size_t buffered_at = 0;
};

ReplayService::ReplayService(const HistoryStore& store, HistoryWriter& writer, ReplayOptions options)
    : ReplaySource(options.stream_keys, options.first_bound, replay_metrics().replaying, replay_metrics().events_sent),
      store_(store),
      writer_(writer),
      options_(options),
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
  stopping_ = true;
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
  // What the replays still hold (a request's callback may hold the last
  // reference to a connection) goes while the context is still there.
  turns_.clear();
  waiting_.clear();
}

std::shared_ptr<delivery::ReplaySession> ReplayService::open(std::int64_t cursor_us) {
  auto w = std::make_shared<Work>(cursor_us);
  asio::post(io_, [this, w] { admit(w); });
  return std::make_shared<Session>(*this, std::move(w));
}

void ReplayService::admit(const std::shared_ptr<Work>& w) {
  if (w->state != Work::State::Opened) return;  // dropped already
  if (options_.max_replays == 0 || under_way_ < options_.max_replays) {
    start(w);
    return;
  }
  w->state = Work::State::Waiting;
  waiting_.push_back(w);
  wait_metrics().waiting.inc();
  wait_metrics().waits.inc();
}

void ReplayService::start(const std::shared_ptr<Work>& w) {
  w->state = Work::State::UnderWay;
  ++under_way_;
  if (w->request) schedule(w);
}

void ReplayService::release(Work& w) {
  const Work::State was = w.state;
  w.state = Work::State::Released;
  // The request goes here, unanswered. Its callback must not own this
  // service (see Session::next).
  w.request.reset();
  w.reader.reset();
  w.buffered = {};
  if (was == Work::State::Waiting) {
    std::erase_if(waiting_, [&](const std::shared_ptr<Work>& x) { return x.get() == &w; });
    wait_metrics().waiting.dec();
  } else if (was == Work::State::UnderWay) {
    --under_way_;
    while (!waiting_.empty() && (options_.max_replays == 0 || under_way_ < options_.max_replays)) {
      std::shared_ptr<Work> next = std::move(waiting_.front());
      waiting_.pop_front();
      wait_metrics().waiting.dec();
      start(next);
    }
  }
}

void ReplayService::schedule(const std::shared_ptr<Work>& w) {
  if (w->queued) return;
  w->queued = true;
  turns_.push_back(w);
  if (!turn_posted_) {
    turn_posted_ = true;
    asio::post(io_, [this] { run_turn(); });
  }
}

// One slice of one replay per call; the next turn is posted behind whatever
// else came in meanwhile (new requests, dropped sessions, the writer's
// news), so those never wait for more than one slice.
void ReplayService::run_turn() {
  turn_posted_ = false;
  while (!turns_.empty()) {
    std::shared_ptr<Work> w = std::move(turns_.front());
    turns_.pop_front();
    w->queued = false;
    if (w->state != Work::State::UnderWay || !w->request || w->cancelled.load(std::memory_order_relaxed)) continue;
    ReplayBatch batch;
    switch (slice(*w, batch)) {
      case Turn::Deliver:
        deliver(std::move(*w->request), std::move(batch));
        w->request.reset();
        break;
      case Turn::Again:
        schedule(w);  // to the back of the line
        break;
      case Turn::Wait:
        wait_for_writer(w);
        break;
    }
    break;
  }
  if (!turns_.empty() && !turn_posted_) {
    turn_posted_ = true;
    asio::post(io_, [this] { run_turn(); });
  }
}

// Works on the replay's request for one slice: Deliver when the batch is to
// be handed over (full, at the bound, failed, or simply not empty when the
// slice ends), Again when the slice ended with nothing found (the place in
// the history is kept), Wait when the store has nothing more yet.
ReplayService::Turn ReplayService::slice(Work& w, ReplayBatch& batch) {
  const Request& req = *w.request;
  if (!w.reader) {
    w.reader = store_.reader();
    w.reader->seek(w.cursor_us);
  }
  const std::uint64_t bound = writer_.seq_of(req.until);
  const auto deadline = std::chrono::steady_clock::now() + options_.slice_time;
  std::size_t bytes = 0;
  std::size_t examined = 0;
  bool refreshed = false;
  bool writer_passed = false;
  while (batch.messages.size() < kBatchEvents && bytes < kBatchBytes) {
    if (w.buffered_at == w.buffered.size()) {
      // A dropped session's slice ends here; what it found goes nowhere.
      if (w.cancelled.load(std::memory_order_relaxed)) return Turn::Again;
      w.buffered.clear();
      w.buffered_at = 0;
      auto n = w.reader->read(w.buffered, kReadEvents, kReadBytes);
      if (!n) {
        batch.error = std::move(n).error();
        return Turn::Deliver;
      }
      if (*n > 0) {
        refreshed = false;
        continue;
      }
      if (!refreshed) {
        // Whether the writer had passed the bound before the newest view
        // was taken: only then does the end of that view end the replay.
        writer_passed = writer_.written_through() >= req.until;
        w.reader->refresh();
        refreshed = true;
        continue;
      }
      if (writer_passed) {
        batch.finished = true;
        return Turn::Deliver;
      }
      // Nothing to send until the writer has stored more.
      return batch.messages.empty() ? Turn::Wait : Turn::Deliver;
    }
    const StoredEvent& ev = w.buffered[w.buffered_at];
    if (req.bound ? redis::StreamId{ev.time_us, ev.seq} > *req.bound : ev.seq >= bound) {
      // The live stream has this one; it stays read for a later bound.
      batch.finished = true;
      return Turn::Deliver;
    }
    ++w.buffered_at;
    const std::size_t taken = batch.messages.size();
    if (!take(ev, *req.settings, req.compress, batch)) return Turn::Deliver;
    if (batch.messages.size() > taken) bytes += batch.messages.back().message().size();
    ++examined;
    if (examined >= options_.slice_events ||
        (examined % kClockEvery == 0 && std::chrono::steady_clock::now() >= deadline)) {
      return batch.messages.empty() ? Turn::Again : Turn::Deliver;
    }
  }
  return Turn::Deliver;
}

void ReplayService::wait_for_writer(const std::shared_ptr<Work>& w) {
  // The writer keeps the callback until it gets there, perhaps long after
  // the session is gone: it holds the replay only weakly.
  writer_.when_written_through(w->request->until, [this, weak = std::weak_ptr<Work>(w)](bool reached) {
    asio::post(io_, [this, weak, reached] {
      const std::shared_ptr<Work> live = weak.lock();
      if (!live || live->state != Work::State::UnderWay || !live->request) return;
      if (reached) {
        schedule(live);
        return;
      }
      ReplayBatch stopped;
      stopped.error = Status::unavailable("the history writer has stopped");
      deliver(std::move(*live->request), std::move(stopped));
      live->request.reset();
    });
  });
}

void ReplayService::deliver(Request req, ReplayBatch batch) {
  asio::post(req.ex, [done = std::move(req.done), b = std::move(batch)]() mutable { done(std::move(b)); });
}

ReplayService::Session::Session(ReplayService& service, std::shared_ptr<Work> work)
    : service_(service), work_(std::move(work)) {}

ReplayService::Session::~Session() {
  work_->cancelled.store(true, std::memory_order_relaxed);
  if (service_.stopping_) return;
  asio::post(service_.io_, [&service = service_, w = std::move(work_)] { service.release(*w); });
}

void ReplayService::Session::next(std::uint64_t until, std::optional<redis::StreamId> bound,
                                  std::shared_ptr<const delivery::LiveSettings> settings, bool compress,
                                  asio::any_io_executor ex, Done done) {
  asio::post(service_.io_, [&service = service_, w = work_,
                            req = Request{until, bound, std::move(settings), compress, std::move(ex),
                                          std::move(done)}]() mutable {
    if (w->state == Work::State::Released) return;
    w->request = std::move(req);
    if (w->state == Work::State::UnderWay) service.schedule(w);
  });
}

}  // namespace brinewick::history

// The Redis stream source: in place of the translator client, reads the
// shared event stream that one translator writes for many servers, decodes
// each entry's event as a link frame's body would be decoded, and publishes
// it on the broadcast channel with the entry's ID.
//
// hiredis blocks, so the reading runs on a thread of its own. Sending from
// there is safe: the channel's send takes its own lock and posts each waiting
// receiver's wake to that receiver's executor, whatever thread sends (the
// history writer already receives on a thread of its own).
//
// Reading: XREAD COUNT <batch> BLOCK <block> from the last entry read, bad
// entries included, so that after a lost connection reading goes on where it
// was, not at the newest entry. A read returns as soon as one entry is there;
// the batch only bounds what one read takes while the source is behind.
// Connection failures are retried forever, with the translator client's
// delays. While it is connected and the stream answers, the source is the
// attached link: the connected gauge reads 1 and /health answers "ok".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "server/broadcast/channel.h"
#include "core/redis/client.h"
#include "core/redis/stream_id.h"
#include "core/redis/url.h"
#include "core/result.h"
#include "server/event/published_event.h"
#include "server/ipc_client/link_state.h"

namespace brinewick::stream_source {

// Entries Redis deleted before the source read them: any ID from `from`
// (the one right after the last entry read, or the resume point) to `to`
// (the one right before the stream's first entry), both included, may have
// been lost. How
// many were cannot be told from what Redis keeps: XINFO STREAM counts the
// entries ever added, not those added after a given ID.
struct Gap {
  redis::StreamId from;
  redis::StreamId to;
};

// What XINFO STREAM tells about deletions.
struct StreamFigures {
  std::optional<redis::StreamId> first_entry;  // none when the stream is empty
  redis::StreamId last_generated;
  // Entries added and not there any more (entries-added minus length).
  std::uint64_t deleted = 0;
};

struct Options {
  redis::Url url;
  std::string stream;
  // Read the entries after this one (the history's newest key). None: from
  // the stream's start when from_start is set (a history with nothing in
  // it yet takes all the stream holds), else after its newest entry at the
  // first connection (from its start when it is empty or missing). Either
  // way what the stream had deleted by then is no loss of this server's.
  std::optional<redis::StreamId> start_after;
  bool from_start = false;
  // Entries one XREAD takes at most, and how long it waits for the first.
  std::size_t batch = 512;
  std::chrono::milliseconds block{1000};
  // After a read that did not fill its batch, the next one waits this long,
  // so that it takes what arrived meanwhile in one answer: fewer reads for
  // Redis to answer (each reader costs it a command per event otherwise),
  // at up to this much more latency. Zero reads again at once.
  std::chrono::milliseconds gather{0};
  std::chrono::milliseconds connect_timeout{2000};
  // The translator client's delays: the first wait after a failure, doubled
  // after every wait up to max_backoff.
  std::chrono::milliseconds initial_backoff{500};
  std::chrono::milliseconds max_backoff{10000};
  // Set alongside the connected gauge, when given.
  std::shared_ptr<ipc_client::LinkState> link;
  // Called with each wait before it starts (tests observe the sequence).
  std::function<void(std::chrono::milliseconds)> on_wait;
  // Called on the reader's thread for every gap found, after it is logged
  // and counted (the history records it as a hole).
  std::function<void(const Gap&)> on_gap;
  // While the source is behind (its last read filled a batch), it waits up
  // to the timeout for every channel position below the one given to be
  // stored before it sends the next batch: Redis keeps what is not read yet,
  // so a backlog is taken at the history's pace rather than lapping its
  // writer. A read that did not fill its batch (the live stream) never
  // waits. Null without a history.
  std::function<bool(std::uint64_t position, std::chrono::milliseconds timeout)> wait_stored;
};

// One entry as an event: `id` must be "<time_us>-<n>" with time_us equal to
// the event's own, and `event_json` (the entry's event field; none when the
// entry has no such field) must decode as a link frame's body. The failure's
// message is the text logged for a bad entry.
Result<EventPtr> decode_entry(std::string_view id, std::optional<std::string_view> event_json);

// Whether entries after `last` were deleted before they were read. Redis
// 7.0 marks only XDEL's deletions (max-deleted-entry-id), not a trim's, so a
// trim past `last` is seen from the other end: the stream's first entry lies
// after `last` (or it is empty) while entries were deleted. Deletions
// counted in `deleted_before` concern nobody (they happened before the
// source started, or were reported already), and IDs up to `reported` were
// reported already. A trim that stopped exactly at `last` passes for one
// past it; that takes the trim landing between two neighbouring entries.
std::optional<Gap> find_gap(const redis::StreamId& last, const StreamFigures& now, std::uint64_t deleted_before = 0,
                            const redis::StreamId& reported = {});

class StreamSource {
 public:
  StreamSource(Options options, broadcast::Sender<PublishedEvent> sender);
  // Stops the reader (see stop()).
  ~StreamSource();
  StreamSource(const StreamSource&) = delete;
  StreamSource& operator=(const StreamSource&) = delete;

  // Starts the reader's thread; once only.
  void start();
  // Interrupts a read or a wait under way and joins the reader. A connect
  // under way is waited for, at most connect_timeout.
  void stop();

 private:
  void run();
  // One connection; returns the failure that ended it. `attached` is set
  // once the stream has answered.
  Status attempt(bool& attached);
  // Finds where to start (no position yet) or whether entries were lost
  // since the last one read; fails when Redis failed.
  Status look_at_stream(redis::Connection& conn);
  Status check_gap(redis::Connection& conn);
  void read_entries(const redis::Reply& entries);

  const Options options_;
  const std::string display_url_;
  broadcast::Sender<PublishedEvent> sender_;

  // Reader thread only.
  std::string cursor_;  // the last ID read (empty: none yet); XREAD reads after it
  // Deletions that concern nobody, and the end of the last gap reported.
  std::uint64_t deleted_before_ = 0;
  redis::StreamId reported_{};

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                  // guarded by mu_
  redis::Connection* current_ = nullptr;   // guarded by mu_; for stop()
  std::thread thread_;
};

// The task in the translator client's slot: starts the reader and never
// ends by itself (the reader retries every failure). The source must outlive
// the task.
boost::asio::awaitable<void> run(StreamSource& source);

}  // namespace brinewick::stream_source

#include "redis_output.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <charconv>
#include <climits>

#include "server/logging/log.h"

namespace brinewick::translator {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kOutput = "brinewick_translator::output";

// Entries per script call; a call goes on to the end of its last relay
// message. A batch makes several calls, sent together and answered after.
constexpr std::size_t kEntriesPerCall = 64;

// KEYS[1] the lease, KEYS[2] the stream. ARGV[1] the writer's token,
// ARGV[2] the MINID below which entries are trimmed, ARGV[3] the ID the
// stream must end with ("" for an empty stream), then the ID, event and seq
// of each entry. Nothing is added unless both checks pass; the IDs increase,
// so after the first XADD none can fail for its ID, and the entries go in
// all or none.
constexpr std::string_view kWriteScript = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then
  return redis.error_reply('NOTOWNER the lease is not held by this translator')
end
local top = redis.call('XREVRANGE', KEYS[2], '+', '-', 'COUNT', 1)[1]
local last = top and top[1] or ''
if last ~= ARGV[3] then
  return redis.error_reply('NOTNEXT the stream ends at ' .. (last == '' and 'nothing' or last) .. ', not at ' .. (ARGV[3] == '' and 'nothing' or ARGV[3]))
end
for i = 4, #ARGV, 3 do
  redis.call('XADD', KEYS[2], 'MINID', '~', ARGV[2], ARGV[i], 'event', ARGV[i + 1], 'seq', ARGV[i + 2])
end
return (#ARGV - 3) / 3
)lua";

// KEYS[1] the lease; ARGV[1] the token, ARGV[2] the time to live in ms.
constexpr std::string_view kRenewScript = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('PEXPIRE', KEYS[1], ARGV[2])
end
return 0
)lua";

// KEYS[1] the lease; ARGV[1] the token.
constexpr std::string_view kReleaseScript = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('DEL', KEYS[1])
end
return 0
)lua";

std::int64_t wall_clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "<host>:<pid>:<random>": whose the lease is, in the log, and unique even
// for two translators of one host.
std::string make_token() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "unknown");
  std::random_device rd;
  const std::uint64_t r = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return fmt::format("{}:{}:{:016x}", host, ::getpid(), r);
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

RedisOutput::RedisOutput(asio::io_context& ioc, RedisOutputSettings settings, RedisOutputEvents events,
                         metrics::Gauge& connected)
    : ioc_(ioc),
      settings_(std::move(settings)),
      events_(std::move(events)),
      connected_(connected),
      lease_key_(settings_.stream + ":lease"),
      token_(make_token()),
      display_(settings_.url.display()),
      delay_(settings_.backoff_initial) {}

RedisOutput::~RedisOutput() { stop(); }

void RedisOutput::start() {
  thread_ = std::thread([this] { run(); });
}

void RedisOutput::submit(Batch batch) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    inbox_.emplace(std::move(batch));
  }
  cv_.notify_one();
}

void RedisOutput::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool RedisOutput::stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return stop_;
}

std::optional<RedisOutput::Batch> RedisOutput::wait(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return stop_ || inbox_.has_value(); });
  if (stop_ || !inbox_) return std::nullopt;
  std::optional<Batch> b = std::move(inbox_);
  inbox_.reset();
  return b;
}

void RedisOutput::idle_until(Clock::time_point deadline, WriteOutcome::Kind kind) {
  // Bounded by the deadline: each batch is answered at once, and the next
  // one comes only after the I/O thread has seen the answer.
  while (auto b = wait(deadline)) answer(std::move(*b), WriteOutcome{kind});
}

void RedisOutput::answer(Batch batch, WriteOutcome outcome) {
  asio::post(ioc_, [f = events_.written, b = std::move(batch), outcome]() mutable { f(std::move(b), outcome); });
}

std::chrono::milliseconds RedisOutput::next_backoff() {
  std::uniform_int_distribution<std::int64_t> pick(delay_.count() / 2, delay_.count());
  const std::chrono::milliseconds wait(pick(rng_));
  delay_ = std::min(delay_ * 2, settings_.backoff_max);
  return wait;
}

void RedisOutput::run() {
  while (!stopping()) {
    if (!conn_) {
      if (auto err = open()) {
        ++failures_;
        const auto wait = next_backoff();
        BW_WARN(kOutput, "cannot reach redis, retrying after backoff", log::text("err", *err),
                log::display("redis", display_), log::uinteger("delay_ms", static_cast<std::uint64_t>(wait.count())),
                log::uinteger("consecutive_failures", failures_));
        idle_until(Clock::now() + wait, WriteOutcome::Kind::Failed);
        continue;
      }
      if (held_ && !confirm()) {
        if (!conn_) idle_until(Clock::now() + next_backoff(), WriteOutcome::Kind::Failed);
        continue;
      }
    }
    if (!held_) {
      if (Clock::now() < retry_at_) {
        idle_until(retry_at_, WriteOutcome::Kind::NotOwner);
        continue;
      }
      if (!take_lease() && conn_) retry_at_ = Clock::now() + settings_.lease / 3;
      continue;
    }
    std::optional<Batch> batch = wait(renew_at_);
    if (Clock::now() >= renew_at_ && !renew()) {
      if (batch) answer(std::move(*batch), WriteOutcome{held_ ? WriteOutcome::Kind::Failed : WriteOutcome::Kind::NotOwner});
      continue;
    }
    if (batch) write(std::move(*batch));
  }
  give_back();
}

std::optional<std::string> RedisOutput::open() {
  auto opened = redis::Connection::open(settings_.url, redis::ConnectOptions{});
  if (!opened) return std::move(opened).error().message();
  conn_ = std::move(opened).value();
  // The scripts, loaded once per connection (a restarted Redis has
  // forgotten them) and called by their SHA1 after.
  for (auto [script, sha] : {std::pair{kWriteScript, &write_sha_}, std::pair{kRenewScript, &renew_sha_},
                             std::pair{kReleaseScript, &release_sha_}}) {
    auto r = conn_->command({"SCRIPT", "LOAD", script});
    if (!r || r->is_error()) {
      disconnect();
      return "SCRIPT LOAD: " + (r ? std::string(r->str()) : r.error().message());
    }
    *sha = std::string(r->str());
  }
  connected_.set(1);
  failures_ = 0;
  // After a refused write the delay grows until a write goes through.
  if (!refused_) delay_ = settings_.backoff_initial;
  BW_INFO(kOutput, "connected to redis", log::display("redis", display_), log::text("stream", settings_.stream));
  return std::nullopt;
}

bool RedisOutput::confirm() {
  // Back after a failure: still the holder? Then the stream's newest entry
  // says which queued entries were written before it.
  if (!renew()) return false;
  auto newest = read_newest();
  if (!newest) return false;
  last_written_ = *newest ? std::optional((*newest)->id) : std::nullopt;
  asio::post(ioc_, events_.ready);
  return true;
}

void RedisOutput::disconnect() {
  conn_.reset();
  connected_.set(0);
}

// nullopt: the connection failed (and is dropped). Else the newest entry,
// or nothing for an empty stream.
std::optional<std::optional<NewestEntry>> RedisOutput::read_newest() {
  auto r = conn_->command({"XREVRANGE", settings_.stream, "+", "-", "COUNT", "1"});
  if (!r || r->is_error()) {
    BW_WARN(kOutput, "cannot read the stream's newest entry",
            log::text("err", r ? std::string(r->str()) : r.error().message()), log::text("stream", settings_.stream));
    disconnect();
    return std::nullopt;
  }
  if (r->size() == 0) return std::optional<NewestEntry>{};
  const redis::Reply entry = r->at(0);
  const auto id = redis::parse_stream_id(entry.at(0).str());
  if (!id) {
    // Redis makes every ID of this form; this is not a stream's reply.
    BW_ERROR(kOutput, "the stream's newest entry has no usable ID", log::text("id", entry.at(0).str()));
    disconnect();
    return std::nullopt;
  }
  NewestEntry newest{*id, std::nullopt};
  const redis::Reply fields = entry.at(1);
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2)
    if (fields.at(i).str() == redis::kSeqField) newest.seq = parse_int(fields.at(i + 1).str());
  return std::optional<NewestEntry>(newest);
}

bool RedisOutput::take_lease() {
  const std::string ttl = std::to_string(settings_.lease.count());
  auto r = conn_->command({"SET", lease_key_, token_, "NX", "PX", ttl});
  if (!r) {
    BW_WARN(kOutput, "lost the redis connection", log::text("err", r.error().message()),
            log::display("redis", display_));
    disconnect();
    return false;
  }
  if (r->is_error()) {
    BW_ERROR(kOutput, "redis refused the lease", log::text("err", r->str()), log::text("lease", lease_key_));
    return false;
  }
  if (r->is_nil()) {
    auto owner = conn_->command({"GET", lease_key_});
    if (!owner) {
      disconnect();
      return false;
    }
    const std::string holder(owner->str());
    // Our own token: taken before a failure cut the newest entry's read off.
    if (holder != token_ || !renew()) {
      if (conn_ && !standing_by_logged_) {
        standing_by_logged_ = true;
        BW_INFO(kOutput, "standing by: another translator holds the lease", log::text("owner", holder),
                log::text("lease", lease_key_));
      }
      return false;
    }
  }
  auto newest = read_newest();
  if (!newest) return false;
  held_ = true;
  standing_by_logged_ = false;
  renew_at_ = Clock::now() + settings_.lease / 3;
  last_written_ = *newest ? std::optional((*newest)->id) : std::nullopt;
  asio::post(ioc_, [f = events_.lease_taken, n = *newest] { f(n); });
  return true;
}

// false when the lease is not renewed: lost (held_ cleared) or the
// connection failed (dropped).
bool RedisOutput::renew() {
  const std::string ttl = std::to_string(settings_.lease.count());
  auto r = conn_->command({"EVALSHA", renew_sha_, "1", lease_key_, token_, ttl});
  if (!r || r->is_error()) {
    BW_WARN(kOutput, "cannot renew the lease", log::text("err", r ? std::string(r->str()) : r.error().message()),
            log::display("redis", display_));
    disconnect();
    return false;
  }
  if (r->integer() == 1) {
    renew_at_ = Clock::now() + settings_.lease / 3;
    return true;
  }
  auto owner = conn_->command({"GET", lease_key_});
  lose(owner ? std::string(owner->str()) : std::string());
  return false;
}

void RedisOutput::lose(std::string owner) {
  if (!held_) return;
  held_ = false;
  last_written_.reset();
  retry_at_ = Clock::now() + settings_.lease / 3;
  asio::post(ioc_, [f = events_.lease_lost, o = std::move(owner)] { f(o); });
}

void RedisOutput::write(Batch batch) {
  WriteOutcome outcome;
  std::size_t first = 0;
  while (first < batch.size() && last_written_ && batch[first].id <= *last_written_) ++first;
  outcome.skipped = first;
  if (first > 0) {
    BW_INFO(kOutput, "skipping entries the stream already holds, written before the failure",
            log::uinteger("skipped", first), log::display("newest", last_written_->text()));
  }

  const std::int64_t min_us = wall_clock_us() - std::chrono::duration_cast<std::chrono::microseconds>(settings_.retention).count();
  const std::string minid = std::to_string(std::max<std::int64_t>(min_us, 0));
  std::string prev = last_written_ ? last_written_->text() : std::string();

  // Calls: [begin, end) ranges of the batch, each ending at a message's end.
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  for (std::size_t at = first; at < batch.size();) {
    std::size_t end = std::min(at + kEntriesPerCall, batch.size());
    while (end < batch.size() && batch[end].seq == batch[end - 1].seq) ++end;
    calls.emplace_back(at, end);
    at = end;
  }
  std::vector<std::string> texts;  // the IDs and seqs of one call
  std::vector<std::string_view> args;
  for (const auto& [begin, end] : calls) {
    texts.clear();
    texts.reserve(2 * (end - begin));
    args.assign({"EVALSHA", write_sha_, "2", lease_key_, settings_.stream, token_, minid, prev});
    for (std::size_t i = begin; i < end; ++i) {
      texts.push_back(batch[i].id.text());
      texts.push_back(std::to_string(batch[i].seq));
    }
    for (std::size_t i = begin; i < end; ++i) {
      args.insert(args.end(), {texts[2 * (i - begin)], batch[i].link_frame, texts[2 * (i - begin) + 1]});
    }
    conn_->append(args);
    prev = texts[2 * (end - begin) - 2];
  }

  // Every reply is read, so that the connection stays in step; after a
  // refused call the later ones are refused too (they follow an entry that
  // is not in the stream).
  std::string refusal;
  bool broken = false;
  for (const auto& [begin, end] : calls) {
    auto r = conn_->next_reply();
    if (!r) {
      refusal = r.error().message();
      broken = true;
      break;
    }
    if (r->is_error()) {
      if (refusal.empty()) refusal = std::string(r->str());
      if (r->str().starts_with("NOTOWNER")) outcome.kind = WriteOutcome::Kind::NotOwner;
      continue;
    }
    if (!refusal.empty()) continue;
    outcome.written += end - begin;
    last_written_ = batch[end - 1].id;
  }

  if (outcome.kind == WriteOutcome::Kind::NotOwner) {
    auto owner = broken ? Result<redis::Reply>(Status::unavailable("the connection is broken"))
                        : conn_->command({"GET", lease_key_});
    answer(std::move(batch), outcome);
    lose(owner ? std::string(owner->str()) : std::string());
    if (broken) disconnect();
    return;
  }
  if (refusal.empty() && refused_) {
    refused_ = false;
    delay_ = settings_.backoff_initial;
  }
  if (!refusal.empty()) {
    outcome.kind = WriteOutcome::Kind::Failed;
    if (broken) {
      BW_WARN(kOutput, "redis write failed; keeping the queue and reconnecting", log::text("err", refusal),
              log::display("redis", display_), log::uinteger("entries", batch.size()));
    } else {
      BW_ERROR(kOutput, "redis refused a write; keeping the queue and reconnecting", log::text("err", refusal),
               log::text("stream", settings_.stream), log::uinteger("entries", batch.size()));
    }
    // A new connection reads where the stream ends and writes on from there,
    // after a pause when Redis refused: the same write may be refused again.
    disconnect();
    answer(std::move(batch), outcome);
    if (!broken) {
      refused_ = true;
      idle_until(Clock::now() + next_backoff(), WriteOutcome::Kind::Failed);
    }
    return;
  }
  answer(std::move(batch), outcome);
}

void RedisOutput::give_back() {
  if (!held_ || !conn_) return;
  auto r = conn_->command({"EVALSHA", release_sha_, "1", lease_key_, token_});
  held_ = false;
  if (r && r->integer() == 1) BW_INFO(kOutput, "gave the lease back", log::text("lease", lease_key_));
}

}  // namespace brinewick::translator

#include "ws_server/fanout.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brinewick::ws {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMembersPerTurn = 64;
constexpr std::uint64_t kNewEventsPerWalk = 256;

// Waits for sends on the channel and kicks every member of the shard once per
// wake. Members take all ready events themselves.
// The first argument keeps the shard alive while the loop runs.
asio::awaitable<void> shard_loop(std::shared_ptr<Fanout> /*owner*/, Fanout::Shard& shard,
                                 broadcast::Receiver<PublishedEvent> rx) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<Fanout::Member>> live;
  rx.skip_to_latest();
  for (;;) {
    auto [ec] = co_await rx.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // Marked before the walk: a send that lands during it wakes the next
    // round at once, even for members already kicked.
    rx.skip_to_latest();
    const bool closed = rx.closed();
    // The members are kicked outside the lock, each held by a reference, so
    // that one ending during its kick can remove itself.
    {
      std::lock_guard lock(shard.mu);
      for (const auto& e : shard.members) {
        if (auto m = e.member.lock()) live.push_back(std::move(m));
      }
    }
    // A long walk lets other work in now and then: above all the translator
    // client, whose new events the members still to come then take at once.
    // Once many events came in during the walk, the server is short of CPU
    // and reading more would only make the members fall behind the ring:
    // the rest of the walk goes on without letting more in.
    const std::uint64_t at_start = rx.sent();
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (i > 0 && i % kMembersPerTurn == 0 && rx.sent() - at_start < kNewEventsPerWalk) {
        co_await asio::post(ex, asio::use_awaitable);
      }
      live[i]->kick();
    }
    live.clear();
    if (closed) break;  // the members have seen the close
  }
}

}  // namespace

std::shared_ptr<Fanout> Fanout::start(const asio::any_io_executor& ex,
                                      const broadcast::Sender<PublishedEvent>& sender, std::size_t shards) {
  auto f = std::make_shared<Fanout>();
  shards = std::max<std::size_t>(shards, 1);
  for (std::size_t i = 0; i < shards; ++i) f->shards_.push_back(std::make_unique<Shard>());
  for (auto& s : f->shards_) {
    asio::co_spawn(ex, shard_loop(f, *s, sender.subscribe()), asio::detached);
  }
  return f;
}

void Fanout::add(const std::shared_ptr<Member>& member) {
  // Sizes are read without the locks: a slightly uneven spread is harmless.
  Shard* least = shards_.front().get();
  for (auto& s : shards_) {
    if (s->size.load(std::memory_order_relaxed) < least->size.load(std::memory_order_relaxed)) least = s.get();
  }
  {
    std::lock_guard lock(least->mu);
    least->members.push_back(Entry{member.get(), member});
    least->size.store(least->members.size(), std::memory_order_relaxed);
  }
  // The member's receiver may have been created before this: the wake for
  // events sent in between has already walked the shard without it, and on a
  // quiet stream no other would come.
  member->kick();
}

void Fanout::remove(const Member* member) {
  for (auto& s : shards_) {
    std::lock_guard lock(s->mu);
    auto it = std::find_if(s->members.begin(), s->members.end(), [&](const Entry& e) { return e.id == member; });
    if (it != s->members.end()) {
      *it = std::move(s->members.back());
      s->members.pop_back();
      s->size.store(s->members.size(), std::memory_order_relaxed);
      return;
    }
  }
}

}  // namespace brinewick::ws

// Wakes the subscriber connections when events arrive.
//
// Parking every idle connection on the channel would cost one handler, one
// type-erased completion and one coroutine resumption per connection and
// event batch. Instead the connections are split into shards, one per worker
// thread; only the shard waits on the channel, and its wake-up walks its
// connections and lets each write what it has, in the same handler.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "broadcast/channel.h"
#include "broadcast/published_event.h"

namespace brinewick::ws {

class Fanout {
 public:
  // A connection as the shards see it.
  class Member {
   public:
    // Asks the connection to write what it has. Cheap when nothing is ready;
    // may run the writing on the caller's thread. Never waits.
    virtual void kick() = 0;

   protected:
    ~Member() = default;
  };

  // Starts `shards` shard loops (at least one) on the executor. They end when
  // the channel closes.
  static std::shared_ptr<Fanout> start(const boost::asio::any_io_executor& ex,
                                       const broadcast::Sender<PublishedEvent>& sender, std::size_t shards);

  // Adds a connection to the least full shard and kicks it once, on the
  // caller's thread; from then on it is kicked on every wake of that shard
  // until removed or gone. A kick holds a reference to the connection for
  // its duration.
  void add(const std::shared_ptr<Member>& member);
  // Removes a connection (if present).
  void remove(const Member* member);

  struct Entry {
    const Member* id;
    std::weak_ptr<Member> member;
  };
  struct Shard {
    std::mutex mu;
    std::vector<Entry> members;
    std::atomic<std::size_t> size{0};  // members.size(), readable without the lock
  };

 private:
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace brinewick::ws

// Whether the translator link is attached. The translator client sets it at
// the same moments as its gauge (detached when an attempt starts, attached
// once connected); the health route reads it.
#pragma once

#include <atomic>

namespace brinewick::ipc_client {

class LinkState {
 public:
  void set_attached(bool attached) { attached_.store(attached, std::memory_order_release); }
  bool attached() const { return attached_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> attached_{false};
};

}  // namespace brinewick::ipc_client

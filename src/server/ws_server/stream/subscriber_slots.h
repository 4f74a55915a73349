// The subscriber limit, held exactly under concurrent upgrades: a slot is
// taken before the 101 answer is written and given back when the connection
// ends or the upgrade fails. (The connected gauge only reports; it rises
// after an upgrade has completed, so checking it would let every upgrade in
// flight through.)
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace brinewick::ws {

class SubscriberSlots : public std::enable_shared_from_this<SubscriberSlots> {
 public:
  // One taken slot; given back when released or destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept = default;
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::move(o.owner_);
      }
      return *this;
    }
    ~Slot() { release(); }
    void release() {
      if (owner_) owner_->taken_.fetch_sub(1, std::memory_order_acq_rel);
      owner_.reset();
    }

   private:
    friend class SubscriberSlots;
    explicit Slot(std::shared_ptr<SubscriberSlots> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<SubscriberSlots> owner_;
  };

  // A slot while fewer than `max` are taken.
  std::optional<Slot> try_take(std::uint64_t max) {
    std::uint64_t n = taken_.load(std::memory_order_relaxed);
    do {
      if (n >= max) return std::nullopt;
    } while (!taken_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
    return Slot(shared_from_this());
  }

  std::uint64_t taken() const { return taken_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> taken_{0};
};

}  // namespace brinewick::ws

// What connections in their HTTP phase (accepted, not upgraded) may hold
// together, process-wide: a number of places, and the bytes their request
// buffers may take. A connection that cannot get its share is closed, so no
// number of unfinished requests can raise the memory past the budget.
//
// Thread safety: admit() and every Lease operation may be called from any
// thread; the counts are atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "server/config/config.h"

namespace brinewick::ws {

class HttpBudget : public std::enable_shared_from_this<HttpBudget> {
 public:
  explicit HttpBudget(config::HttpLimits limits) : limits_(limits) {}

  const config::HttpLimits& limits() const { return limits_; }

  // One connection's share: its place and the buffer bytes it holds. Given
  // back when reset or destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : budget_(std::move(o.budget_)), bytes_(o.bytes_) { o.bytes_ = 0; }
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        reset();
        budget_ = std::move(o.budget_);
        bytes_ = o.bytes_;
        o.bytes_ = 0;
      }
      return *this;
    }
    ~Lease() { reset(); }

    // Raises this connection's buffer share to `bytes`. False, with the
    // share unchanged, when the budget cannot give that much.
    bool reserve(std::size_t bytes);
    // Lowers the share to `bytes` (no more than it holds).
    void release_to(std::size_t bytes);
    std::size_t bytes() const { return bytes_; }
    // REQUIRES: the lease is held.
    const config::HttpLimits& limits() const { return budget_->limits(); }
    void reset();
    explicit operator bool() const { return budget_ != nullptr; }

   private:
    friend class HttpBudget;
    explicit Lease(std::shared_ptr<HttpBudget> budget) : budget_(std::move(budget)) {}
    std::shared_ptr<HttpBudget> budget_;
    std::size_t bytes_ = 0;
  };

  // A place for one more connection, or nothing when all are taken.
  std::optional<Lease> admit();

  std::size_t connections() const { return connections_.load(std::memory_order_relaxed); }
  std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  const config::HttpLimits limits_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> bytes_{0};
};

}  // namespace brinewick::ws

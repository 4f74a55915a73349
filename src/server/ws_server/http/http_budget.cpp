/*
 * Admission and growth check their limit inside a compare-and-swap loop, and each lease remembers
 * its bytes so that it gives back exactly what it took.
 */
#include "server/ws_server/http/http_budget.h"

namespace brinewick::ws {

std::optional<HttpBudget::Lease> HttpBudget::admit() {
  std::size_t n = connections_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads n, so each retry checks the limit afresh.
    if (n >= limits_.max_http_connections) return std::nullopt;
  } while (!connections_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return Lease(shared_from_this());
}

bool HttpBudget::Lease::reserve(std::size_t bytes) {
  if (bytes <= bytes_) return true;
  // Only the growth is charged: going from 4096 to 12288 adds 8192.
  const std::size_t more = bytes - bytes_;
  auto& total = budget_->bytes_;
  std::size_t held = total.load(std::memory_order_relaxed);
  do {
    if (held + more > budget_->limits_.max_http_header_bytes) return false;
  } while (!total.compare_exchange_weak(held, held + more, std::memory_order_relaxed));
  bytes_ = bytes;
  return true;
}

void HttpBudget::Lease::release_to(std::size_t bytes) {
  if (bytes >= bytes_) return;
  budget_->bytes_.fetch_sub(bytes_ - bytes, std::memory_order_relaxed);
  bytes_ = bytes;
}

void HttpBudget::Lease::reset() {
  if (!budget_) return;
  // Needs budget_ still set; clearing it last makes a second reset do nothing.
  release_to(0);
  budget_->connections_.fetch_sub(1, std::memory_order_relaxed);
  budget_.reset();
}

}  // namespace brinewick::ws

// A fixed-size log-linear histogram of latencies in microseconds: exact below
// 128 µs, then 128 buckets per power of two (under 0.8% error). Recording is
// a few instructions and never allocates.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace brinewick::bench {

class Histogram {
 public:
  static constexpr int kSub = 128;
  static constexpr int kBuckets = 58 * kSub;

  void record(std::int64_t us) {
    const auto v = static_cast<std::uint64_t>(std::max<std::int64_t>(us, 0));
    ++counts_[index(v)];
    ++total_;
    max_ = std::max(max_, v);
  }

  void merge(const Histogram& o) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
    total_ += o.total_;
    max_ = std::max(max_, o.max_);
  }

  std::uint64_t count() const { return total_; }
  std::uint64_t max() const { return max_; }

  // The value at quantile q (0..1), as the middle of its bucket, in µs.
  double quantile(double q) const {
    if (total_ == 0) return 0;
    const auto rank = static_cast<std::uint64_t>(std::max(1.0, q * static_cast<double>(total_) + 0.5));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) return std::min(middle(static_cast<int>(i)), static_cast<double>(max_));
    }
    return static_cast<double>(max_);
  }

 private:
  static std::size_t index(std::uint64_t v) {
    if (v < kSub) return static_cast<std::size_t>(v);
    const int shift = (63 - std::countl_zero(v)) - 7;  // v >> shift is in [128, 256)
    const auto i = static_cast<std::size_t>((shift + 1) * kSub) + static_cast<std::size_t>((v >> shift) - kSub);
    return std::min<std::size_t>(i, kBuckets - 1);
  }
  static double middle(int i) {
    if (i < kSub) return i;
    const int shift = i / kSub - 1;
    const double low = static_cast<double>(static_cast<std::uint64_t>(i % kSub + kSub) << shift);
    return low + static_cast<double>(1ULL << shift) / 2;
  }

  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t total_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace brinewick::bench

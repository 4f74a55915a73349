// What one subscriber connection may ask of its loop and of the process
// through what it sends, and what it may hold while it does not read. Each
// limit is far above what a client that reads its events and sets its
// options now and then comes near; a connection that crosses one is closed
// (1008, or 1013 when the server is out of room) as a receive error, or as a
// send error when it stopped taking what is written.
#pragma once

#include <cstddef>

namespace brinewick::ws::limits {

// Bytes and frames read from one connection per wake of its loop; then the
// loop's other work comes first and the reader goes on after it.
inline constexpr std::size_t kReadPerWake = 64 * 1024;
inline constexpr std::size_t kFramesPerWake = 1024;

// Frames of every kind: a steady rate and a burst. A client pinging every
// few seconds never comes near them.
inline constexpr double kFramesPerSecond = 100;
inline constexpr double kFrameBurst = 1000;

// Bytes of every kind. The burst lets one message of the largest accepted
// size (64 MiB) through at once.
inline constexpr double kBytesPerSecond = 1024.0 * 1024;
inline constexpr double kByteBurst = 65.0 * 1024 * 1024;

// Options messages: each one rebuilds the connection's filter.
inline constexpr double kOptionsPerSecond = 2;
inline constexpr double kOptionsBurst = 20;

// What the options messages being read may hold together, process-wide,
// beyond a small share per connection (TextBudget::kFreeBytes).
inline constexpr std::size_t kOptionsBudgetBytes = 64 * 1024 * 1024;

// The most message bytes one write takes from the mirror: with the event
// bound, what a stalled connection keeps alive.
inline constexpr std::size_t kMaxBatchBytes = 1024 * 1024;

}  // namespace brinewick::ws::limits

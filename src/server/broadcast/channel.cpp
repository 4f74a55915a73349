/*
 * Rounds the ring's size so that Channel can mask sequence numbers: 1024 stays, 1025 gives 2048.
 */
#include "server/broadcast/channel.h"

#include <bit>

namespace brinewick::broadcast {

std::size_t capacity_for(std::uint64_t requested) {
  constexpr std::uint64_t kFloor = 1024;
  std::uint64_t n = requested < kFloor ? kFloor : requested;
  return static_cast<std::size_t>(std::bit_ceil(n));
}

}  // namespace brinewick::broadcast

// Keys of the event history: 16 bytes whose bytewise order is the order of
// (time_us, seq). RocksDB compares keys as bytes, so a time cursor becomes a
// single Seek and a time range a single DeleteRange.
//
//   bytes 0..7   time_us, big-endian, sign bit flipped (negative times sort
//                before positive ones)
//   bytes 8..15  intake sequence number, big-endian; for an event read
//                from the Redis stream, the second part of its entry ID, so
//                that the key is the entry's ID and sorts as Redis does
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brinewick::history {

inline constexpr std::size_t kKeySize = 16;

using Key = std::array<char, kKeySize>;

struct KeyFields {
  std::int64_t time_us = 0;
  std::uint64_t seq = 0;

  bool operator==(const KeyFields&) const = default;
};

namespace detail {

inline void put_u64(char* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

inline std::uint64_t get_u64(const char* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

inline constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

}  // namespace detail

inline Key encode_key(std::int64_t time_us, std::uint64_t seq) {
  Key k{};
  detail::put_u64(k.data(), static_cast<std::uint64_t>(time_us) ^ detail::kSignBit);
  detail::put_u64(k.data() + 8, seq);
  return k;
}

// Empty when the bytes are not a key of this layout.
inline std::optional<KeyFields> decode_key(std::string_view bytes) {
  if (bytes.size() != kKeySize) return std::nullopt;
  KeyFields p;
  p.time_us = static_cast<std::int64_t>(detail::get_u64(bytes.data()) ^ detail::kSignBit);
  p.seq = detail::get_u64(bytes.data() + 8);
  return p;
}

// The smallest key at the given time: seeking to it lands on the first event
// at or after time_us.
inline Key seek_key(std::int64_t time_us) { return encode_key(time_us, 0); }

inline std::string_view key_view(const Key& k) { return std::string_view(k.data(), k.size()); }

}  // namespace brinewick::history

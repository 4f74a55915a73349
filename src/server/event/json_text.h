// Byte-level helpers shared by the event decoder and encoder: finding the
// bytes of a string that need attention and the two ways floating-point
// numbers are written out.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brinewick {
class JsonValue;
}

namespace brinewick::event_detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline bool is_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Flags (high bit of the byte) every byte of w that is a quote, a backslash or
// below 0x20. Borrows can flag extra bytes only above a truly flagged one, so
// the lowest flagged byte is always exact.
inline std::uint64_t special_mask(std::uint64_t w) {
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  return (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w)) & kHighs;
}

// Returns the first quote, backslash or control byte in [p, end), or end.
// `high` is set when a byte at or above 0x80 precedes it.
inline const unsigned char* find_special(const unsigned char* p, const unsigned char* end, bool& high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  unsigned seen = 0;
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(x, below_space), x));
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(hit));
    const auto hi = static_cast<unsigned>(_mm_movemask_epi8(x));
    if (m != 0) {
      seen |= hi & (m - 1) & ~m;  // bytes before the first hit
      high = high || seen != 0;
      return p + std::countr_zero(m);
    }
    seen |= hi;
    p += 16;
  }
  unsigned char tail_seen = 0;
#else
  std::uint64_t seen = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const std::uint64_t m = special_mask(w);
      if (m != 0) {
        const int idx = std::countr_zero(m) >> 3;
        seen |= w & ((std::uint64_t{1} << (idx * 8)) - 1);
        high = high || (seen & kHighs) != 0;
        return p + idx;
      }
      seen |= w;
      p += 8;
    }
  }
  seen &= kHighs;
  std::uint64_t tail_seen = 0;
#endif
  while (p < end && !is_special(*p)) {
    tail_seen |= *p;
    ++p;
  }
  high = high || seen != 0 || (tail_seen & 0x80) != 0;
  return p;
}

// Appends s as a JSON string: quotation mark, backslash and the controls
// escaped (\b \t \n \f \r by letter, the others as \u00xx), every other byte as
// it is.
void append_json_string(std::string& out, std::string_view s);

// Appends the compact form of a JSON tree (objects as they are held: a
// decoded tree already has its keys in order).
void append_json_value(std::string& out, const JsonValue& v);

// Reads back a text written by append_json_value or by the event decoder's
// record writer. Gives null for anything else.
JsonValue parse_json_tree(std::string_view text);

// Shortest round-trip form with a fraction or an exponent: 1000.0, 12.34,
// 0.001234, 1e30, 1.234e33, 1.5e-7. Non-finite values are written as null.
void append_json_float(std::string& out, double d);

// Plain positional notation with at least one fractional digit, used when a
// float is quoted in an error text: 1.0, -9223372036854775808.0, 0.0000001.
void append_plain_float(std::string& out, double d);

}  // namespace brinewick::event_detail

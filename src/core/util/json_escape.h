// JSON string literals: the byte scan that finds what a string needs escaped
// (the event decoder uses it to read strings too) and the writers every JSON
// text of the server and its tools is made with. Inline: the event encoder
// writes every string of every event through it.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/util/utf8.h"

namespace brinewick::util {

inline bool is_json_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Flags (high bit of the byte) every byte of w that is a quote, a backslash or
// below 0x20. Borrows can flag extra bytes only above a truly flagged one, so
// the lowest flagged byte is always exact.
inline std::uint64_t json_special_mask(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  return (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w)) & kHighs;
}

// Returns the first quote, backslash or control byte in [p, end), or end.
// `high` is set when a byte at or above 0x80 precedes it.
inline const unsigned char* find_json_special(const unsigned char* p, const unsigned char* end, bool& high) {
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
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t seen = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const std::uint64_t m = json_special_mask(w);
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
  while (p < end && !is_json_special(*p)) {
    tail_seen |= *p;
    ++p;
  }
  high = high || seen != 0 || (tail_seen & 0x80) != 0;
  return p;
}

// Which controls a writer shows by their letter escape; the other controls
// are written \u00xx (lowercase hex). Quotation mark and backslash are always
// escaped, DEL and every byte from 0x80 up never.
enum class JsonLetters : unsigned char {
  kAll,           // \b \t \n \f \r: the shortest form, the one the event JSON uses
  kTabsAndLines,  // \t \n \r; \b and \f as \u0008 and \u000c
  kNone,          // every control as \u00xx
};

namespace json_escape_detail {

// For each byte below 0x80 that needs escaping: the letter after the
// backslash ('u' for the \u00xx form). Zero for bytes written as they are.
template <JsonLetters L>
inline constexpr std::array<char, 128> kEscapes = [] {
  std::array<char, 128> t{};
  for (int i = 0; i < 0x20; ++i) t[static_cast<std::size_t>(i)] = 'u';
  if constexpr (L != JsonLetters::kNone) {
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\r'] = 'r';
  }
  if constexpr (L == JsonLetters::kAll) {
    t['\b'] = 'b';
    t['\f'] = 'f';
  }
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

}  // namespace json_escape_detail

// Appends the bytes of s escaped for the inside of a JSON string literal,
// without the quotation marks. Always inlined, so that append_json_string is
// the one loop it was when the event encoder had it to itself.
template <JsonLetters L = JsonLetters::kAll>
[[gnu::always_inline]] inline void append_json_escaped(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  for (;;) {
    bool high = false;
    const unsigned char* stop = find_json_special(p, end, high);
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(stop - p));
    if (stop == end) break;
    const char esc = json_escape_detail::kEscapes<L>[*stop];
    if (esc == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', kHex[*stop >> 4], kHex[*stop & 0xF]};
      out.append(u, 6);
    } else {
      const char two[2] = {'\\', esc};
      out.append(two, 2);
    }
    p = stop + 1;
  }
}

// Appends s as a JSON string literal, its bytes from 0x80 up as they are
// (the caller knows s is UTF-8, or passes on what it was given).
template <JsonLetters L = JsonLetters::kAll>
inline void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  append_json_escaped<L>(out, s);
  out.push_back('"');
}

template <JsonLetters L = JsonLetters::kAll>
inline std::string json_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_json_string<L>(out, s);
  return out;
}

// Appends s as a JSON string literal, each byte that begins no well-formed
// UTF-8 sequence written as the escape \ufffd, so that any bytes give valid
// JSON text.
inline void append_json_string_lossy(std::string& out, std::string_view s) {
  out.push_back('"');
  for_each_utf8_piece(
      s, [&](std::string_view text) { append_json_escaped(out, text); }, [&] { out.append("\\ufffd"); });
  out.push_back('"');
}

// Appends s as a JSON string literal when it is well-formed UTF-8 and returns
// true; returns false and appends nothing when it is not.
inline bool append_json_string_if_utf8(std::string& out, std::string_view s) {
  if (!valid_utf8(s)) return false;
  append_json_string(out, s);
  return true;
}

}  // namespace brinewick::util

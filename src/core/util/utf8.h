// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above
// U+10FFFF. One sequence rule, used by the whole-buffer checks and by the
// validator that is fed a text piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace brinewick::util {

// The start of the first sequence in [p, end) that is ill-formed or cut off
// by end, or end. This is the one place the rules are written; it takes
// eight ASCII bytes at a time and complete sequences in one step, as the
// event decoder, which runs it on every string with a byte above 0x7F, needs.
inline const unsigned char* find_invalid_utf8(const unsigned char* p, const unsigned char* end) {
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & kHighs) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    if (c < 0xC2) return p;
    if (c < 0xE0) {
      if (end - p < 2 || !cont(p[1])) return p;
      p += 2;
    } else if (c < 0xF0) {
      if (end - p < 3) return p;
      const unsigned b1 = p[1];
      const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;  // overlong below
      const unsigned hi = c == 0xED ? 0x9F : 0xBF;  // surrogates above
      if (b1 < lo || b1 > hi || !cont(p[2])) return p;
      p += 3;
    } else if (c < 0xF5) {
      if (end - p < 4) return p;
      const unsigned b1 = p[1];
      const unsigned lo = c == 0xF0 ? 0x90 : 0x80;  // overlong below
      const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;  // above U+10FFFF
      if (b1 < lo || b1 > hi || !cont(p[2]) || !cont(p[3])) return p;
      p += 4;
    } else {
      return p;
    }
  }
  return end;
}

// The sequence that starts at p (p < end): its length (1 to 4) when it is
// well-formed, 0 when it is not, -1 when [p, end) is a well-formed beginning
// of a sequence that goes on past end.
inline int utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned c = *p;
  const int len = c < 0x80 ? 1 : c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  if (len == 0) return 0;
  const std::ptrdiff_t have = end - p;
  if (have >= len) return find_invalid_utf8(p, p + len) == p + len ? len : 0;
  // Cut off by end: a good beginning when some ending makes it whole. Every
  // allowed range of a second byte holds 0x80, 0x90 or 0xA0; the bytes after
  // it may be any continuation byte.
  unsigned char whole[4];
  std::memcpy(whole, p, static_cast<std::size_t>(have));
  for (const unsigned char second : {0x80, 0x90, 0xA0}) {
    for (std::ptrdiff_t k = have; k < len; ++k) whole[k] = k == 1 ? second : 0x80;
    if (find_invalid_utf8(whole, whole + len) == whole + len) return -1;
    if (have >= 2) break;  // the second byte is given; one try decides
  }
  return 0;
}

inline bool valid_utf8(const unsigned char* p, const unsigned char* end) { return find_invalid_utf8(p, end) == end; }

inline const unsigned char* utf8_bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Offset of the first sequence that is not well-formed, or npos.
inline std::size_t first_invalid_utf8(std::string_view s) {
  const unsigned char* begin = utf8_bytes(s);
  const unsigned char* bad = find_invalid_utf8(begin, begin + s.size());
  return bad == begin + s.size() ? std::string_view::npos : static_cast<std::size_t>(bad - begin);
}

inline bool valid_utf8(std::string_view s) { return valid_utf8(utf8_bytes(s), utf8_bytes(s) + s.size()); }

// Length of the well-formed sequence at s[i] (i < s.size()), or 0.
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const int n = utf8_sequence(utf8_bytes(s) + i, utf8_bytes(s) + s.size());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Walks s in order: on_text(piece) for each stretch of well-formed text,
// on_bad() for each byte that begins no well-formed sequence (a sequence cut
// off by the end of s included). Text shown to a reader replaces each such
// byte with U+FFFD.
template <class OnText, class OnBad>
void for_each_utf8_piece(std::string_view s, OnText&& on_text, OnBad&& on_bad) {
  const unsigned char* begin = utf8_bytes(s);
  const unsigned char* end = begin + s.size();
  const unsigned char* p = begin;
  while (p < end) {
    const unsigned char* bad = find_invalid_utf8(p, end);
    if (bad != p) on_text(s.substr(static_cast<std::size_t>(p - begin), static_cast<std::size_t>(bad - p)));
    if (bad == end) break;
    on_bad();
    p = bad + 1;
  }
}

// Appends s with each byte that begins no well-formed sequence replaced by
// U+FFFD, so the result is valid UTF-8. Out is any string type with
// append(std::string_view).
template <class Out>
void append_utf8_lossy(Out& out, std::string_view s) {
  for_each_utf8_piece(s, [&](std::string_view text) { out.append(text); },
                      [&] { out.append(std::string_view("\xEF\xBF\xBD", 3)); });
}

// Validates a text that arrives in pieces (a WebSocket message in frames):
// a sequence may be split between pieces, and a piece that cannot continue
// valid text is refused at once rather than at the end.
class Utf8Validator {
 public:
  // False once the text so far cannot be the beginning of valid UTF-8.
  bool write(const unsigned char* p, std::size_t n) {
    if (failed_) return false;
    const unsigned char* end = p + n;
    // Finish the sequence the previous piece left open, a byte at a time.
    while (pending_ > 0 && p < end) {
      tail_[pending_++] = *p++;
      const int r = utf8_sequence(tail_, tail_ + pending_);
      if (r == 0) return fail();
      if (r > 0) pending_ = 0;
    }
    const unsigned char* bad = find_invalid_utf8(p, end);
    if (bad == end) return true;
    if (utf8_sequence(bad, end) == 0) return fail();
    pending_ = static_cast<std::size_t>(end - bad);
    std::memcpy(tail_, bad, pending_);
    return true;
  }
  bool write(std::string_view s) { return write(utf8_bytes(s), s.size()); }

  // True when the whole text is valid: nothing refused, no sequence left open.
  bool finish() const { return !failed_ && pending_ == 0; }

  void reset() {
    pending_ = 0;
    failed_ = false;
  }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }

  unsigned char tail_[4] = {};
  std::size_t pending_ = 0;  // bytes of an open sequence in tail_
  bool failed_ = false;
};

}  // namespace brinewick::util

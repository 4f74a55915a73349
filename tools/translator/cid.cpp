/*
 * Decodes the varints and CIDs of content-addressed data, and writes CIDs and bytes as text.
 * read_varint() moves the caller's position forward, so a CIDv1 is read field by field with
 * successive calls. cid_multihash() and append_cid_text() expect a CID that cid_length() has
 * measured. The append functions add to the caller's string without clearing it.
 */
#include "cid.h"

#include <fmt/format.h>

#include <vector>

#include "dag_cbor.h"

namespace brinewick::translator {

std::uint64_t read_varint(std::string_view s, std::size_t& pos) {
  std::uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    if (pos >= s.size()) throw DecodeError("varint ends early");
    const auto byte = static_cast<std::uint8_t>(s[pos++]);
    // The lowest seven bits come first: 0xAC 0x02 gives 44 + (2 << 7) = 300. Nine groups fill 63
    // bits, so the shift stays in range.
    v |= std::uint64_t(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      // A last byte of zero adds nothing: 0x80 0x00 would be a second spelling of 0. A lone 0x00
      // is valid.
      if (i > 0 && byte == 0) throw DecodeError("varint is not minimally encoded");
      return v;
    }
  }
  throw DecodeError("varint longer than 9 bytes");
}

std::size_t cid_length(std::string_view s, std::size_t pos) {
  const std::size_t start = pos;
  // No clash with a CIDv1, whose first byte is its version, 1. pos must not exceed s.size(), or
  // the subtraction wraps.
  if (s.size() - pos >= 2 && static_cast<std::uint8_t>(s[pos]) == 0x12 && static_cast<std::uint8_t>(s[pos + 1]) == 0x20) {
    if (s.size() - pos < 34) throw DecodeError("CIDv0 ends early");
    return 34;
  }
  const std::uint64_t version = read_varint(s, pos);
  if (version != 1) throw DecodeError(fmt::format("CID version {} is not supported", version));
  (void)read_varint(s, pos);  // content codec
  (void)read_varint(s, pos);  // multihash function
  const std::uint64_t digest = read_varint(s, pos);
  if (digest > s.size() - pos) throw DecodeError("CID digest ends early");
  // Four one-byte fields and a 32-byte digest give 36.
  return pos + digest - start;
}

Multihash cid_multihash(std::string_view cid) {
  std::size_t pos = 0;
  if (cid.size() == 34 && static_cast<std::uint8_t>(cid[0]) == 0x12 && static_cast<std::uint8_t>(cid[1]) == 0x20)
    return {0x12, cid.substr(2)};
  (void)read_varint(cid, pos);  // version
  (void)read_varint(cid, pos);  // content codec
  Multihash mh;
  mh.code = read_varint(cid, pos);
  const std::uint64_t digest = read_varint(cid, pos);
  if (digest > cid.size() - pos) throw DecodeError("CID digest ends early");
  mh.digest = cid.substr(pos, digest);
  return mh;
}

namespace {

// Collects bits and emits a character for every five. Old bits may fall off the top of buffer,
// since at most 12 are still needed. The byte 0x01 gives "ae": 00000, then 001 padded on the right
// to 00100.
void append_base32(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : bytes) {
    buffer = (buffer << 8) | static_cast<std::uint8_t>(c);
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
}

// Treats the bytes as one big number: each new byte multiplies the digits by 256 and is added as
// the first carry. For 0x01 0x00 the digits go from {1} to {24, 4}, which reads backwards as "5R".
void append_base58btc(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  // Leading zero bytes do not change the number, so they are counted apart and written as one '1'
  // each.
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::vector<std::uint8_t> digits;  // base 58, least significant first
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    std::uint32_t carry = static_cast<std::uint8_t>(bytes[i]);
    for (auto& d : digits) {
      carry += std::uint32_t(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  out.append(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kAlphabet[*it];
}

}  // namespace

void append_cid_text(std::string& out, std::string_view cid) {
  if (cid.size() == 34 && static_cast<std::uint8_t>(cid[0]) == 0x12 && static_cast<std::uint8_t>(cid[1]) == 0x20) {
    append_base58btc(out, cid);
    return;
  }
  out += 'b';
  append_base32(out, cid);
}

void append_base64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t(static_cast<std::uint8_t>(bytes[i])) << 16 |
                            std::uint32_t(static_cast<std::uint8_t>(bytes[i + 1])) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and two give three, with the missing low bits as zeros: "M"
  // (0x4D) becomes "TQ".
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t(static_cast<std::uint8_t>(bytes[i])) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = std::uint32_t(static_cast<std::uint8_t>(bytes[i])) << 16 |
                            std::uint32_t(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
}

}  // namespace brinewick::translator

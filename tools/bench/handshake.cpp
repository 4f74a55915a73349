/*
 * Builds the client's WebSocket upgrade request and judges the server's reply to it. A key made
 * from the caller's random state goes into the request, and the same key must be handed to the
 * check, which recomputes the expected accept value through SHA-1 and base64 and compares it with
 * the header received. Nothing is kept between calls: the check parses the whole buffer afresh
 * each time, so it can be repeated as more bytes arrive until the status is no longer Incomplete.
 */
#include "handshake.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace brinewick::bench {

namespace {

// k must stay within 1 to 31, since shifting a 32-bit value by 32 is undefined; the calls here use
// 1, 5 and 30.
std::uint32_t rotl(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Advances the caller's state in place, so the same starting state gives the same sequence of
// keys.
std::uint64_t next_random(std::uint64_t& s) {
  // splitmix64
  std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The casts to unsigned char matter: tolower is undefined for negative char values, which bytes
// above 127 can become.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Finds needle anywhere in hay, which lets a list such as "keep-alive, Upgrade" satisfy the
// Connection check.
bool icontains(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (iequals(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

// Strips spaces and tabs only, and returns a view into the caller's buffer, which must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string sha1(std::string_view data) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string msg(data);
  // The length is taken from data, not msg, because the padding must not count towards it.
  const std::uint64_t bit_len = static_cast<std::uint64_t>(data.size()) * 8;
  // Pads to a multiple of 64 bytes: one 0x80 byte, zeros up to 56 modulo 64, then the bit length
  // as 8 big-endian bytes. A 60-byte input grows to 61, is filled to 120 and ends at 128, so it
  // takes two blocks.
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back('\0');
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>(bit_len >> (i * 8)));

  for (std::size_t off = 0; off < msg.size(); off += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(msg.data() + off + static_cast<std::size_t>(i) * 4);
      // Words are assembled byte by byte as big-endian, so the result does not depend on the
      // machine's byte order or on alignment.
      w[i] = std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
    }
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    // Each block's result is added to the running state modulo 2^32, and the next block starts
    // from that sum, so blocks must be processed in order.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::string out(20, '\0');
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) out[static_cast<std::size_t>(i * 4 + j)] = static_cast<char>(h[i] >> (24 - j * 8));
  return out;
}

std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of 3 bytes gives 4 characters: 16 bytes need (16 + 2) / 3 * 4 = 24.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = std::uint32_t(static_cast<unsigned char>(data[i])) << 16 |
                            std::uint32_t(static_cast<unsigned char>(data[i + 1])) << 8 |
                            std::uint32_t(static_cast<unsigned char>(data[i + 2]));
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two bytes are left over. The missing low bits stay zero and '=' fills the group: the
  // single byte "M" (0x4D) gives indexes 19 and 16, hence "TQ==".
  if (i < data.size()) {
    std::uint32_t v = std::uint32_t(static_cast<unsigned char>(data[i])) << 16;
    if (i + 1 < data.size()) v |= std::uint32_t(static_cast<unsigned char>(data[i + 1])) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Hashes the base64 text of the key as sent, not the 16 bytes it encodes. The appended GUID is
// fixed by the WebSocket standard.
std::string accept_value(std::string_view key) {
  std::string s(key);
  s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  return base64(sha1(s));
}

std::string make_key(std::uint64_t& rng_state) {
  std::array<char, 16> raw{};
  const std::uint64_t a = next_random(rng_state);
  const std::uint64_t b = next_random(rng_state);
  std::memcpy(raw.data(), &a, 8);
  std::memcpy(raw.data() + 8, &b, 8);
  return base64(std::string_view(raw.data(), raw.size()));
}

std::string upgrade_request(std::string_view host, std::uint16_t port, std::string_view target, std::string_view key) {
  return fmt::format(
      "GET {} HTTP/1.1\r\n"
      "Host: {}:{}\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "User-Agent: brinewick-bench\r\n"
      "\r\n",
      target, host, port, key);
}

HandshakeAnswer check_answer(std::string_view received, std::string_view key) {
  HandshakeAnswer a;
  const std::size_t end = received.find("\r\n\r\n");
  // Without the blank line the status stays Incomplete and the caller can try again with more
  // bytes. The 64 KiB limit ends the wait for a server that never finishes its headers.
  if (end == std::string_view::npos) {
    if (received.size() > 64 * 1024) {
      a.status = HandshakeAnswer::Status::Invalid;
      a.why = "answer headers longer than 64 KiB";
    }
    return a;
  }
  // Bytes from this offset on are no longer headers: a refusal's body, or the first frames after a
  // 101.
  a.header_bytes = end + 4;
  std::string_view head = received.substr(0, end);
  const std::size_t eol = head.find("\r\n");
  const std::string_view status_line = head.substr(0, eol);
  // "HTTP/1.1 " takes 9 characters and the status code the next 3, so 12 is the least that lets
  // the loop below index safely.
  if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12) {
    a.status = HandshakeAnswer::Status::Invalid;
    a.why = fmt::format("not an HTTP/1.1 answer: {:.60}", status_line);
    return a;
  }
  for (int i = 9; i < 12; ++i) {
    const char c = status_line[static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') {
      a.status = HandshakeAnswer::Status::Invalid;
      a.why = fmt::format("bad status line: {:.60}", status_line);
      return a;
    }
    a.http_status = a.http_status * 10 + (c - '0');
  }

  std::string_view upgrade, connection, accept;
  std::size_t content_length = 0;
  // A lone status line leaves no headers. This case needs its own branch because npos + 2 would
  // wrap round to 1.
  head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
  while (!head.empty()) {
    const std::size_t e = head.find("\r\n");
    const std::string_view line = head.substr(0, e);
    head = e == std::string_view::npos ? std::string_view{} : head.substr(e + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "upgrade")) upgrade = value;
    else if (iequals(name, "connection")) connection = value;
    else if (iequals(name, "sec-websocket-accept")) accept = value;
    else if (iequals(name, "content-length")) {
      // A repeated header starts again from 0 instead of appending its digits to the earlier
      // value.
      content_length = 0;
      for (const char c : value)
        if (c >= '0' && c <= '9') content_length = content_length * 10 + static_cast<std::size_t>(c - '0');
    }
  }

  // Refusals are settled before the upgrade headers are looked at, as an ordinary HTTP error need
  // not carry them.
  if (a.http_status != 101) {
    a.status = HandshakeAnswer::Status::Refused;
    std::string_view body = received.substr(a.header_bytes);
    // The smallest of three limits wins: what has arrived, the declared length, and 200 bytes.
    // Without a Content-Length the limit is 0 and why holds only the status.
    body = body.substr(0, std::min<std::size_t>({body.size(), content_length, 200}));
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    a.why = fmt::format("HTTP {}{}{}", a.http_status, body.empty() ? "" : ": ", body);
    return a;
  }
  // The first failed test supplies why. Upgrade and Connection ignore case, but the accept value
  // is compared exactly because base64 is case-sensitive.
  if (!iequals(upgrade, "websocket")) {
    a.status = HandshakeAnswer::Status::Invalid;
    a.why = "101 answer without Upgrade: websocket";
  } else if (!icontains(connection, "upgrade")) {
    a.status = HandshakeAnswer::Status::Invalid;
    a.why = "101 answer without Connection: upgrade";
  } else if (accept != accept_value(key)) {
    a.status = HandshakeAnswer::Status::Invalid;
    a.why = fmt::format("wrong Sec-WebSocket-Accept '{}'", accept);
  } else {
    a.status = HandshakeAnswer::Status::Accepted;
  }
  return a;
}

}  // namespace brinewick::bench

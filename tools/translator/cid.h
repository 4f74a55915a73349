// The small binary pieces of content addressing, written by hand: unsigned
// varints, CIDs (v1, and v0 for completeness), their text form, and the
// base64 form of bytes used in JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brinewick::translator {

// Reads an unsigned LEB128 varint of at most 9 bytes (the multiformats limit)
// at s[pos], advancing pos. Throws DecodeError.
std::uint64_t read_varint(std::string_view s, std::size_t& pos);

// The length of the binary CID that starts at s[pos]: a CIDv1 (version,
// codec, multihash code, digest length, digest) or a CIDv0 (a bare sha2-256
// multihash, 0x12 0x20 and 32 bytes). Throws DecodeError when the bytes are
// not a whole CID.
std::size_t cid_length(std::string_view s, std::size_t pos);

// The multihash a CID carries: the hash function's code (0x12 for sha2-256)
// and the digest.
struct Multihash {
  std::uint64_t code = 0;
  std::string_view digest;
};

// The multihash of a whole binary CID (as checked by cid_length).
Multihash cid_multihash(std::string_view cid);

// The text form of a binary CID: multibase base32 (lower case, "b" prefix)
// for v1, base58btc without prefix ("Qm...") for v0. The input must be a
// whole CID (as checked by cid_length).
void append_cid_text(std::string& out, std::string_view cid);

// Standard base64 (RFC 4648 alphabet) without padding, as the data model's
// {"$bytes": ...} form uses.
void append_base64(std::string& out, std::string_view bytes);

}  // namespace brinewick::translator

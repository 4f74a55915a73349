/*
 * Walks a CAR slice once and records views of each block's CID and bytes, which find() then looks
 * up. Nothing is copied, so the buffer given to the constructor must outlive the index and the
 * views it hands out.
 */
#include "car.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "cid.h"
#include "dag_cbor.h"

namespace brinewick::translator {

namespace {

// Above this many blocks the index is sorted and searched by halves.
constexpr std::size_t kLinearSearchMax = 16;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void check_header(std::string_view header) {
  cbor::Reader r(bytes_of(header));
  const cbor::Item map = r.expect(cbor::Type::Map, "CAR header");
  bool have_version = false;
  for (std::uint64_t i = 0; i < map.value; ++i) {
    const cbor::Item key = r.expect(cbor::Type::Text, "CAR header key");
    if (key.str == "version") {
      const cbor::Item v = r.next();
      if (v.type != cbor::Type::Uint || v.value != 1) throw DecodeError("CAR version is not 1");
      have_version = true;
    } else {
      // Skips the whole value, nested items included, so the next read starts at a key.
      r.skip();
    }
  }
  if (!have_version) throw DecodeError("CAR header has no version");
}

}  // namespace

CarIndex::CarIndex(std::string_view car) {
  std::size_t pos = 0;
  const std::uint64_t header_len = read_varint(car, pos);
  // Comparing with the bytes left avoids the overflow that adding a huge length to pos could
  // cause.
  if (header_len > car.size() - pos) throw DecodeError("CAR header ends early");
  check_header(car.substr(pos, header_len));
  pos += header_len;
  while (pos < car.size()) {
    const std::uint64_t len = read_varint(car, pos);
    if (len > car.size() - pos) throw DecodeError(fmt::format("CAR block {} ends early", blocks_.size()));
    const std::string_view section = car.substr(pos, len);
    // Measured inside the section, so a CID that runs past its block is refused; an empty section
    // throws here too.
    const std::size_t cid_len = cid_length(section, 0);
    blocks_.push_back({section.substr(0, cid_len), section.substr(cid_len)});
    pos += len;
  }
  if (blocks_.size() > kLinearSearchMax) {
    std::sort(blocks_.begin(), blocks_.end(), [](const Block& a, const Block& b) { return a.cid < b.cid; });
    sorted_ = true;
  }
}

const std::string_view* CarIndex::find(std::string_view cid) const {
  if (sorted_) {
    // lower_bound gives the first CID not less than the wanted one, so equality still has to be
    // tested.
    auto it = std::lower_bound(blocks_.begin(), blocks_.end(), cid, [](const Block& b, std::string_view c) { return b.cid < c; });
    return it != blocks_.end() && it->cid == cid ? &it->data : nullptr;
  }
  for (const Block& b : blocks_)
    if (b.cid == cid) return &b.data;
  return nullptr;
}

}  // namespace brinewick::translator

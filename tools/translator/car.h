// The CAR slice carried in a commit's `blocks`: a varint-prefixed DAG-CBOR
// header, then blocks, each a varint length followed by a binary CID and the
// block's bytes. Only the index is built; the bytes stay in the relay message.
#pragma once

#include <string_view>
#include <vector>

namespace brinewick::translator {

class CarIndex {
 public:
  // Parses the slice. Throws DecodeError when it is malformed.
  explicit CarIndex(std::string_view car);

  // The bytes of the block with this binary CID, or null when the slice
  // does not hold it.
  const std::string_view* find(std::string_view cid) const;

  std::size_t size() const { return blocks_.size(); }

 private:
  struct Block {
    std::string_view cid;
    std::string_view data;
  };
  std::vector<Block> blocks_;
  bool sorted_ = false;
};

}  // namespace brinewick::translator

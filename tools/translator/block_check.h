// Whether a block's bytes are the ones its CID names. The relay passes
// records on from repositories it does not control; a block that does not
// hash to its CID, or whose hash we cannot recompute, is not trusted.
#pragma once

#include <string_view>

#include "cid.h"

namespace brinewick::translator {

enum class BlockCheck {
  Match,        // sha2-256 over the bytes is the CID's digest
  Mismatch,     // sha2-256, and the digest differs
  UnknownHash,  // another hash function, or a sha2-256 digest that is not 32 bytes
};

BlockCheck check_block(const Multihash& hash, std::string_view block);

}  // namespace brinewick::translator

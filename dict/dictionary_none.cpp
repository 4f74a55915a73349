/*
 * Supplies a builtin() that holds no dictionary, so callers must test the optional before using
 * it.
 */
#include "core/dictionary.h"

namespace brinewick::dict {

std::optional<std::span<const unsigned char>> builtin() { return std::nullopt; }

}  // namespace brinewick::dict

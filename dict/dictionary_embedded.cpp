/*
 * Exposes the dictionary linked into the program as a view, without copying; its length is the
 * distance between the two symbols.
 */
#include "core/dictionary.h"

extern "C" const unsigned char brinewick_dict_start[];
extern "C" const unsigned char brinewick_dict_end[];

namespace brinewick::dict {

std::optional<std::span<const unsigned char>> builtin() {
  return std::span<const unsigned char>(brinewick_dict_start,
                                        static_cast<std::size_t>(brinewick_dict_end - brinewick_dict_start));
}

}  // namespace brinewick::dict

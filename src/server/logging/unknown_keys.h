// The start-up warning for configuration keys the loader does not know,
// shared by the server and the translator.
#pragma once

#include <span>
#include <string_view>

#include "core/util/did_you_mean.h"

namespace brinewick::log {

// One "unknown configuration key ignored" warning under `target` for each
// key: key=, at= and, when there is one, did_you_mean=.
void warn_unknown_keys(std::string_view target, std::span<const util::UnknownKey> unknown);

}  // namespace brinewick::log

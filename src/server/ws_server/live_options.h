// The options a subscriber sets after connecting, when the live-options
// extension is on: one text message
//
//   {"type":"options_update","payload":{"wantedCollections":[...],"wantedDids":[...],"maxMessageSizeBytes":N}}
//
// Each payload key is optional: an absent key leaves that setting as it is,
// an empty list means no restriction. The lists take the same values as the
// query options (each entry split at commas and trimmed, `.*` at the end of a
// collection a prefix).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace brinewick::ws {

struct OptionsUpdate {
  std::optional<std::vector<std::string>> wanted_collections;
  std::optional<std::vector<std::string>> wanted_dids;
  std::optional<std::uint64_t> max_message_size;
};

// Parses one client text message. The error is the short reason the
// connection is closed with (close code 1008); it fits a Close frame.
Result<OptionsUpdate, std::string> parse_options_update(std::string_view text);

}  // namespace brinewick::ws

// The options a subscriber sets after connecting, when options by message
// are turned on: one text message
//
//   {"type":"options_update","payload":{"wantedCollections":[...],"wantedDids":[...],"maxMessageSizeBytes":N}}
//
// Each payload key is optional: an absent key leaves that setting as it is;
// an empty list means no restriction. The lists take the same values as the
// query options (each entry split at commas and trimmed, a final ".*" on a
// collection makes it a prefix).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "server/delivery/filter.h"

namespace brinewick::delivery {

// The largest options message read; a longer one ends the connection. Room
// for 10,000 DIDs; every connection may hold this much while one arrives.
inline constexpr std::size_t kMaxOptionsMessage = 1024 * 1024;

struct OptionsUpdate {
  std::optional<std::vector<std::string>> wanted_collections;
  std::optional<std::vector<std::string>> wanted_dids;
  std::optional<std::uint64_t> max_message_size;
};

// What an options message can change on a connection.
struct LiveSettings {
  SubscriberFilter filter;
  std::uint64_t max_message_size = 0;  // bytes of JSON; 0: no limit
};

// Parses one client text message. The error is the short reason the
// connection is closed with (close code 1008); it fits a Close frame.
Result<OptionsUpdate> parse_options_update(std::string_view text);

// The settings after an update: a list given replaces its set, an absent
// one leaves it. Fails, with a reason as above, on an invalid collection.
Result<LiveSettings> apply_options_update(LiveSettings current, const OptionsUpdate& update);

}  // namespace brinewick::delivery

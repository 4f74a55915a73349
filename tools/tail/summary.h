// The one-line human summary printed by --pretty.
#pragma once

#include <string>
#include <string_view>

namespace brinewick::tail {

// For example:
//   12:00:01.234 did:plc:abcdef… create app.bsky.feed.post 3k2a… "Hello wor…"
//   12:00:01.240 did:plc:abcdef… identity alice.example.com
//   12:00:01.251 did:plc:abcdef… account inactive (deactivated)
// Times are UTC. Text that is not an event is shown shortened, as it is.
std::string summarize(std::string_view event_json);

// At most max_chars characters of s (UTF-8 aware), with "…" when cut.
std::string shorten(std::string_view s, std::size_t max_chars);

}  // namespace brinewick::tail

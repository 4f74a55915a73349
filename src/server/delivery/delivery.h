// Whether an event goes to a connection: the one rule, for the live stream
// and for replayed events alike. A connection's settings take an event when
// its filter accepts the event (filter.h: collections, prefixes, DIDs, and
// identity and account events under a collection filter) and the event's
// JSON text is no longer than its maxMessageSizeBytes, whichever form the
// connection receives.
#pragma once

#include <cstddef>

#include "server/event/event.h"
#include "server/delivery/filter.h"
#include "server/delivery/live_options.h"

namespace brinewick::delivery {

// No filter and no size limit: every event goes out, unlooked at.
inline bool takes_every_event(const LiveSettings& s) {
  return accepts_every_event(s.filter) && s.max_message_size == 0;
}

// The size half of the rule, for a connection whose filter is known to
// accept the event (its routing index found it by collection).
inline bool within_size(const LiveSettings& s, std::size_t json_size) {
  return s.max_message_size == 0 || json_size <= s.max_message_size;
}

// The whole rule for an event whose JSON text is `json_size` bytes long.
// `fields()` gives the decoded event, or null when it cannot be had (a
// stored text that does not decode); it is asked for only when the filter
// restricts anything, so a replay need not decode what every event passes.
template <class Fields>
bool delivers(const LiveSettings& s, std::size_t json_size, Fields&& fields) {
  if (!within_size(s, json_size)) return false;
  if (accepts_every_event(s.filter)) return true;
  const Event* e = fields();
  return e != nullptr && matches(s.filter, *e);
}

}  // namespace brinewick::delivery

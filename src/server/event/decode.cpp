// The translator's event form: one JSON document per frame body, read in a
// single pass straight into an Event by the event's record shapes
// (event_schema.h) over a JSON reader (json_reader.h).
#include <string_view>

#include "server/event/event.h"
#include "server/event/event_schema.h"
#include "server/event/json_reader.h"

namespace brinewick {

Result<Event> decode_event(std::string_view body) {
  event_detail::JsonReader reader(body);
  // Filled in place and returned by name, so the event is never moved.
  Result<Event> result{Event{}};
  if (!event_detail::read_event(reader, result.value()) || !reader.expect_end()) {
    result = Status::invalid_input(reader.error_text());
  }
  return result;
}

}  // namespace brinewick

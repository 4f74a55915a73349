// One decoded translator event and its two JSON forms: the translator's input
// form (decode_event) and the subscriber form (encode_event).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/event_shape.h"
#include "core/result.h"
#include "server/event/json_value.h"

namespace brinewick {

std::string_view to_string(EventKind k);
std::string_view to_string(CommitOperation op);

struct Commit {
  std::string rev;
  CommitOperation operation = CommitOperation::Create;
  std::string collection;
  std::string rkey;
  std::optional<std::string> cid;
  std::optional<RecordJson> record;

  bool operator==(const Commit&) const = default;
};

struct Account {
  std::int64_t seq = 0;
  std::string did;
  std::string time;
  bool active = false;
  std::optional<std::string> status;

  bool operator==(const Account&) const = default;
};

struct Identity {
  std::int64_t seq = 0;
  std::string did;
  std::string time;
  std::optional<std::string> handle;

  bool operator==(const Identity&) const = default;
};

// Field order is the declaration order of the wire forms (core/event_shape.h).
struct Event {
  std::string did;
  std::int64_t time_us = 0;
  EventKind kind = EventKind::Commit;
  std::optional<Commit> commit;
  std::optional<Account> account;
  std::optional<Identity> identity;

  bool operator==(const Event&) const = default;
};

// Decodes one frame body. Never returns a partly filled event. A body that
// is not an event fails as invalid input; the message is one line, ending in
// " at line L column C".
Result<Event> decode_event(std::string_view body);

// Appends the compact subscriber form of the event to out.
void encode_event(const Event& event, std::string& out);
std::string encode_event(const Event& event);

// The value of the `collection` label of the delivery metrics; decided by
// `kind` alone.
std::string_view collection_label(const Event& event);

}  // namespace brinewick

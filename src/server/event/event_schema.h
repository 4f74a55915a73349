// The records of the translator's event form and their fields, as the
// decoder reads them: each record type's name for messages, its field names
// (the shared table in core/event_shape.h, whose order is the order of the
// array form) and the member each field fills. A field is required unless its
// member is optional; an optional field may also be null, which leaves it
// absent.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>

#include "core/event_shape.h"
#include "server/event/event.h"

namespace brinewick::event_detail {

class JsonReader;

// One field of record R: its place in the record's name table and the member
// it fills.
template <class R, class T>
struct FieldRef {
  using Record = R;
  using Type = T;
  std::size_t index;
  T R::*member;
};

template <class Id, class R, class T>
constexpr FieldRef<R, T> field(Id id, T R::*member) {
  return {static_cast<std::size_t>(id), member};
}

// Specialised for each record type: `type` names it in messages, `names` are
// its field names and `fields` its fields, both in declaration order.
template <class R>
struct RecordShape;

// Specialised for each enumeration read by name: `type` names it in
// messages, `names` holds its values' names indexed by value.
template <class E>
struct VariantNames;

// The four shapes below are alike on purpose: each is data, one record's
// fields in one layout, read by the one generic reader.
template <>
struct RecordShape<Event> {
  using F = event_shape::Field;
  static constexpr std::string_view type = "struct Event";
  static constexpr const auto& names = event_shape::kFieldNames;
  static constexpr auto fields = std::tuple{
      field(F::did, &Event::did),         field(F::time_us, &Event::time_us), field(F::kind, &Event::kind),
      field(F::commit, &Event::commit),   field(F::account, &Event::account), field(F::identity, &Event::identity),
  };
};

template <>
struct RecordShape<Commit> {
  using F = event_shape::CommitField;
  static constexpr std::string_view type = "struct Commit";
  static constexpr const auto& names = event_shape::kCommitFieldNames;
  static constexpr auto fields = std::tuple{
      field(F::rev, &Commit::rev),   field(F::operation, &Commit::operation), field(F::collection, &Commit::collection),
      field(F::rkey, &Commit::rkey), field(F::cid, &Commit::cid),             field(F::record, &Commit::record),
  };
};

template <>
struct RecordShape<Account> {
  using F = event_shape::AccountField;
  static constexpr std::string_view type = "struct Account";
  static constexpr const auto& names = event_shape::kAccountFieldNames;
  static constexpr auto fields = std::tuple{
      field(F::seq, &Account::seq),       field(F::did, &Account::did),       field(F::time, &Account::time),
      field(F::active, &Account::active), field(F::status, &Account::status),
  };
};

template <>
struct RecordShape<Identity> {
  using F = event_shape::IdentityField;
  static constexpr std::string_view type = "struct Identity";
  static constexpr const auto& names = event_shape::kIdentityFieldNames;
  static constexpr auto fields = std::tuple{
      field(F::seq, &Identity::seq),
      field(F::did, &Identity::did),
      field(F::time, &Identity::time),
      field(F::handle, &Identity::handle),
  };
};

template <>
struct VariantNames<EventKind> {
  static constexpr std::string_view type = "enum EventKind";
  static constexpr const auto& names = event_shape::kKindNames;
};

template <>
struct VariantNames<CommitOperation> {
  static constexpr std::string_view type = "enum CommitOperation";
  static constexpr const auto& names = event_shape::kOperationNames;
};

// One event, as an object or as an array of its fields, into ev. On failure
// the reader holds the error and ev is partly filled.
bool read_event(JsonReader& reader, Event& ev);

}  // namespace brinewick::event_detail

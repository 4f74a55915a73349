// The names of an event's fields and of its enumerated values, in declaration
// order. The order is part of the form: a record may also be written as an
// array of its fields in this order, and the writer puts keys in this order.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace brinewick {

enum class EventKind : std::uint8_t { Commit, Identity, Account };
enum class CommitOperation : std::uint8_t { Create, Update, Delete };

namespace event_shape {

enum class Field : std::uint8_t { did, time_us, kind, commit, account, identity };
enum class CommitField : std::uint8_t { rev, operation, collection, rkey, cid, record };
enum class AccountField : std::uint8_t { seq, did, time, active, status };
enum class IdentityField : std::uint8_t { seq, did, time, handle };

inline constexpr std::array<std::string_view, 6> kFieldNames = {"did",    "time_us", "kind",
                                                                "commit", "account", "identity"};
inline constexpr std::array<std::string_view, 6> kCommitFieldNames = {"rev",  "operation", "collection",
                                                                      "rkey", "cid",       "record"};
inline constexpr std::array<std::string_view, 5> kAccountFieldNames = {"seq", "did", "time", "active", "status"};
inline constexpr std::array<std::string_view, 4> kIdentityFieldNames = {"seq", "did", "time", "handle"};

// Indexed by EventKind and CommitOperation.
inline constexpr std::array<std::string_view, 3> kKindNames = {"commit", "identity", "account"};
inline constexpr std::array<std::string_view, 3> kOperationNames = {"create", "update", "delete"};

constexpr std::string_view name(Field f) { return kFieldNames[static_cast<std::size_t>(f)]; }
constexpr std::string_view name(CommitField f) { return kCommitFieldNames[static_cast<std::size_t>(f)]; }
constexpr std::string_view name(AccountField f) { return kAccountFieldNames[static_cast<std::size_t>(f)]; }
constexpr std::string_view name(IdentityField f) { return kIdentityFieldNames[static_cast<std::size_t>(f)]; }
constexpr std::string_view name(EventKind k) { return kKindNames[static_cast<std::size_t>(k)]; }
constexpr std::string_view name(CommitOperation op) { return kOperationNames[static_cast<std::size_t>(op)]; }

// The field that holds the body of each kind.
constexpr Field body_field(EventKind k) {
  switch (k) {
    case EventKind::Commit:
      return Field::commit;
    case EventKind::Identity:
      return Field::identity;
    case EventKind::Account:
      return Field::account;
  }
  return Field::commit;
}

// Each kind's body is the field of the same name.
static_assert(name(body_field(EventKind::Commit)) == name(EventKind::Commit));
static_assert(name(body_field(EventKind::Identity)) == name(EventKind::Identity));
static_assert(name(body_field(EventKind::Account)) == name(EventKind::Account));

}  // namespace event_shape
}  // namespace brinewick

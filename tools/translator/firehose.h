// One message of com.atproto.sync.subscribeRepos, as the relay sends it in a
// binary WebSocket message: a DAG-CBOR header {op, t} and a DAG-CBOR body,
// turned into the events the server reads (compact JSON, one per commit
// operation, identity or account message).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dag_cbor.h"

namespace brinewick::translator {

enum class RelayMessageType { Commit, Identity, Account, Sync, Info, Error, Unknown };

// "commit", "identity", "account", "sync", "info", "error", "unknown": the
// label values of the frames metric (whose name stays as published).
std::string_view relay_message_type_label(RelayMessageType t);

// Something about one operation of a commit that the log and the metrics
// report; the operation's event, if any, is still delivered.
struct OpProblem {
  enum class Kind {
    MissingBlock,       // create/update whose record block is not in the slice: delivered without record
    InvalidRecord,      // the record block has no data-model JSON form: delivered without record
    BlockHashMismatch,  // the record block does not hash to its CID (sha2-256): delivered without record
    UnknownHash,        // the CID's hash function is not sha2-256, so the block is unchecked: delivered without record
    InvalidOp,          // unknown action or a path without a slash: no event
  };
  Kind kind;
  std::string path;
  std::string detail;
};

struct DecodedRelayMessage {
  RelayMessageType type = RelayMessageType::Unknown;
  std::string type_name;            // the header's `t` as sent ("#commit"), empty for errors
  std::optional<std::int64_t> seq;  // absent for #info and error messages
  std::string time;                 // the body's `time`, when it has one
  std::vector<std::string> events;  // event JSON texts, in operation order
  bool too_big = false;             // a #commit flagged tooBig
  std::vector<OpProblem> problems;
  // #info: name and message. Error messages: error and message.
  std::string name;
  std::string message;

  void clear();
};

// A relay message that cannot be decoded; carries the sequence number when the body
// got as far as giving one.
class RelayMessageDecodeError : public DecodeError {
 public:
  RelayMessageDecodeError(const std::string& what, std::optional<std::int64_t> message_seq)
      : DecodeError(what), seq(message_seq) {}
  std::optional<std::int64_t> seq;
};

// Decodes one relay message received at receipt_us (microseconds since the epoch,
// which becomes every event's time_us) into out, which is cleared first.
// Throws RelayMessageDecodeError; out must not be used then.
void decode_relay_message(std::span<const std::uint8_t> message, std::int64_t receipt_us, DecodedRelayMessage& out);

// An RFC 3339 timestamp ("2024-09-01T10:00:01.123Z", any fraction, Z or an
// offset) in microseconds since the epoch; nullopt when it is not one.
std::optional<std::int64_t> parse_rfc3339_us(std::string_view text);

}  // namespace brinewick::translator

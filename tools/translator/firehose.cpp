/*
 * Turns one relay message into JSON event texts and converts timestamps to microseconds.
 * decode_relay_message clears the output, reads the frame header and then hands the same Reader,
 * now standing at the body, to the decoder for that message type. Commit bodies are read whole
 * before an event is written; a fault in a single operation becomes an entry in problems, while a
 * malformed frame throws. The sequence number goes into the output as soon as it is read, so that
 * an error raised later in the body can still carry it.
 */
#include "firehose.h"

#include <fmt/format.h>

#include "block_check.h"
#include "car.h"
#include "cid.h"
#include "core/event_writer.h"
#include "record_json.h"

namespace brinewick::translator {

namespace {

using cbor::Item;
using cbor::Reader;
using cbor::Type;

// CBOR stores a negative integer as n with the value -1 - n, so both signs share the limit n <=
// INT64_MAX: n = 0 gives -1 and n = INT64_MAX gives INT64_MIN. Larger magnitudes throw instead of
// wrapping.
std::int64_t read_int(Reader& r, std::string_view what) {
  const Item item = r.next();
  if (item.type == Type::Uint && item.value <= std::uint64_t(INT64_MAX)) return static_cast<std::int64_t>(item.value);
  if (item.type == Type::Negint && item.value <= std::uint64_t(INT64_MAX)) return -1 - static_cast<std::int64_t>(item.value);
  throw DecodeError(fmt::format("{} is not a 64-bit integer", what));
}

std::string_view read_text(Reader& r, std::string_view what) { return r.expect(Type::Text, what).str; }

// Text or null (absent).
std::optional<std::string_view> read_optional_text(Reader& r, std::string_view what) {
  const Item item = r.next();
  if (item.type == Type::Null) return std::nullopt;
  if (item.type != Type::Text) throw DecodeError(fmt::format("{} is a {}, not text", what, cbor::type_name(item.type)));
  return item.str;
}

bool read_bool(Reader& r, std::string_view what) { return r.expect(Type::Bool, what).b; }

// A CID link (tag 42) as its binary CID, or null (empty).
std::string_view read_optional_link(Reader& r, std::string_view what) {
  // Null comes back as an empty view, which decode_commit takes to mean that the operation has no
  // cid. For a link, the tag item comes first and the byte string it wraps is the next item.
  const Item item = r.next();
  if (item.type == Type::Null) return {};
  if (item.type != Type::Tag || item.value != 42) throw DecodeError(fmt::format("{} is not a CID link", what));
  return link_cid(r.expect(Type::Bytes, what).str);
}

// Calls on_key once for each pair of the next map. on_key must consume exactly one whole value, by
// reading or skipping it; otherwise the next r.next() would take part of a value for a key.
template <class F>
void for_each_key(Reader& r, std::string_view what, F&& on_key) {
  const Item map = r.expect(Type::Map, what);
  for (std::uint64_t i = 0; i < map.value; ++i) {
    const Item key = r.next();
    if (key.type != Type::Text) throw DecodeError(fmt::format("{} has a key that is not text", what));
    on_key(key.str);
  }
}

// The translator's strings: escaped as the record's are, and refused when
// they are not well-formed UTF-8.
struct QuoteJson {
  void operator()(std::string& out, std::string_view s) const { append_json_string(out, s); }
};

using Writer = EventWriter<QuoteJson>;

// A commit operation's action, which the relay names as the event does.
std::optional<CommitOperation> parse_operation(std::string_view action) {
  // The index of the matching name is cast to the enum, so kOperationNames must list the names in
  // the order of CommitOperation's values.
  for (std::size_t i = 0; i < event_shape::kOperationNames.size(); ++i) {
    if (action == event_shape::kOperationNames[i]) return static_cast<CommitOperation>(i);
  }
  return std::nullopt;
}

// The result refers into the optional passed in, so that optional must outlive it; the callers
// here copy the small value out at once.
template <class T>
const T& require(const std::optional<T>& v, std::string_view body, std::string_view field) {
  if (!v) throw DecodeError(fmt::format("{} has no {}", body, field));
  return *v;
}

struct Op {
  std::string_view action;
  std::string_view path;
  std::string_view cid;  // binary; empty when null
};

// Map keys are handled in whatever order they arrive, so ops may precede repo, rev or blocks. The
// operations are therefore collected first, and events are built only after the loop, once the
// required fields are known to be present.
void decode_commit(Reader& r, std::int64_t receipt_us, DecodedRelayMessage& out) {
  std::optional<std::string_view> repo, rev;
  std::string_view blocks;
  std::vector<Op> ops;
  bool have_ops = false;
  // Not read_did_body(): a commit names a repo, not a did, and its time may
  // be missing.
  for_each_key(r, "#commit body", [&](std::string_view key) {
    if (key == "seq") {
      // Written straight to out and not to a local: if a later field throws, decode_relay_message
      // attaches this value to the error.
      out.seq = read_int(r, "seq");
    } else if (key == "repo") {
      repo = read_text(r, "repo");
    } else if (key == "rev") {
      rev = read_text(r, "rev");
    } else if (key == "tooBig") {
      out.too_big = read_bool(r, "tooBig");
    } else if (key == "blocks") {
      blocks = r.expect(Type::Bytes, "blocks").str;
    } else if (key == "time") {
      out.time = read_text(r, "time");
    } else if (key == "ops") {
      const Item list = r.expect(Type::Array, "ops");
      // Tells an empty ops array, which is accepted and yields no events, from a missing one,
      // which throws below.
      have_ops = true;
      ops.reserve(list.value);
      for (std::uint64_t i = 0; i < list.value; ++i) {
        Op op;
        for_each_key(r, "operation", [&](std::string_view k) {
          if (k == "action") {
            op.action = read_text(r, "action");
          } else if (k == "path") {
            op.path = read_text(r, "path");
          } else if (k == "cid") {
            op.cid = read_optional_link(r, "operation cid");
          } else {
            r.skip();
          }
        });
        ops.push_back(op);
      }
    } else {
      r.skip();
    }
  });
  require(out.seq, "#commit body", "seq");
  const std::string_view did = require(repo, "#commit body", "repo");
  const std::string_view revision = require(rev, "#commit body", "rev");
  if (!have_ops) throw DecodeError("#commit body has no ops");

  std::optional<CarIndex> car;
  // With no blocks there is no index, and each create or update below is reported as MissingBlock
  // but still gets its event.
  if (!blocks.empty()) car.emplace(blocks);

  for (const Op& op : ops) {
    const std::optional<CommitOperation> operation = parse_operation(op.action);
    if (!operation) {
      // An operation that cannot be named or split is reported and passed over before an event is
      // added, so events can hold fewer entries than ops. The remaining operations are still
      // decoded.
      out.problems.push_back({OpProblem::Kind::InvalidOp, std::string(op.path), fmt::format("unknown action `{}`", op.action)});
      continue;
    }
    // Only the first slash separates the two parts: "a/b/c" is split into "a" and "b/c".
    const std::size_t slash = op.path.find('/');
    if (slash == std::string_view::npos) {
      out.problems.push_back({OpProblem::Kind::InvalidOp, std::string(op.path), "path has no slash"});
      continue;
    }
    // The writer appends through this reference, so nothing may be added to out.events until the
    // event is closed; growing the vector could move the string.
    std::string& ev = out.events.emplace_back();
    ev.reserve(512);
    Writer w(ev);
    w.open_with_body(did, receipt_us, EventKind::Commit);
    w.open_commit(revision, *operation, op.path.substr(0, slash), op.path.substr(slash + 1));
    if (*operation != CommitOperation::Delete) {
      // The cid is written before the block is looked up, so an event delivered without its record
      // still names the cid when the operation has one.
      if (!op.cid.empty()) w.cid_text([&](std::string& text) { append_cid_text(text, op.cid); });
      const std::string_view* block = car && !op.cid.empty() ? car->find(op.cid) : nullptr;
      if (block == nullptr) {
        out.problems.push_back({OpProblem::Kind::MissingBlock, std::string(op.path),
                                op.cid.empty() ? "operation has no cid" : "record block is not in the commit's blocks"});
      } else {
        const Multihash hash = cid_multihash(op.cid);
        // The record is converted only when its block matches the digest in the cid. In the other
        // two cases the event goes out without a record and the reason goes into problems.
        switch (check_block(hash, *block)) {
          case BlockCheck::Match: {
            // Marks the end of the event before the record key. append_record_json removes just
            // its own output when it throws, so the key written ahead of it has to be cut off
            // here, or the event would hold a key without a value.
            const std::size_t mark = ev.size();
            w.record_key();
            try {
              append_record_json(ev, *block);
            } catch (const DecodeError& e) {
              ev.resize(mark);
              out.problems.push_back({OpProblem::Kind::InvalidRecord, std::string(op.path), e.what()});
            }
            break;
          }
          case BlockCheck::Mismatch:
            out.problems.push_back(
                {OpProblem::Kind::BlockHashMismatch, std::string(op.path), "record block does not hash to its cid"});
            break;
          case BlockCheck::UnknownHash:
            out.problems.push_back({OpProblem::Kind::UnknownHash, std::string(op.path),
                                    fmt::format("cid names multihash 0x{:x} with a {}-byte digest, which is not checked",
                                                hash.code, hash.digest.size())});
            break;
        }
      }
    }
    // Reached after each of the problems above as well, so that an event without a record is still
    // closed as complete JSON.
    w.close_commit();
    w.close();
  }
}

// What #identity and #account bodies share.
struct DidFields {
  std::int64_t seq;
  std::string_view did;
  std::string_view time;
};

// Reads a body with seq, did and time; on_key reads the message's own
// fields, and says whether it knew the key.
template <class OnKey>
DidFields read_did_body(Reader& r, std::string_view body, DecodedRelayMessage& out, OnKey&& on_key) {
  std::optional<std::string_view> did, time;
  // on_key must return false without reading from r, because the value is then skipped here;
  // having read it, it must return true.
  for_each_key(r, body, [&](std::string_view key) {
    if (key == "seq") {
      out.seq = read_int(r, "seq");
    } else if (key == "did") {
      did = read_text(r, "did");
    } else if (key == "time") {
      time = read_text(r, "time");
    } else if (!on_key(key)) {
      r.skip();
    }
  });
  // The check comes after the whole body is read, since the fields may arrive in any order. A
  // missing one throws before the caller has added an event.
  return {require(out.seq, body, "seq"), require(did, body, "did"), require(time, body, "time")};
}

void decode_identity(Reader& r, std::int64_t receipt_us, DecodedRelayMessage& out) {
  std::optional<std::string_view> handle;
  const DidFields f = read_did_body(r, "#identity body", out, [&](std::string_view key) {
    if (key != "handle") return false;
    handle = read_optional_text(r, "handle");
    return true;
  });
  out.time = f.time;
  Writer w(out.events.emplace_back());
  w.open_with_body(f.did, receipt_us, EventKind::Identity);
  w.identity(f.seq, f.did, f.time, handle);
  w.close();
}

void decode_account(Reader& r, std::int64_t receipt_us, DecodedRelayMessage& out) {
  std::optional<std::string_view> status;
  std::optional<bool> active;
  const DidFields f = read_did_body(r, "#account body", out, [&](std::string_view key) {
    if (key == "active") {
      active = read_bool(r, "active");
    } else if (key == "status") {
      status = read_optional_text(r, "status");
    } else {
      return false;
    }
    return true;
  });
  // active has no default: a body without it throws before an event is added, whereas a null or
  // missing status is passed on as absent.
  const bool a = require(active, "#account body", "active");
  out.time = f.time;
  Writer w(out.events.emplace_back());
  w.open_with_body(f.did, receipt_us, EventKind::Account);
  w.account(f.seq, f.did, f.time, a, status);
  w.close();
}

// #sync and unknown types: only seq and time matter.
void decode_seq_only(Reader& r, std::string_view what, DecodedRelayMessage& out) {
  for_each_key(r, what, [&](std::string_view key) {
    if (key == "seq") {
      out.seq = read_int(r, "seq");
    } else if (key == "time") {
      const Item item = r.next();
      if (item.type == Type::Text) out.time = item.str;
    } else {
      r.skip();
    }
  });
}

// #info and error messages: a name and an optional message.
void decode_named(Reader& r, std::string_view what, std::string_view name_key, DecodedRelayMessage& out) {
  for_each_key(r, what, [&](std::string_view key) {
    if (key == name_key) {
      out.name = read_text(r, name_key);
    } else if (key == "message") {
      if (auto m = read_optional_text(r, "message")) out.message = *m;
    } else {
      r.skip();
    }
  });
}

}  // namespace

// A switch of its own like cbor::type_name's: the compiler then checks that
// every type has its label.
std::string_view relay_message_type_label(RelayMessageType t) {
  switch (t) {
    case RelayMessageType::Commit: return "commit";
    case RelayMessageType::Identity: return "identity";
    case RelayMessageType::Account: return "account";
    case RelayMessageType::Sync: return "sync";
    case RelayMessageType::Info: return "info";
    case RelayMessageType::Error: return "error";
    case RelayMessageType::Unknown: return "unknown";
  }
  // Reached only by a value that is not an enumerator. It stands after the switch because a
  // default label would silence the compiler's check.
  return "unknown";
}

// Lets one object serve message after message. A field added to the struct must be reset here too,
// or its value carries over; a stale seq, for one, would be attached to the next message's error.
void DecodedRelayMessage::clear() {
  type = RelayMessageType::Unknown;
  type_name.clear();
  seq.reset();
  time.clear();
  events.clear();
  too_big = false;
  problems.clear();
  name.clear();
  message.clear();
}

void decode_relay_message(std::span<const std::uint8_t> message, std::int64_t receipt_us, DecodedRelayMessage& out) {
  out.clear();
  Reader r(message);
  try {
    std::optional<std::int64_t> op;
    std::optional<std::string_view> t;
    for_each_key(r, "frame header", [&](std::string_view key) {
      if (key == "op") {
        op = read_int(r, "header op");
      } else if (key == "t") {
        t = read_text(r, "header t");
      } else {
        r.skip();
      }
    });
    if (!op) throw DecodeError("frame header has no op");
    // An op of -1 marks an error message, whose body is read whatever t says. For other ops the
    // type name is stored before dispatch, so an unknown type still shows what was sent.
    if (*op == -1) {
      out.type = RelayMessageType::Error;
      decode_named(r, "error body", "error", out);
    } else {
      if (t) out.type_name = *t;
      if (*op != 1 || !t) {
        out.type = RelayMessageType::Unknown;
        decode_seq_only(r, "body", out);
      } else if (*t == "#commit") {
        out.type = RelayMessageType::Commit;
        decode_commit(r, receipt_us, out);
      } else if (*t == "#identity") {
        out.type = RelayMessageType::Identity;
        decode_identity(r, receipt_us, out);
      } else if (*t == "#account") {
        out.type = RelayMessageType::Account;
        decode_account(r, receipt_us, out);
      } else if (*t == "#sync") {
        out.type = RelayMessageType::Sync;
        decode_seq_only(r, "#sync body", out);
      } else if (*t == "#info") {
        out.type = RelayMessageType::Info;
        decode_named(r, "#info body", "name", out);
      } else {
        out.type = RelayMessageType::Unknown;
        decode_seq_only(r, "body", out);
      }
    }
    // Header and body must fill the message exactly; leftover bytes make the whole message an
    // error, even though events may already be in out.
    if (!r.at_end()) throw DecodeError(fmt::format("{} bytes after the body", r.rest().size()));
  } catch (const RelayMessageDecodeError&) {
    // This type derives from DecodeError, so without this clause the next one would catch it and
    // wrap it again.
    throw;
  } catch (const DecodeError& e) {
    throw RelayMessageDecodeError(e.what(), out.seq);
  }
}

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March, which puts the leap day last. 1970-01-01 thus falls in year
  // 1969: era 4, year 369 of the era, day 306 of the year, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 becomes year -1, which gives era -1 and
  // year 399 of that era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before the month: 0, 31, 61
  // and so on.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly n digits and checks the bounds itself. v may already have changed when it returns
// false.
bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_us(std::string_view s) {
  unsigned year, month, day, hour, minute, second;
  // The order matters: the length test comes before s[4] and the later fixed positions are
  // indexed, and a short string ends the chain there.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  // Second 60 is let through for leap seconds; the arithmetic below turns 23:59:60 into 00:00:00
  // of the next day.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the sixth are consumed but dropped, so .1234567 gives 123456. Shorter
      // fractions are padded below, so .5 becomes 500000, and a dot without digits is refused.
      if (n < 6) micros = micros * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (; n < 6; ++n) micros *= 10;
  }
  std::int64_t offset_s = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    unsigned oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    // A positive offset means local time is ahead of UTC, so it is subtracted below:
    // 10:00:00+02:00 is 08:00:00Z.
    offset_s = (s[pos] == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset_s;
  // The fraction counts forward from the whole second before 1970 too: 1969-12-31T23:59:59.5Z is
  // -1 second plus 500000, that is -500000.
  return secs * 1'000'000 + micros;
}

}  // namespace brinewick::translator

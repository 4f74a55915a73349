// The translator's decoding: relay frames written by the official AT Protocol
// libraries (tools/translator/fixtures) must become exactly the events listed
// beside them; hand-made frames probe the edges of DAG-CBOR, CIDs, CAR slices
// and the data model's JSON form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cid.h"
#include "server/event/event.h"
#include "firehose.h"
#include "record_json.h"
#include "translator_support.h"

namespace {

using namespace brinewick::translator;
using translator_test::Cbor;

// Microseconds since the Unix epoch, the unit of time_us. The whole-event text at the end of
// OperationsWithoutAUsableRecordAreMarkedNotInvented repeats this number, so the two must change
// together.
constexpr std::int64_t kReceipt = 1700000000000000;

// The server's view of an event: decoded and encoded again, which sorts
// record keys and fixes the field order, so two texts compare by meaning.
std::string canonical(const std::string& json) {
  // A failure comes back as text instead of ending the test, so the comparison prints the reason.
  // The "undecodable" prefix is also tested for further down; keep both spellings the same.
  auto ev = brinewick::decode_event(json);
  if (!ev) return "undecodable: " + ev.error().message() + " in " + json;
  return brinewick::encode_event(*ev);
}

// A refused frame leaves by exception, so a caller gets either a complete result or none.
// Record-level trouble does not throw; it is listed in the result's problems.
DecodedRelayMessage decode(const std::string& bytes, std::int64_t receipt = kReceipt) {
  DecodedRelayMessage out;
  decode_relay_message({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, receipt, out);
  return out;
}

std::size_t count_problems(const DecodedRelayMessage& f, OpProblem::Kind k) {
  std::size_t n = 0;
  for (const auto& p : f.problems) n += p.kind == k;
  return n;
}

// The list must not be empty, or the loop below would pass without checking anything.
TEST(TranslatorFixtures, EveryFrameBecomesExactlyItsEvents) {
  const auto fixtures = translator_test::load_fixtures();
  ASSERT_FALSE(fixtures.empty());
  for (const auto& fx : fixtures) {
    SCOPED_TRACE(fx.file);
    DecodedRelayMessage f;
    ASSERT_NO_THROW(f = decode(fx.frame));
    EXPECT_EQ(f.seq, fx.seq);
    const std::string type = std::string(relay_message_type_label(f.type));
    // Maps the fixture's type to the label's spelling: "#commit" becomes "commit" and "op-1"
    // becomes "error". A type outside the list must come out as "unknown", so unfamiliar message
    // types are decoded without being refused.
    std::string want = "unknown";
    if (fx.type == "op-1") want = "error";
    for (const char* t : {"commit", "identity", "account", "sync", "info"})
      if (fx.type == std::string("#") + t) want = t;
    EXPECT_EQ(type, want);

    // Stops here on a mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(f.events.size(), fx.events.size());
    for (std::size_t i = 0; i < f.events.size(); ++i) {
      EXPECT_EQ(canonical(f.events[i]), canonical(fx.events[i])) << "event " << i;
    }
    EXPECT_EQ(f.too_big, fx.count("too_big") == 1);
    EXPECT_EQ(count_problems(f, OpProblem::Kind::MissingBlock), fx.count("missing_blocks"));
    // The counts are unsigned, so a sum of zero means both are zero: no fixture may contain a
    // record or operation that the decoder rejects as invalid.
    EXPECT_EQ(count_problems(f, OpProblem::Kind::InvalidRecord) + count_problems(f, OpProblem::Kind::InvalidOp), 0u);
    if (f.type == RelayMessageType::Info || f.type == RelayMessageType::Error) {
      EXPECT_FALSE(f.name.empty());
    }
  }
}

// The values are the two ends of int64, the top of uint64, and 2^53 + 1. A trip through a double
// would turn 9007199254740993 into 9007199254740992. The raw event text is searched, not its
// canonical form, so the server's own decoding has no part in the result.
TEST(TranslatorFixtures, BigIntegersComeOutDigitForDigit) {
  for (const auto& fx : translator_test::load_fixtures()) {
    if (fx.file != "13-commit-big-integers") continue;
    const DecodedRelayMessage f = decode(fx.frame);
    ASSERT_EQ(f.events.size(), 1u);
    for (const char* digits : {"9223372036854775807", "-9223372036854775808", "18446744073709551615", "9007199254740993"})
      EXPECT_NE(f.events[0].find(digits), std::string::npos) << digits;
    return;
  }
  // Reached when no fixture has that name. Without it, a renamed fixture would let the test pass
  // with nothing checked.
  FAIL() << "fixture 13-commit-big-integers is missing";
}

// Passes 42 as the receipt time, while the message carries a time in 2024. The 42 must land in
// time_us, and the message's own time must stay untouched inside the identity object.
TEST(TranslatorFixtures, EventsUseTheReceiptTimeAndTheInputFieldOrder) {
  for (const auto& fx : translator_test::load_fixtures()) {
    if (fx.file != "05-identity-no-handle") continue;
    const DecodedRelayMessage f = decode(fx.frame, 42);
    ASSERT_EQ(f.events.size(), 1u);
    // Compared byte for byte, because canonical() would fix the field order and hide the very
    // thing being tested.
    EXPECT_EQ(f.events[0],
              "{\"did\":\"did:plc:44ybard66vv44zksje25o7dz\",\"time_us\":42,\"kind\":\"identity\",\"identity\":"
              "{\"seq\":1004,\"did\":\"did:plc:44ybard66vv44zksje25o7dz\",\"time\":\"2024-09-01T10:01:01.000Z\"}}");
    return;
  }
  FAIL() << "fixture 05-identity-no-handle is missing";
}

// A whole frame, header and body.
std::string frame(const Cbor& header, const Cbor& body) { return header.bytes + body.bytes; }
// Puts "t" before "op", while the other hand-made headers have "op" first, so between them the
// tests cover both key orders.
Cbor commit_header() { return Cbor().map(2).text("t").text("#commit").text("op").uint(1); }

TEST(TranslatorFrames, MalformedFramesAreRefusedWithTheirSeqWhenKnown) {
  const std::string good_identity =
      frame(Cbor().map(2).text("op").uint(1).text("t").text("#identity"),
            Cbor().map(3).text("seq").uint(7).text("did").text("did:plc:x").text("time").text("2024-01-01T00:00:00Z"));
  // Shows that the uncut frame decodes, so the truncated and extended variants below are refused
  // for their changed ending alone.
  ASSERT_NO_THROW(decode(good_identity));

  struct Case {
    std::string name;
    std::string bytes;
    // The seq the exception must carry: set where the decoder could read one before failing,
    // nullopt where the header is already bad or seq itself is absent or not an integer.
    std::optional<std::int64_t> seq;
  };
  // The truncated body loses three bytes from its last value, the time text, so seq 7 has been
  // read by then. The "map longer than its frame" bytes announce 65535 pairs with nothing after
  // them. The garbage blocks start with a length of 5 but only two bytes follow.
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"random bytes", "\xff\xfe\x00garbage", std::nullopt},
      {"header is an array", frame(Cbor().array(0), Cbor().map(0)), std::nullopt},
      {"header without op", frame(Cbor().map(1).text("t").text("#commit"), Cbor().map(0)), std::nullopt},
      {"no body", Cbor().map(2).text("op").uint(1).text("t").text("#identity").bytes, std::nullopt},
      {"truncated body", good_identity.substr(0, good_identity.size() - 3), 7},
      {"bytes after the body", good_identity + "\x01", 7},
      {"identity without did",
       frame(Cbor().map(2).text("op").uint(1).text("t").text("#identity"),
             Cbor().map(2).text("seq").uint(8).text("time").text("2024-01-01T00:00:00Z")),
       8},
      {"seq not an integer",
       frame(Cbor().map(2).text("op").uint(1).text("t").text("#identity"), Cbor().map(1).text("seq").text("9")),
       std::nullopt},
      {"indefinite-length map", frame(Cbor().raw("\xbf").text("op").uint(1).raw("\xff"), Cbor().map(0)), std::nullopt},
      {"map longer than its frame", std::string("\xb9\xff\xff", 3), std::nullopt},
      {"commit with garbage blocks",
       frame(commit_header(), Cbor().map(5).text("seq").uint(9).text("repo").text("did:plc:x").text("rev").text("r")
                                  .text("ops").array(0).text("blocks").bytes_item("\x05\x01\x02")),
       9},
      {"commit without ops", frame(commit_header(), Cbor().map(3).text("seq").uint(10).text("repo").text("d").text("rev").text("r")),
       10},
      {"account active not a bool",
       frame(Cbor().map(2).text("op").uint(1).text("t").text("#account"),
             Cbor().map(4).text("seq").uint(11).text("did").text("d").text("time").text("t").text("active").uint(1)),
       11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decode(c.bytes);
      // Reached when decode() returns normally. The failure is non-fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "decoded";
    } catch (const RelayMessageDecodeError& e) {
      // Other exception types are not caught here, so they fail the test instead of passing for a
      // refusal.
      EXPECT_EQ(e.seq, c.seq) << e.what();
      EXPECT_STRNE(e.what(), "");
    }
  }
}

// One op in a hand-made commit whose CAR slice holds the given blocks.
std::string commit_frame(const std::vector<std::pair<std::string, std::string>>& blocks, const std::string& action,
                         const std::string& path, const std::string& op_cid) {
  // A CAR starts with a length-prefixed header. This one is 17 bytes long, so the byte inserted in
  // front is 0x11. A single byte is a whole varint only below 128.
  std::string car = Cbor().map(2).text("roots").array(0).text("version").uint(1).bytes;
  car.insert(car.begin(), static_cast<char>(car.size()));
  for (const auto& [cid, data] : blocks) {
    // The section length covers CID and data together: a 36-byte CID with a 4-byte record gives
    // 40. It is written as one byte, so the sum must stay below 128; larger blocks would need a
    // real varint here.
    car += static_cast<char>(cid.size() + data.size());
    car += cid + data;
  }
  Cbor op = Cbor().map(3).text("cid");
  // An empty op_cid stands for a null cid, as the delete case and the "no cid" case use it.
  if (op_cid.empty())
    op.null();
  else
    op.link(op_cid);
  op.text("path").text(path).text("action").text(action);
  // The map counts are written by hand: adding a field here means raising map(6), and map(3) for
  // the op above. The finished op goes in as raw bytes, the single element of ops.
  return frame(commit_header(), Cbor().map(6).text("seq").uint(5).text("repo").text("did:plc:r").text("rev").text("3k")
                                    .text("time").text("2024-01-01T00:00:00Z").text("blocks").bytes_item(car)
                                    .text("ops").array(1).raw(op.bytes));
}

// The four bytes are CID version 1, the dag-cbor codec, sha2-256 and a digest length of 32. The
// digest is one repeated character and not the hash of a block, which is enough for checking text
// forms.
std::string cid_of(char fill) { return std::string("\x01\x71\x12\x20", 4) + std::string(32, fill); }

TEST(TranslatorFrames, OperationsWithoutAUsableRecordAreMarkedNotInvented) {
  using translator_test::cid_of_block;
  using translator_test::cid_v1;
  using translator_test::sha256;
  // Encodes {"a":1} in four bytes, the last being the value. The cases below vary this block or
  // the CID that names it.
  const std::string record = Cbor().map(1).text("a").uint(1).bytes;
  const std::string cid = cid_of_block(record);
  // Still a valid record, so only the hash check can keep it out.
  std::string altered = record;
  // Makes the record {"a":2}.
  altered.back() = '\x02';
  // This block and the NaN record are stored under CIDs computed from their own bytes. They pass
  // the hash check, so the refusal has to come from decoding the record.
  const std::string not_a_map = Cbor().array(0).bytes;
  const std::string nan = Cbor().map(1).text("x").raw("\xf9\x7e\x00").bytes;
  // A CIDv0 is the bare multihash, 34 bytes with no version or codec in front, so it tests a
  // second way of finding where the CID ends and the block begins.
  const std::string cid_v0 = std::string("\x12\x20", 2) + sha256(record);
  const std::string blake3 = cid_v1(0x1e, sha256(record));  // the digest cannot be checked, whatever it is
  // Twenty bytes of a correct digest. It must be reported as UnknownHash, neither accepted as a
  // partial match nor called a mismatch.
  const std::string short_sha256 = cid_v1(0x12, sha256(record).substr(0, 20));

  struct Case {
    std::string name;
    std::string frame;
    // Stays 1 when just the record is unusable, since the operation is still reported without it.
    // It is 0 for InvalidOp, where the action is unknown or the path cannot be split into
    // collection and rkey.
    std::size_t events;
    std::optional<OpProblem::Kind> problem;  // none: the record goes out
  };
  using K = OpProblem::Kind;
  // In "block missing" the slice does hold a block, but under another CID, so the lookup must go
  // by CID and not take whatever block is there.
  const std::vector<Case> cases = {
      {"block that hashes to its cid", commit_frame({{cid, record}}, "create", "c.o.l/k", cid), 1, std::nullopt},
      {"CIDv0 block that hashes to its cid", commit_frame({{cid_v0, record}}, "update", "c.o.l/k", cid_v0), 1, std::nullopt},
      {"one byte of the block changed", commit_frame({{cid, altered}}, "create", "c.o.l/k", cid), 1, K::BlockHashMismatch},
      {"hash function other than sha2-256", commit_frame({{blake3, record}}, "create", "c.o.l/k", blake3), 1, K::UnknownHash},
      {"truncated sha2-256 digest", commit_frame({{short_sha256, record}}, "create", "c.o.l/k", short_sha256), 1,
       K::UnknownHash},
      {"block missing", commit_frame({{cid_of_block(altered), altered}}, "create", "c.o.l/k", cid), 1, K::MissingBlock},
      {"no cid", commit_frame({}, "update", "c.o.l/k", ""), 1, K::MissingBlock},
      {"record not a map", commit_frame({{cid_of_block(not_a_map), not_a_map}}, "create", "c.o.l/k", cid_of_block(not_a_map)),
       1, K::InvalidRecord},
      {"record with a float NaN", commit_frame({{cid_of_block(nan), nan}}, "create", "c.o.l/k", cid_of_block(nan)), 1,
       K::InvalidRecord},
      {"unknown action", commit_frame({}, "upsert", "c.o.l/k", cid), 0, K::InvalidOp},
      {"path without slash", commit_frame({}, "delete", "c.o.l", ""), 0, K::InvalidOp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedRelayMessage f = decode(c.frame);
    ASSERT_EQ(f.events.size(), c.events);
    if (!c.problem) {
      EXPECT_TRUE(f.problems.empty());
      // The three closing braces end the record, the commit and the event, so the record has to be
      // the last field.
      const std::string tail = ",\"record\":{\"a\":1}}}";
      EXPECT_EQ(f.events[0].substr(f.events[0].size() - tail.size()), tail) << f.events[0];
      continue;
    }
    // Exactly one problem is expected, and the next line reads problems[0], so a wrong count ends
    // the test here.
    ASSERT_EQ(f.problems.size(), 1u);
    EXPECT_EQ(f.problems[0].kind, *c.problem) << f.problems[0].detail;
    if (c.events == 1) {
      EXPECT_EQ(f.events[0].find("\"record\""), std::string::npos);
      // rfind with position 0 matches at the start alone, which makes this a prefix test: an event
      // without its record must still be one the server can decode.
      EXPECT_NE(canonical(f.events[0]).rfind("undecodable", 0), 0u) << f.events[0];
    }
  }

  // The whole event for the plain case, its cid in text form included.
  EXPECT_EQ(canonical(decode(cases[0].frame).events.at(0)),
            canonical("{\"did\":\"did:plc:r\",\"time_us\":1700000000000000,\"kind\":\"commit\",\"commit\":{\"rev\":\"3k\","
                      "\"operation\":\"create\",\"collection\":\"c.o.l\",\"rkey\":\"k\","
                      "\"cid\":\"bafyreihltcnuuyqp2jm24aqydpnlj7b6w3ogwrplomrjtg5rifv44mmjey\",\"record\":{\"a\":1}}}"));
}

// The JSON form of one hand-encoded value, or "error".
std::string value_json(const std::string& cbor) {
  cbor::Reader r({reinterpret_cast<const std::uint8_t*>(cbor.data()), cbor.size()});
  std::string out;
  try {
    append_json_value(r, out);
  } catch (const DecodeError&) {
    return "error";
  }
  // A value that leaves bytes unread gives "trailing", which no case expects, so reading too
  // little is caught as well as failing.
  return r.at_end() ? out : "trailing";
}

TEST(TranslatorRecordJson, ValuesTakeTheDataModelJsonForm) {
  std::string deep_ok, deep_bad;
  // 0x81 opens an array of one element, so this nests kMaxRecordDepth arrays around a 0. That
  // depth must be accepted, and one array more refused.
  for (int i = 0; i < kMaxRecordDepth; ++i) deep_ok += '\x81';
  deep_ok += '\x00';
  for (int i = 0; i < kMaxRecordDepth + 1; ++i) deep_bad += '\x81';
  deep_bad += '\x00';

  // negint(n) encodes -1 - n, so UINT64_MAX gives -18446744073709551616, which no 64-bit integer
  // holds. A whole float keeps its ".0" and stays distinct from an integer. Base64 uses the + and
  // / alphabet without padding: "f" becomes "Zg". Map keys keep their input order, "b" before "a".
  // Strings with embedded zero bytes need the explicit length of 9, or they would end at the first
  // zero.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Cbor().uint(0).bytes, "0"},
      {Cbor().uint(23).bytes, "23"},
      {Cbor().uint(24).bytes, "24"},
      {Cbor().uint(65536).bytes, "65536"},
      {Cbor().uint(UINT64_MAX).bytes, "18446744073709551615"},
      {Cbor().negint(0).bytes, "-1"},
      {Cbor().negint(INT64_MAX).bytes, "-9223372036854775808"},
      {Cbor().negint(std::uint64_t(INT64_MAX) + 1).bytes, "-9223372036854775809"},
      {Cbor().negint(UINT64_MAX).bytes, "-18446744073709551616"},
      {std::string("\xfb\x3f\xf8\x00\x00\x00\x00\x00\x00", 9), "1.5"},
      {std::string("\xfb\x40\x8f\x40\x00\x00\x00\x00\x00", 9), "1000.0"},
      {std::string("\xfb\x7f\xf0\x00\x00\x00\x00\x00\x00", 9), "error"},  // infinity
      {"\xf5", "true"},
      {"\xf6", "null"},
      {"\xf7", "error"},  // undefined
      {Cbor().text("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f é 🦋").bytes, "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é 🦋\""},
      {Cbor().text("\xc3\x28").bytes, "error"},          // bad continuation
      {Cbor().text("\xed\xa0\x80").bytes, "error"},      // surrogate
      {Cbor().text("\xc0\x80").bytes, "error"},          // overlong
      {Cbor().bytes_item("").bytes, "{\"$bytes\":\"\"}"},
      {Cbor().bytes_item("f").bytes, "{\"$bytes\":\"Zg\"}"},
      {Cbor().bytes_item("fo").bytes, "{\"$bytes\":\"Zm8\"}"},
      {Cbor().bytes_item("foo").bytes, "{\"$bytes\":\"Zm9v\"}"},
      {Cbor().bytes_item("\xfb\xff").bytes, "{\"$bytes\":\"+/8\"}"},
      {Cbor().link(cid_of('a')).bytes, "{\"$link\":\"bafyreidbmfqwcylbmfqwcylbmfqwcylbmfqwcylbmfqwcylbmfqwcylbme\"}"},
      {Cbor().raw("\xd8\x2b").bytes_item("x").bytes, "error"},  // tag 43
      {Cbor().raw("\xd8\x2a").bytes_item(cid_of('a')).bytes, "error"},  // no multibase zero byte
      {Cbor().map(2).text("b").uint(1).text("a").array(2).null().map(0).bytes, "{\"b\":1,\"a\":[null,{}]}"},
      {Cbor().map(1).uint(1).uint(2).bytes, "error"},  // key not text
      {Cbor().raw("\x9f\x01\xff").bytes, "error"},      // indefinite array
      {Cbor().raw("\x5f\x41\x61\xff").bytes, "error"},  // indefinite bytes
      {deep_ok, std::string(kMaxRecordDepth, '[') + "0" + std::string(kMaxRecordDepth, ']')},
      {deep_bad, "error"},
  };
  for (const auto& [cbor, json] : cases) EXPECT_EQ(value_json(cbor), json) << "for " << ::testing::PrintToString(cbor);
}

TEST(TranslatorCid, TextFormsAndLengths) {
  const std::string v1 = translator_test::unhex("01711220da2a6e8dc5f380cd859be4e9d895f982513f16e83e150d95c21b47334f461dd4");
  const std::string v0 = translator_test::unhex("1220e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // append_cid_text adds to what is already there, hence the clear() between the two forms.
  std::string out;
  append_cid_text(out, v1);
  EXPECT_EQ(out, "bafyreig2fjxi3rptqdgylg7e5hmjl6mcke7rn2b6cugzlqq3i4zu6rq52q");
  out.clear();
  append_cid_text(out, v0);
  EXPECT_EQ(out, "QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n");
  // The extra "tail" shows that the length comes from the CID itself, not from the end of the
  // input. In a CAR section the block data follows the CID in the same way.
  EXPECT_EQ(cid_length(v1 + "tail", 0), v1.size());
  EXPECT_EQ(cid_length(v0 + "tail", 0), v0.size());
  // In order: a digest cut short, version 2, a digest length whose varint never finishes, and a
  // digest of 32 bytes with one present.
  for (const std::string& bad : {v1.substr(0, 20), std::string("\x02\x71\x12\x20", 4), std::string("\x01\x71\x12\x80", 4),
                                 std::string("\x01\x71\x12\x20\x00", 5)})
    EXPECT_THROW(cid_length(bad, 0), DecodeError) << ::testing::PrintToString(bad);

  std::size_t pos = 0;
  // The low seven bits come first: 0xac gives 44 and 0x02 adds 2 * 128, making 300. The position
  // moves past both bytes, so it is reset before the next read.
  EXPECT_EQ(read_varint(std::string("\xac\x02", 2), pos), 300u);
  EXPECT_EQ(pos, 2u);
  pos = 0;
  EXPECT_THROW(read_varint(std::string("\x80\x00", 2), pos), DecodeError);  // not minimal
}

TEST(TranslatorTime, Rfc3339Timestamps) {
  // Digits beyond microseconds are dropped, not rounded: .1234567 gives 123456. An offset is
  // subtracted, so 12:00:01+02:00 is the same instant as 10:00:01Z. A lowercase z is accepted, but
  // a time without any zone gives nullopt, as does month 13.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-09-01T10:00:01.123Z", 1725184801123000},
      {"2024-09-01T10:00:01.1234567Z", 1725184801123456},
      {"2024-09-01T12:00:01+02:00", 1725184801000000},
      {"2000-02-29T00:00:00.5z", 951782400500000},
      {"2024-09-01T10:00:01", std::nullopt},
      {"2024-09-01 10:00", std::nullopt},
      {"2024-13-01T10:00:01Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, us] : cases) EXPECT_EQ(parse_rfc3339_us(text), us) << text;
}

}  // namespace

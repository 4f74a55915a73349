// The event record: decoding the translator form, encoding the subscriber
// form, and the collection label.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "synthetic/synthetic.h"
#include "server/event/event.h"
#include "server/event/json_text.h"

namespace brinewick {
namespace {

// The smallest valid event, for cases that vary one part of it.
constexpr std::string_view kBase = R"({"did":"a","time_us":1,"kind":"commit"})";

// kBase with one more member (given as `"key":value`) before the closing brace.
std::string with_member(std::string_view member) {
  // Drops the closing brace of the 39-byte kBase, so the comma lands in column 39 and the member
  // starts in column 40. The columns in the expected errors count from there: in
  // `"commit":null,"commit":null` the second key ends in column 61, which is where its duplicate
  // error is placed.
  std::string s(kBase.substr(0, kBase.size() - 1));
  s.append(",").append(member).append("}");
  return s;
}

// A commit event whose commit body holds the given record JSON.
std::string with_record(std::string_view record) {
  // The text in front of the record is 117 bytes long, so the record starts in column 118. All the
  // other members are already in the order and spelling that the encoder writes. That is why cases
  // also use this helper to build the expected output, with the record in its normal form.
  return with_member(
      std::string(R"("commit":{"rev":"r","operation":"create","collection":"c","rkey":"k","record":)") +
      std::string(record) + "}");
}

// A body that decodes when it should not gives a string starting with `<decoded:`. The comparison
// with the wanted message then fails and shows what the decoder made of the input.
std::string decode_error(std::string_view body) {
  auto r = decode_event(body);
  if (r) return "<decoded: " + encode_event(*r) + ">";
  return r.error().message();
}

// The mirror of decode_error: a failure comes back as text starting with `<error:`. An encoded
// event starts with `{`, so the two can't be confused, and some checks simply look for a `<` in
// the result.
std::string reencode(std::string_view body) {
  auto r = decode_event(body);
  if (!r) return "<error: " + r.error().message() + ">";
  return encode_event(*r);
}

// "<description> at line L column C", L and C decimal, nothing after.
bool has_position_suffix(std::string_view text) {
  // Strips a run of decimal digits from the end of the view and tells whether there was at least
  // one. The view is taken by reference, so each call leaves the text shortened for the next step.
  auto digits_at_end = [](std::string_view& t) {
    std::size_t n = 0;
    while (n < t.size() && t[t.size() - 1 - n] >= '0' && t[t.size() - 1 - n] <= '9') ++n;
    t.remove_suffix(n);
    return n > 0;
  };
  // Strips a fixed ending, or leaves the view as it was and returns false when the ending is not
  // there.
  auto drop = [](std::string_view& t, std::string_view tail) {
    if (!t.ends_with(tail)) return false;
    t.remove_suffix(tail.size());
    return true;
  };
  return digits_at_end(text) && drop(text, " column ") && digits_at_end(text) && drop(text, " at line ") &&
         !text.empty() && text.find('\n') == std::string_view::npos;
}

// One row of a table. `want` is the exact error message when the row goes to expect_errors, and
// the exact encoded event when it goes to expect_encodings.
struct Case {
  const char* name;
  std::string input;
  std::string want;
};

// Compares whole messages, so the wording as well as the line and column are fixed by each row. A
// failing row does not stop the ones after it.
void expect_errors(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(c.input), c.want);
  }
}

// Decodes and encodes again, so a row checks the decoder's reading and the encoder's output form
// together.
void expect_encodings(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reencode(c.input), c.want);
  }
}

TEST(EventDecode, DocumentBoundaries) {
  expect_errors({
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"spaces only", "   ", "EOF while parsing a value at line 1 column 3"},
      {"whitespace over two lines", " \t\r\n ", "EOF while parsing a value at line 2 column 1"},
      {"two objects", std::string(kBase) + std::string(kBase), "trailing characters at line 1 column 40"},
      {"garbage on a later line", std::string(kBase) + "\n x", "trailing characters at line 2 column 2"},
      {"unclosed object", R"({"did":"a")", "EOF while parsing an object at line 1 column 10"},
      {"value missing after colon", R"({"did":)", "EOF while parsing a value at line 1 column 7"},
      {"not an object", "5", "invalid type: integer `5`, expected struct Event at line 1 column 1"},
      {"a string", R"("x")", "invalid type: string \"x\", expected struct Event at line 1 column 3"},
      {"bare word", "nope", "expected ident at line 1 column 2"},
      {"trailing comma", R"({"did":"a",})", "trailing comma at line 1 column 12"},
      {"missing comma", R"({"did":"a" "time_us":1})", "expected `,` or `}` at line 1 column 12"},
      {"key not a string", R"({did:"a"})", "key must be a string at line 1 column 2"},
      {"missing colon", R"({"did" "a"})", "expected `:` at line 1 column 8"},
  });
  // Space, tab, carriage return and newline are accepted around the value and between tokens, and
  // none of them reaches the output.
  expect_encodings({
      {"surrounding whitespace", " \r\n\t" + std::string(kBase) + " \n\t\r ",
       R"({"did":"a","time_us":1,"kind":"commit"})"},
      {"whitespace between every token", R"( { "did" : "a" , "time_us" : 1 , "kind" : "commit" } )",
       R"({"did":"a","time_us":1,"kind":"commit"})"},
  });
}

// A missing field is reported at the closing brace, because only there is it known to be absent,
// and the first one in declaration order is named, not the first in the input. A duplicate is
// reported at the end of the repeated key, before its value is read: column 16 for
// `{"did":"a","did"`. A null counts as a first occurrence, so null followed by null is still a
// duplicate.
TEST(EventDecode, RequiredOptionalAndDuplicateFields) {
  expect_errors({
      {"empty object", "{}", "missing field `did` at line 1 column 2"},
      {"only did", R"({"did":"a"})", "missing field `time_us` at line 1 column 11"},
      {"first missing in declaration order", R"({"kind":"commit","time_us":1})",
       "missing field `did` at line 1 column 29"},
      {"repeated did", R"({"did":"a","did":"b","time_us":1,"kind":"commit"})",
       "duplicate field `did` at line 1 column 16"},
      {"repeated optional, first null", with_member(R"("commit":null,"commit":null)"),
       "duplicate field `commit` at line 1 column 61"},
      {"null did", R"({"did":null,"time_us":1,"kind":"commit"})",
       "invalid type: null, expected a string at line 1 column 11"},
      {"null kind", R"({"did":"a","time_us":1,"kind":null})",
       "invalid type: null, expected enum EventKind at line 1 column 34"},
      {"commit missing rkey", with_member(R"("commit":{"rev":"r","operation":"create","collection":"c"})"),
       "missing field `rkey` at line 1 column 97"},
      {"repeated rev in commit", with_member(R"("commit":{"rev":"r","rev":"s"})"),
       "duplicate field `rev` at line 1 column 64"},
      {"account missing active", with_member(R"("account":{"seq":1,"did":"d","time":"t"})"),
       "missing field `active` at line 1 column 79"},
      {"active as integer", with_member(R"("account":{"seq":1,"did":"d","time":"t","active":1})"),
       "invalid type: integer `1`, expected a boolean at line 1 column 89"},
      {"identity missing seq", with_member(R"("identity":{"did":"d","time":"t"})"),
       "missing field `seq` at line 1 column 72"},
      {"commit body a string", with_member(R"("commit":"x")"),
       "invalid type: string \"x\", expected struct Commit at line 1 column 51"},
      {"time_us a bool", R"({"did":"a","time_us":true,"kind":"commit"})",
       "invalid type: boolean `true`, expected i64 at line 1 column 25"},
  });
  // Null and absent are the same for an optional field, and the encoder leaves the field out in
  // both cases. The output order is fixed whatever the input order was. Nothing ties `kind` to the
  // bodies: an account event without an account body decodes.
  expect_encodings({
      {"null optionals are absent",
       with_member(R"("commit":null,"account":null,"identity":null)"),
       R"({"did":"a","time_us":1,"kind":"commit"})"},
      {"null cid and record are absent",
       with_member(R"("commit":{"rev":"r","operation":"delete","collection":"c","rkey":"k","cid":null,"record":null})"),
       R"({"did":"a","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"delete","collection":"c","rkey":"k"}})"},
      {"all bodies, members in any order",
       R"({"identity":{"handle":"h","time":"t2","did":"d2","seq":2},"account":{"status":"s","active":false,)"
       R"("time":"t","did":"d","seq":-1},"kind":"identity","commit":{"record":[],"cid":"c1","rkey":"k",)"
       R"("collection":"col","operation":"update","rev":"r"},"time_us":-5,"did":"x"})",
       R"({"did":"x","time_us":-5,"kind":"identity","commit":{"rev":"r","operation":"update","collection":"col",)"
       R"("rkey":"k","cid":"c1","record":[]},"account":{"seq":-1,"did":"d","time":"t","active":false,"status":"s"},)"
       R"("identity":{"seq":2,"did":"d2","time":"t2","handle":"h"}})"},
      {"kind independent of bodies", R"({"did":"a","time_us":1,"kind":"account"})",
       R"({"did":"a","time_us":1,"kind":"account"})"},
  });
}

// Every record reads its fields through the same table-driven reader: each
// field of each record is either required or may be left out, and none may be
// given twice.
TEST(EventDecode, EachFieldOfEachRecordIsRequiredOrOptionalAndUnique) {
  // `value` is raw JSON and must be spelled exactly as the encoder would write it, because the
  // optional case searches the encoded event for `"key":value` literally.
  struct Member {
    std::string_view key;
    std::string_view value;
    bool required;
  };
  // `wrap` is a plain function pointer, so the lambdas given for it can't capture anything. The
  // event record is its own wrapper; the other three are put into kBase as a member.
  struct Record {
    const char* name;
    std::string (*wrap)(const std::string& object);  // the object as a whole event
    std::vector<Member> members;
  };
  const std::vector<Record> records = {
      {"event",
       [](const std::string& o) { return o; },
       {{"did", R"("a")", true},
        {"time_us", "1", true},
        {"kind", R"("commit")", true},
        {"commit", R"({"rev":"r","operation":"create","collection":"c","rkey":"k"})", false},
        {"account", R"({"seq":1,"did":"d","time":"t","active":true})", false},
        {"identity", R"({"seq":2,"did":"d","time":"t"})", false}}},
      {"commit",
       [](const std::string& o) { return with_member(R"("commit":)" + o); },
       {{"rev", R"("r")", true},
        {"operation", R"("update")", true},
        {"collection", R"("c")", true},
        {"rkey", R"("k")", true},
        {"cid", R"("c1")", false},
        {"record", R"({"a":1})", false}}},
      {"account",
       [](const std::string& o) { return with_member(R"("account":)" + o); },
       {{"seq", "3", true}, {"did", R"("d")", true}, {"time", R"("t")", true}, {"active", "false", true},
        {"status", R"("s")", false}}},
      {"identity",
       [](const std::string& o) { return with_member(R"("identity":)" + o); },
       {{"seq", "4", true}, {"did", R"("d")", true}, {"time", R"("t")", true}, {"handle", R"("h")", false}}},
  };
  // The record's members in order, leaving out `skip` and giving `twice`
  // again at the end.
  auto object = [](const Record& r, std::size_t skip, std::size_t twice) {
    // Builds the object text by index. An index that no member has switches the matching change
    // off, so the same function makes the whole object, one with a gap and one with a repeat.
    std::string o = "{";
    // Something longer than the opening brace means that a member is already there. Testing this
    // instead of the index keeps a leading comma out when the first member is the one skipped.
    auto add = [&o](const Member& m) {
      if (o.size() > 1) o += ",";
      o.append("\"").append(m.key).append("\":").append(m.value);
    };
    for (std::size_t i = 0; i < r.members.size(); ++i) {
      if (i != skip) add(r.members[i]);
    }
    if (twice < r.members.size()) add(r.members[twice]);
    return o + "}";
  };
  // The largest size_t: it equals no member's index, so nothing is skipped, and it is not below
  // the member count, so nothing is repeated.
  constexpr std::size_t kNone = ~std::size_t{0};
  for (const auto& r : records) {
    SCOPED_TRACE(r.name);
    const std::string whole = r.wrap(object(r, kNone, kNone));
    // The unchanged object has to decode first. Otherwise an error below could come from a mistake
    // in the table and not from the member that was removed or repeated.
    ASSERT_TRUE(decode_event(whole)) << decode_error(whole);
    for (std::size_t i = 0; i < r.members.size(); ++i) {
      const Member& m = r.members[i];
      SCOPED_TRACE(m.key);
      const std::string quoted_key = "`" + std::string(m.key) + "`";
      const std::string left_out = r.wrap(object(r, i, kNone));
      if (m.required) {
        const std::string error = decode_error(left_out);
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        // The column depends on the record and the member, so only its presence is checked, by
        // has_position_suffix.
        EXPECT_EQ(error.rfind("missing field " + quoted_key + " at ", 0), 0u) << error;
        EXPECT_TRUE(has_position_suffix(error)) << error;
      } else {
        // Optional keys are named nowhere else in the event.
        const std::string encoded = reencode(left_out);
        EXPECT_EQ(encoded.find('<'), std::string::npos) << encoded;
        // The colon belongs to the search text: with the commit body left out, the event still
        // holds `"kind":"commit"`, where the same quoted word is a value and no colon follows it.
        EXPECT_EQ(encoded.find("\"" + std::string(m.key) + "\":"), std::string::npos) << encoded;
        // The counterpart on the whole object: the member does show up when it is given, so its
        // absence above is due to leaving it out and not to an encoder that drops it.
        EXPECT_NE(reencode(whole).find("\"" + std::string(m.key) + "\":" + std::string(m.value)), std::string::npos);
      }
      // Every member is present here and one comes again at the end, so nothing is missing and the
      // repeat is the only possible complaint.
      const std::string error = decode_error(r.wrap(object(r, kNone, i)));
      EXPECT_EQ(error.rfind("duplicate field " + quoted_key + " at ", 0), 0u) << error;
      EXPECT_TRUE(has_position_suffix(error)) << error;
    }
  }
}

// The value starts in column 22. A fraction or an exponent makes a number a floating point one
// even if it is whole, so 1.0 and 1e3 are refused. 9223372036854775808 is one above the i64
// maximum but still fits an unsigned 64-bit integer, so it is called an integer with an invalid
// value. Numbers that fit neither, such as -9223372036854775809, are reported as floating point,
// in their rounded form.
TEST(EventDecode, IntegerFields) {
  auto body = [](std::string_view t) { return R"({"did":"a","time_us":)" + std::string(t) + R"(,"kind":"commit"})"; };
  expect_errors({
      {"fraction", body("1.0"), "invalid type: floating point `1.0`, expected i64 at line 1 column 24"},
      {"exponent", body("1e3"), "invalid type: floating point `1000.0`, expected i64 at line 1 column 24"},
      {"string", body(R"("5")"), "invalid type: string \"5\", expected i64 at line 1 column 24"},
      {"above max", body("9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 40"},
      {"far above max", body("123456789012345678901234"),
       "invalid type: floating point `123456789012345690000000.0`, expected i64 at line 1 column 45"},
      {"below min", body("-9223372036854775809"),
       "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 41"},
      {"null", body("null"), "invalid type: null, expected i64 at line 1 column 25"},
      {"array", body("[1]"), "invalid type: sequence, expected i64 at line 1 column 21"},
      {"leading zero", body("01"), "invalid number at line 1 column 23"},
      {"plus sign", body("+1"), "expected value at line 1 column 22"},
      {"bare minus", body("-x"), "invalid number at line 1 column 23"},
      {"dot without digits", body("1."), "invalid number at line 1 column 24"},
      {"exponent without digits", body("1e+"), "invalid number at line 1 column 25"},
      {"seq as float", with_member(R"("identity":{"seq":2.5,"did":"d","time":"t"})"),
       "invalid type: floating point `2.5`, expected i64 at line 1 column 60"},
  });
  // Both ends of the i64 range are accepted and come back digit for digit. Minus zero turns into a
  // plain 0.
  expect_encodings({
      {"negative", body("-5"), R"({"did":"a","time_us":-5,"kind":"commit"})"},
      {"minimum", body("-9223372036854775808"), R"({"did":"a","time_us":-9223372036854775808,"kind":"commit"})"},
      {"maximum", body("9223372036854775807"), R"({"did":"a","time_us":9223372036854775807,"kind":"commit"})"},
      {"negative zero", body("-0"), R"({"did":"a","time_us":0,"kind":"commit"})"},
  });
}

TEST(EventDecode, Variants) {
  // The argument goes in as raw JSON, so a name has to bring its own quotes. This lets the same
  // helper pass a number or an object where a name is expected. The value starts in column 31.
  auto kind = [](std::string_view k) { return R"({"did":"a","time_us":1,"kind":)" + std::string(k) + "}"; };
  auto op = [](std::string_view o) {
    return with_member(R"("commit":{"rev":"r","operation":)" + std::string(o) + R"(,"collection":"c","rkey":"k"})");
  };
  // Names are case-sensitive. An unknown name is quoted in the message with its newline escaped,
  // which keeps the message on one line as has_position_suffix demands.
  expect_errors({
      {"capitalised kind", kind(R"("Commit")"),
       "unknown variant `Commit`, expected one of `commit`, `identity`, `account` at line 1 column 38"},
      {"unknown operation", op(R"("remove")"),
       "unknown variant `remove`, expected one of `create`, `update`, `delete` at line 1 column 79"},
      {"kind as number", kind("5"), "invalid type: integer `5`, expected enum EventKind at line 1 column 31"},
      {"object form, unknown name", kind(R"({"Commit":null})"),
       "unknown variant `Commit`, expected one of `commit`, `identity`, `account` at line 1 column 39"},
      {"object form, value not null", kind(R"({"commit":1})"),
       "invalid type: integer `1`, expected null at line 1 column 41"},
      {"object form, two members", kind(R"({"commit":null,"account":null})"),
       "expected `}` after the variant at line 1 column 44"},
      {"object form, empty", kind("{}"), "expected value at line 1 column 32"},
      {"variant name with a newline kept on one line", kind(R"("a\nb")"),
       "unknown variant `a\\nb`, expected one of `commit`, `identity`, `account` at line 1 column 36"},
  });
  // A variant may also be given as an object with the name as its only key and null as the value.
  // Names are compared after their escapes are resolved. Whichever form came in, the encoder
  // writes the plain string.
  expect_encodings({
      {"object form of kind", kind(R"( { "identity" : null } )"), R"({"did":"a","time_us":1,"kind":"identity"})"},
      {"object form of operation", op(R"({"delete":null})"),
       R"({"did":"a","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"delete","collection":"c","rkey":"k"}})"},
      {"escaped variant name", kind(R"("\u0061ccount")"), R"({"did":"a","time_us":1,"kind":"account"})"},
  });
}

// A record may also be an array of its fields in declaration order. Position replaces the keys, so
// optional fields can't be left off the end: they need a null, and the event takes exactly six
// elements. Too few is reported at the closing bracket with the count found. A seventh element
// counts as trailing characters, and a comma before the bracket as a trailing comma.
TEST(EventDecode, ArrayForms) {
  expect_errors({
      {"event too short", R"(["a",1,"commit"])", "invalid length 3, expected struct Event with 6 elements at line 1 column 16"},
      {"event empty", "[]", "invalid length 0, expected struct Event with 6 elements at line 1 column 2"},
      {"event too long", R"(["a",1,"commit",null,null,null,1])", "trailing characters at line 1 column 32"},
      {"event trailing comma", R"(["a",1,"commit",null,null,null,])", "trailing comma at line 1 column 32"},
      {"commit too short", with_member(R"("commit":["r","create"])"),
       "invalid length 2, expected struct Commit with 6 elements at line 1 column 62"},
      {"account too short", with_member(R"("account":[1,"d","t",true])"),
       "invalid length 4, expected struct Account with 5 elements at line 1 column 65"},
      {"identity too short", with_member(R"("identity":[1,"d","t"])"),
       "invalid length 3, expected struct Identity with 4 elements at line 1 column 61"},
      {"null in a required slot", R"(["a",null,"commit",null,null,null])",
       "invalid type: null, expected i64 at line 1 column 9"},
  });
  // The second case uses the array form at each level, with the object form of `kind` in between.
  // The output has keys again, and the null slots are gone from it.
  expect_encodings({
      {"event as array", R"(["a",1,"commit",null,null,null])", R"({"did":"a","time_us":1,"kind":"commit"})"},
      {"every record as array",
       R"(["a",2,{"account":null},["r","update","c","k",null,{"b":1}],[3,"d","t",true,null],[4,"d","t","h"]])",
       R"({"did":"a","time_us":2,"kind":"account","commit":{"rev":"r","operation":"update","collection":"c",)"
       R"("rkey":"k","record":{"b":1}},"account":{"seq":3,"did":"d","time":"t","active":true},)"
       R"("identity":{"seq":4,"did":"d","time":"t","handle":"h"}})"},
  });
}

TEST(EventDecode, UndeclaredKeysAreSkipped) {
  // The string inside holds an escaped quote followed by a bracket. Code that skipped the value by
  // counting brackets without following strings and their escapes would end it at the wrong place.
  const std::string nested = R"({"a":[1,-2.5e3,{"b":null,"c":[true,false,"\u00e9\"]"]}],"d":{}})";
  expect_encodings({
      {"top level", with_member(R"("extra":)" + nested),
       R"({"did":"a","time_us":1,"kind":"commit"})"},
      {"first and last member", R"({"x":[[]],"did":"a","time_us":1,"kind":"commit","y":"}"})",
       R"({"did":"a","time_us":1,"kind":"commit"})"},
      {"in every body",
       with_member(R"("commit":{"u":)" + nested + R"(,"rev":"r","operation":"create","collection":"c","rkey":"k"},)"
                   R"("account":{"seq":1,"u":)" + nested + R"(,"did":"d","time":"t","active":true},)"
                   R"("identity":{"seq":1,"did":"d","time":"t","u":)" + nested + "}"),
       R"({"did":"a","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"c","rkey":"k"},)"
       R"("account":{"seq":1,"did":"d","time":"t","active":true},"identity":{"seq":1,"did":"d","time":"t"}})"},
      {"case differs from a declared key", with_member(R"("DID":"b")"), R"({"did":"a","time_us":1,"kind":"commit"})"},
      {"escaped key matches declared key", R"({"\u0064id":"a","time_us":1,"kind":"commit"})",
       R"({"did":"a","time_us":1,"kind":"commit"})"},
  });
  // Skipped values must still be well-formed.
  expect_errors({
      {"trailing comma in array", with_member(R"("x":[1,])"), "expected value at line 1 column 47"},
      {"leading comma in array", with_member(R"("x":[,1])"), "expected value at line 1 column 45"},
      {"missing colon", with_member(R"("x":{"a" 1})"), "expected `:` at line 1 column 49"},
      {"trailing comma in object", with_member(R"("x":{"a":1,})"), "key must be a string at line 1 column 51"},
      {"mismatched bracket", with_member(R"("x":[1})"), "expected `,` or `]` at line 1 column 46"},
      {"bad literal", with_member(R"("x":nul)"), "expected ident at line 1 column 47"},
      {"bad escape", with_member(R"("x":"\q")"), "invalid escape at line 1 column 46"},
      {"unclosed", R"({"x":{"a":[)", "EOF while parsing a list at line 1 column 11"},
  });
}

TEST(EventDecode, StringsAndEscapes) {
  auto did = [](std::string_view s) { return R"({"did":")" + std::string(s) + R"(","time_us":1,"kind":"commit"})"; };
  auto out = [](std::string_view s) { return R"({"did":")" + std::string(s) + R"(","time_us":1,"kind":"commit"})"; };
  // The encoder does not keep the escapes it was given. `\/` comes back as a bare slash,
  // characters above the control range come back as UTF-8, and control characters stay escaped.
  // 0x7F is not escaped.
  expect_encodings({
      {"simple escapes", did(R"(\"\\\/\b\f\n\r\t)"), out(R"(\"\\/\b\f\n\r\t)")},
      {"unicode escapes", did(R"(\u00e9\u20AC\u0001\u001f\u007f)"), out("\xC3\xA9\xE2\x82\xAC\\u0001\\u001f\x7F")},
      {"surrogate pair", did(R"(\ud83d\ude00)"), out("\xF0\x9F\x98\x80")},
      {"raw multibyte", did("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), out("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")},
      {"raw text around escapes", did(R"(ab\ncd\u00e9ef)"), out(R"(ab\ncd)" "\xC3\xA9" "ef")},
  });
  expect_errors({
      {"lone trailing surrogate", did(R"(\ude00)"), "lone surrogate in hex escape at line 1 column 14"},
      {"leading surrogate then text", did(R"(\ud83dx)"), "unexpected end of hex escape at line 1 column 15"},
      {"leading surrogate then other escape", did(R"(\ud83d\n)"), "unexpected end of hex escape at line 1 column 16"},
      {"leading surrogate then non-surrogate", did(R"(\ud83d\u0041)"),
       "lone surrogate in hex escape at line 1 column 20"},
      {"short hex", did(R"(\u12)"), "invalid escape at line 1 column 14"},
      {"unknown escape", did(R"(\x)"), "invalid escape at line 1 column 10"},
      {"raw control character", did("a\tb"), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {"invalid byte", did("a\xFF"), "invalid unicode code point at line 1 column 11"},
      {"overlong encoding", did("\xC0\xAF"), "invalid unicode code point at line 1 column 11"},
      {"encoded surrogate", did("\xED\xA0\x80"), "invalid unicode code point at line 1 column 12"},
      {"above U+10FFFF", did("\xF4\x90\x80\x80"), "invalid unicode code point at line 1 column 13"},
      {"truncated sequence before an escape", did("\xC3\\n"), "invalid unicode code point at line 1 column 12"},
      {"invalid byte after an escape", did("\\u00e9\x80"), "invalid unicode code point at line 1 column 16"},
      {"invalid byte in a record string", with_record("\"\xFF\""), "invalid unicode code point at line 1 column 120"},
      {"unterminated", R"({"did":"abc)", "EOF while parsing a string at line 1 column 11"},
  });
}

TEST(EventDecode, RecordNumbers) {
  // `want` fixes the type that holds the number as well as its value.
  struct NumberCase {
    const char* text;
    JsonValue want;
  };
  // A record number is held as unsigned if it is a non-negative integer, as signed if it is a
  // negative one, and as a double if it has a fraction or an exponent or fits neither integer
  // type. So 18446744073709551615 stays exact and the next number up is a double. `-0` becomes the
  // unsigned 0, but `-0.0` keeps its sign as a double. 1e-400 is too small for a double and
  // becomes 0.0.
  const std::vector<NumberCase> cases = {
      {"0", std::uint64_t{0}},
      {"-0", std::uint64_t{0}},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 18446744073709551616.0},
      {"-1", std::int64_t{-1}},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", -9223372036854775809.0},
      {"1.0", 1.0},
      {"-0.0", -0.0},
      {"1E2", 100.0},
      {"2.5e-3", 0.0025},
      {"1e-400", 0.0},
      {"0.1000000000000000055511151231257827", 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode_event(with_record(c.text));
    ASSERT_TRUE(r) << r.error().message();
    const JsonValue got = r->commit->record->tree();
    // Compares which alternative of the variant is in use, so a number with the right value in the
    // wrong type is caught here.
    EXPECT_EQ(got.storage().index(), c.want.storage().index());
    EXPECT_EQ(got, c.want);
    if (const double* d = std::get_if<double>(&got.storage())) {
      // 0.0 and -0.0 compare equal, so the sign of a zero needs this check of its own.
      EXPECT_EQ(std::signbit(*d), std::signbit(std::get<double>(c.want.storage())));
    }
  }
  // Too large is an error, unlike too small. The record starts in column 118, and column 122 is
  // the last digit of its five characters.
  EXPECT_EQ(decode_error(with_record("1e400")), "number out of range at line 1 column 122");
}

// Inside a record a repeated key is no error, unlike a repeated declared field: the last value
// wins. Keys are ordered by their UTF-8 bytes after unescaping, so `$` comes before capitals,
// capitals before small letters, and é, which starts with 0xC3, after all of them.
TEST(EventDecode, RecordObjectsAreSortedAndDeduplicated) {
  expect_encodings({
      {"sorted by bytes", with_record(R"({"subject":1,"createdAt":2,"$type":3,"Z":4,"\u00e9":5,"a":6})"),
       with_record(R"({"$type":3,"Z":4,"a":6,"createdAt":2,"subject":1,"é":5})")},
      {"last repeat wins", with_record(R"({"k":1,"a":0,"k":2,"k":3})"), with_record(R"({"a":0,"k":3})")},
      {"nested objects too", with_record(R"([{"b":{"d":1,"c":2,"d":3},"a":null}])"),
       with_record(R"([{"a":null,"b":{"c":2,"d":3}}])")},
      {"escaped key equal to a plain one", with_record(R"({"\u0061":1,"a":2})"), with_record(R"({"a":2})")},
  });
  // Enough members to leave the small-object path.
  std::string many = "{";
  std::string sorted = "{";
  // Gives each of the 100 keys twice, from k99 down to k0, first with the value i and then with i
  // + 1000. This makes 200 members in reverse order, of which only the second of each pair may
  // survive.
  for (int i = 99; i >= 0; --i) {
    many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",\"k" + std::to_string(i) + "\":" +
            std::to_string(i + 1000) + (i > 0 ? "," : "}");
  }
  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i) keys.push_back("k" + std::to_string(i));
  // Sorts as text and not by number, as the decoder must: k0, k1, k10, k11 and so on, with k2 only
  // after k19.
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Gets the number back from the key, so k10 is expected with the value 1010, that of its
    // second occurrence.
    sorted += "\"" + keys[i] + "\":" + std::to_string(std::stoi(keys[i].substr(1)) + 1000) + (i + 1 < keys.size() ? "," : "}");
  }
  EXPECT_EQ(reencode(with_record(many)), with_record(sorted));
}

// The decoder writes a record's subscriber form straight from its input; it
// must be exactly what the decoded tree encodes to.
TEST(EventDecode, RecordTextIsWhatItsTreeEncodesTo) {
  // Between them these have unsorted and repeated keys at several depths, spaces, each kind of
  // number, escapes that change when written back, empty containers, and records that are a bare
  // string or number.
  const std::vector<std::string> records = {
      R"({"text":"hi","$type":"app.bsky.feed.post","createdAt":"2024-01-01T00:00:00Z","langs":["en"]})",
      R"( { "b" : [ 1 , -2 , 3.50 , 1E2 , -0 , -0.0 , 18446744073709551616 ] , "a" : { "y" : true , "x" : false } } )",
      R"({"s":"\u00e9\n\/\"\\\u0001\ud83d\ude00","\u00e9":1,"\u0065":2,"e":3})",
      R"([{"z":{"z":{"b":1,"a":2},"a":[{"d":1,"c":2}]},"a":null},[],{}])",
      R"("plain")", "12",
  };
  // The long way round, used as the reference: builds the whole tree and then encodes it.
  auto tree_form = [](std::string_view json) {
    std::string out;
    event_detail::append_json_value(out, event_detail::parse_json_tree(json));
    return out;
  };
  for (const auto& record : records) {
    SCOPED_TRACE(record);
    auto r = decode_event(with_record(record));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->commit->record->text(), tree_form(record));
  }
  // And for a sample of generated events, whose records have every shape the
  // generator makes.
  synth::Generator gen(7);
  for (int i = 0; i < 2000; ++i) {
    const std::string body = gen.next(1700000000000000 + i);
    auto r = decode_event(body);
    ASSERT_TRUE(r) << r.error().message();
    // Events without a record have nothing to compare.
    if (!r->commit || !r->commit->record) continue;
    const JsonValue whole = event_detail::parse_json_tree(body);
    // Points into `whole` and moves down one level per step, first to the commit body and then to
    // its record, without copying the tree. `whole` therefore has to live as long as this pointer
    // is used.
    const JsonValue* record = &whole;
    for (std::string_view step : {"commit", "record"}) {
      for (const auto& [key, value] : std::get<JsonValue::Object>(record->storage())) {
        // Moving the pointer inside the loop is harmless, because the range was fixed when the
        // loop began. Only the next step looks into the new value.
        if (key == step) record = &value;
      }
    }
    std::string want;
    event_detail::append_json_value(want, *record);
    ASSERT_EQ(r->commit->record->text(), want) << body;
  }
}

TEST(EventDecode, NestingLimit) {
  // The event object and the commit body are two levels; the record adds the rest.
  auto nested = [](int levels) { return with_record(std::string(levels, '[') + std::string(levels, ']')); };
  // With the event and the commit body this makes 127 open levels, the deepest nesting accepted.
  // One more is refused.
  const std::string ok = nested(125);
  EXPECT_EQ(reencode(ok), ok);
  // The number of bytes before the record: 119 for the event with an empty record, less its two
  // closing braces, is 117. The 126th bracket is the first one over the limit, so the error is
  // expected in column 117 + 126 = 243.
  const std::size_t record_at = with_record("").size() - 2;
  EXPECT_EQ(decode_error(nested(126)),
            "recursion limit exceeded at line 1 column " + std::to_string(record_at + 126));
  // A body in array form is a level like one in object form.
  auto nested_array_form = [](int levels) {
    // The text before the brackets is 43 bytes long, which is the 43 in the column expected below.
    return R"(["a",1,"commit",["r","create","c","k",null,)" + std::string(levels, '[') + std::string(levels, ']') +
           "],null,null]";
  };
  EXPECT_TRUE(decode_event(nested_array_form(125)));
  EXPECT_EQ(decode_error(nested_array_form(126)), "recursion limit exceeded at line 1 column " + std::to_string(43 + 126));
}

TEST(EventDecode, DeepValuesUnderUndeclaredKeysAreSkippedWithoutLimit) {
  // Over two million levels. The nesting limit covers values that are kept, not skipped ones, and
  // skipping must not use a call frame per level or the stack would run out here. `kind` comes
  // after the deep value, so the decoder also has to find its way back to the right place.
  constexpr std::size_t kDepth = 2 * 1024 * 1024;
  std::string body = R"({"did":"a","time_us":1,"x":)";
  body.append(kDepth, '[');
  body.append(kDepth, ']');
  body.append(R"(,"kind":"commit"})");
  EXPECT_EQ(reencode(body), R"({"did":"a","time_us":1,"kind":"commit"})");

  std::string objects = R"({"did":"a","time_us":1,"kind":"commit","x":)";
  // Each round opens an object and an array, so this is 200,000 levels of alternating kinds. The
  // closing text has the bracket first, because the array is the inner one.
  for (int i = 0; i < 100000; ++i) objects.append(R"({"k":[)");
  for (int i = 0; i < 100000; ++i) objects.append("]}");
  objects.append("}");
  EXPECT_EQ(reencode(objects), R"({"did":"a","time_us":1,"kind":"commit"})");

  std::string unclosed = R"({"did":"a","x":)";
  unclosed.append(4 * 1024 * 1024, '[');
  // The input ends inside the innermost array, so the message speaks of a list, and the column is
  // that of the last byte, which on a single line is the size of the body.
  EXPECT_EQ(decode_error(unclosed), "EOF while parsing a list at line 1 column " + std::to_string(unclosed.size()));
}

TEST(EventEncode, WorkedExample) {
  // Brings the separate rules together in one body: members out of order, spaces, an unknown key,
  // a null `cid` and a record with unsorted keys.
  const std::string body =
      R"({ "kind": "commit", "did": "did:plc:abc", "time_us": 1700000000000000, "extra": 1, "commit": { "rev": "3k", )"
      R"("operation": "create", "collection": "app.bsky.feed.like", "rkey": "3k2a", "cid": null, "record": { )"
      R"("subject": { "uri": "x" }, "createdAt": "2024-01-01T00:00:00Z", "$type": "app.bsky.feed.like" } } })";
  EXPECT_EQ(reencode(body),
            R"({"did":"did:plc:abc","time_us":1700000000000000,"kind":"commit","commit":{"rev":"3k","operation":"create",)"
            R"("collection":"app.bsky.feed.like","rkey":"3k2a","record":{"$type":"app.bsky.feed.like",)"
            R"("createdAt":"2024-01-01T00:00:00Z","subject":{"uri":"x"}}}})");
}

TEST(EventEncode, StringEscaping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7F\xC3\xA9\xF0\x9F\x98\x80", "\"\x7F\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a long run of plain text with one \"quote\" in the middle of it", R"("a long run of plain text with one \"quote\" in the middle of it")"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(want);
    // Only `did` is set. The zero time and the `commit` kind in the expected text are the defaults
    // of an Event, and the bodies are left out because they are empty.
    Event ev;
    ev.did = text;
    const std::string got = encode_event(ev);
    EXPECT_EQ(got, R"({"did":)" + want + R"(,"time_us":0,"kind":"commit"})");
  }
}

TEST(EventEncode, Floats) {
  // Plain notation reaches from 0.00001 up to below 1e16; outside it an exponent is used. A whole
  // number in plain notation keeps its `.0`, and without that it would be read back as an integer.
  const std::vector<std::pair<double, std::string_view>> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1000.0, "1000.0"},
      {-1.5, "-1.5"},
      {12.34, "12.34"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {0.001234, "0.001234"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e30, "1e30"},
      {1.234e33, "1.234e33"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(want);
    Event ev;
    ev.commit.emplace();
    ev.commit->rev = "r";
    ev.commit->collection = "c";
    ev.commit->rkey = "k";
    ev.commit->record = JsonValue(value);
    const std::string got = encode_event(ev);
    EXPECT_EQ(got, R"({"did":"","time_us":0,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"c",)"
                   R"("rkey":"k","record":)" + std::string(want) + "}}");
    // What is written reads back to the same value.
    auto back = decode_event(got);
    ASSERT_TRUE(back) << back.error().message();
    // std::get demands that the value comes back as a double, so text that read as an integer
    // would not pass even with an equal value.
    EXPECT_EQ(std::get<double>(back->commit->record->tree().storage()), value);
  }
}

TEST(EventLabel, DecidedByKindAlone) {
  // `commit` says whether the event gets a commit body, whatever its kind is.
  struct LabelCase {
    EventKind kind;
    bool commit;
    std::string_view want;
  };
  // A commit body counts only for the commit kind: under the other two kinds its collection is
  // ignored. A commit event without a body gets a placeholder in place of a collection.
  const std::vector<LabelCase> cases = {
      {EventKind::Commit, true, "app.bsky.feed.post"},
      {EventKind::Commit, false, "<kind:commit_no_body>"},
      {EventKind::Identity, true, "<kind:identity>"},
      {EventKind::Identity, false, "<kind:identity>"},
      {EventKind::Account, true, "<kind:account>"},
      {EventKind::Account, false, "<kind:account>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.kind)) + (c.commit ? " with commit" : " without commit"));
    Event ev;
    ev.kind = c.kind;
    if (c.commit) ev.commit.emplace().collection = "app.bsky.feed.post";
    // Every case has an account body, including the commit and identity ones, so a label taken
    // from the bodies present instead of from the kind would show up as wrong.
    ev.account = Account{};
    EXPECT_EQ(collection_label(ev), c.want);
  }
}

TEST(EventRoundTrip, GeneratedEvents) {
  // The generated body need not be in the encoder's form, so it isn't compared itself. After one
  // encoding the form has to be stable: decoding that text gives an equal event, and encoding it
  // again gives the same bytes.
  synth::Generator gen(42);
  for (int i = 0; i < 5000; ++i) {
    const std::string body = gen.next(1700000000000000 + i);
    SCOPED_TRACE(body);
    auto first = decode_event(body);
    ASSERT_TRUE(first) << first.error().message();
    const std::string encoded = encode_event(*first);
    auto second = decode_event(encoded);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(encode_event(*second), encoded);
  }
}

TEST(EventRoundTrip, EveryProperPrefixFailsWithAPosition) {
  synth::Generator gen(7);
  for (int i = 0; i < 30; ++i) {
    const std::string body = gen.next(i);
    // Runs from the empty text to the body without its last byte. An object isn't complete before
    // its final brace, so none of these may decode, wherever the cut falls: inside a string, an
    // escape, a number or a literal.
    for (std::size_t n = 0; n < body.size(); ++n) {
      auto r = decode_event(std::string_view(body).substr(0, n));
      ASSERT_FALSE(r) << body.substr(0, n);
      ASSERT_TRUE(has_position_suffix(r.error().message())) << r.error().message();
    }
  }
}

// Bodies damaged at random either fail with a positioned error or decode to
// an event that survives a round trip.
TEST(EventRoundTrip, MutatedBodies) {
  synth::Generator gen(99);
  std::uint64_t x = 12345;
  // A small xorshift generator with a fixed start, so its raw numbers are the same in every run.
  // The state must not be 0, since it would then stay 0. The result lies in 0 to n - 1, and n must
  // not be 0.
  auto rnd = [&x](std::size_t n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<std::size_t>(x % n);
  };
  // Bytes likely to do damage: JSON's punctuation, parts of numbers and literals, a control
  // character, the two bytes of é, which are invalid when separated, and 0xFF, which doesn't occur
  // in UTF-8.
  constexpr std::string_view kBytes = "{}[],:\"\\ \n0-1eE.tfnu\x01\x7f\xc3\xa9\xff";
  for (int i = 0; i < 20000; ++i) {
    std::string body = gen.next(i);
    // One to three edits, each a replacement, an insertion or a removal. The position is drawn
    // from the current size every time, because an earlier edit may have changed it.
    for (int edits = 1 + static_cast<int>(rnd(3)); edits > 0; --edits) {
      const std::size_t at = rnd(body.size());
      const char b = kBytes[rnd(kBytes.size())];
      switch (rnd(3)) {
        case 0:
          body[at] = b;
          break;
        case 1:
          body.insert(body.begin() + static_cast<std::ptrdiff_t>(at), b);
          break;
        default:
          body.erase(at, 1);
      }
    }
    SCOPED_TRACE(body);
    auto r = decode_event(body);
    // Either outcome is fine, since an edit inside a string may leave the body valid. What matters
    // is that a refusal has a proper one-line message with a position.
    if (!r) {
      ASSERT_TRUE(has_position_suffix(r.error().message())) << r.error().message();
      continue;
    }
    // The damaged body may have an odd spelling, so the round trip starts from its encoded form:
    // what was accepted must be written as something that decodes to an equal event and the same
    // text.
    const std::string encoded = encode_event(*r);
    auto again = decode_event(encoded);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *r);
    EXPECT_EQ(encode_event(*again), encoded);
  }
}

}  // namespace
}  // namespace brinewick

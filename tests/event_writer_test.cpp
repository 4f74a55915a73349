// EventWriter: the bytes of each body and the envelope around it, and that the
// decoder reads them back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/event_shape.h"
#include "core/event_writer.h"
#include "server/event/event.h"

namespace {

using brinewick::CommitOperation;
using brinewick::EventKind;
using brinewick::EventWriter;

// Enough escaping for these cases; each producer brings its own.
struct Quote {
  // Appends s between double quotes with a backslash before each quote or backslash in it, so a"b
  // goes out as "a\"b". Other bytes are copied unchanged, control characters included.
  void operator()(std::string& out, std::string_view s) const {
    out.push_back('"');
    for (const char c : s) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
};

// One event: the calls that write it and the exact text they must append. The calls get the output
// string as well as the writer, because a commit's record goes into that string directly.
struct Case {
  const char* name;
  std::function<void(EventWriter<Quote>&, std::string&)> write;
  std::string_view expected;
};

TEST(EventWriter, WritesEachBodyInsideTheEnvelope) {
  const Case cases[] = {
      {"commit with cid and record",
       [](EventWriter<Quote>& w, std::string& out) {
         // The calls follow the order of the JSON. This one ends right after the body's key and
         // colon, so the body has to come next, and close() last.
         w.open_with_body("did:plc:a", 17, EventKind::Commit);
         w.open_commit("3k", CommitOperation::Create, "app.bsky.feed.like", "3l");
         w.cid("bafy");
         w.record_key();
         // record_key() leaves the output where a value belongs; the record is JSON already and is
         // appended raw, without the quoting that strings get.
         out += R"({"$type":"app.bsky.feed.like"})";
         w.close_commit();
         w.close();
       },
       R"({"did":"did:plc:a","time_us":17,"kind":"commit","commit":{"rev":"3k","operation":"create",)"
       R"("collection":"app.bsky.feed.like","rkey":"3l","cid":"bafy","record":{"$type":"app.bsky.feed.like"}}})"},
      {"commit delete, cid text appended in place",
       [](EventWriter<Quote>& w, std::string&) {
         w.open_with_body("did:plc:a", -1, EventKind::Commit);
         w.open_commit("r", CommitOperation::Delete, "c", "k");
         // The callback adds only the four letters; the quotes around them in the expected text
         // come from the writer.
         w.cid_text([](std::string& o) { o += "bafk"; });
         w.close_commit();
         w.close();
       },
       R"({"did":"did:plc:a","time_us":-1,"kind":"commit","commit":{"rev":"r","operation":"delete",)"
       R"("collection":"c","rkey":"k","cid":"bafk"}})"},
      {"commit update, strings quoted by the caller's quote",
       [](EventWriter<Quote>& w, std::string&) {
         // This did is three characters, a, quote and b, and the collection below holds one
         // backslash. Each must come out with one more backslash in front.
         w.open_with_body("a\"b", 0, EventKind::Commit);
         w.open_commit("r", CommitOperation::Update, "c\\d", "k");
         w.close_commit();
         w.close();
       },
       R"({"did":"a\"b","time_us":0,"kind":"commit","commit":{"rev":"r","operation":"update",)"
       R"("collection":"c\\d","rkey":"k"}})"},
      {"identity with handle",
       [](EventWriter<Quote>& w, std::string&) {
         w.open_with_body("did:plc:b", 5, EventKind::Identity);
         w.identity(9, "did:plc:b", "2024-01-01T00:00:00.000Z", "b.example");
         w.close();
       },
       R"({"did":"did:plc:b","time_us":5,"kind":"identity","identity":{"seq":9,"did":"did:plc:b",)"
       R"("time":"2024-01-01T00:00:00.000Z","handle":"b.example"}})"},
      {"identity without handle",
       [](EventWriter<Quote>& w, std::string&) {
         w.open_with_body("did:plc:b", 5, EventKind::Identity);
         // An absent handle drops its key instead of writing null, and the sequence number keeps
         // its sign.
         w.identity(-9, "did:plc:b", "t", std::nullopt);
         w.close();
       },
       R"({"did":"did:plc:b","time_us":5,"kind":"identity","identity":{"seq":-9,"did":"did:plc:b","time":"t"}})"},
      {"account active",
       [](EventWriter<Quote>& w, std::string&) {
         w.open_with_body("did:plc:c", 6, EventKind::Account);
         w.account(1, "did:plc:c", "t", true, std::nullopt);
         w.close();
       },
       R"({"did":"did:plc:c","time_us":6,"kind":"account","account":{"seq":1,"did":"did:plc:c","time":"t",)"
       R"("active":true}})"},
      {"account inactive with status",
       [](EventWriter<Quote>& w, std::string&) {
         w.open_with_body("did:plc:c", 6, EventKind::Account);
         w.account(1, "did:plc:c", "t", false, "takendown");
         w.close();
       },
       R"({"did":"did:plc:c","time_us":6,"kind":"account","account":{"seq":1,"did":"did:plc:c","time":"t",)"
       R"("active":false,"status":"takendown"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "prefix";  // the writer appends
    EventWriter<Quote> w(out);
    c.write(w, out);
    // Fatal, because the six bytes are cut off below and the rest is worth comparing only if they
    // were left alone.
    ASSERT_EQ(out.substr(0, 6), "prefix");
    const std::string_view written = std::string_view(out).substr(6);
    EXPECT_EQ(written, c.expected);
    const auto decoded = brinewick::decode_event(written);
    ASSERT_TRUE(decoded) << decoded.error().message();
    // Compared as bytes, so key order and the leaving out of absent fields must agree between the
    // encoder and the writer.
    EXPECT_EQ(brinewick::encode_event(*decoded), written) << "the subscriber form of a fresh event is the same";
  }
}

// The writer's keys and the decoder's fields come from one table; a name
// there must be the key the writer puts out.
TEST(EventShape, KindNamesAreTheirBodyFields) {
  for (const EventKind k : {EventKind::Commit, EventKind::Identity, EventKind::Account}) {
    std::string out;
    EventWriter<Quote> w(out);
    w.open_with_body("d", 1, k);
    const std::string name(brinewick::event_shape::name(k));
    // For Commit the text ends in "kind":"commit","commit": with the name first as a value and
    // then as the body's key. No body is written, so the text stops at the colon.
    EXPECT_EQ(out, R"({"did":"d","time_us":1,"kind":")" + name + R"(",")" + name + R"(":)");
    EXPECT_EQ(brinewick::to_string(k), name);
  }
}

}  // namespace

// Writes the seed corpora of the fuzz targets: events from the synthetic
// generator and hand-picked edge cases of each input format.
//   brinewick-fuzz-seeds <corpus dir>   (creates <dir>/<target>/seed-NNN)
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/link_frame.h"
#include "synthetic/synthetic.h"

namespace {

namespace fs = std::filesystem;

// Each seed becomes one file, numbered by its position in the list, so a seed put in the middle
// renames those after it. A rerun overwrites files of the same name but does not remove higher
// numbers left by a longer list.
void write_corpus(const fs::path& dir, const std::vector<std::string>& seeds) {
  fs::create_directories(dir);
  int i = 0;
  for (const std::string& s : seeds) {
    char name[32];
    // Three digits is a minimum width: 7 gives seed-007 and 1000 gives seed-1000. Even the longest
    // int fits in 32 bytes.
    std::snprintf(name, sizeof name, "seed-%03d", i++);
    // Binary mode keeps CR and LF bytes as they are, and writing a std::string keeps its NUL
    // bytes. The temporary stream is flushed and closed at the end of the statement.
    std::ofstream(dir / name, std::ios::binary) << s;
  }
}

std::vector<std::string> synthetic_events(std::size_t n, std::uint64_t seed) {
  brinewick::synth::Generator gen(seed);
  std::vector<std::string> out;
  // The argument rises by one per event: for n = 3 it ends in 000, 001 and 002. It is beyond 32
  // bits, hence the 64-bit cast of the index.
  for (std::size_t i = 0; i < n; ++i) out.push_back(gen.next(1700000000000000 + static_cast<std::int64_t>(i)));
  return out;
}

std::vector<std::string> event_seeds() {
  std::vector<std::string> s = synthetic_events(24, 7);
  // Placed as a commit's record, these 126 arrays sit inside the event object and the commit
  // object, for a total nesting depth of 128.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  // The generated events keep numbers 000 to 023 and the hand-picked cases follow from 024. Among
  // them are records written as arrays instead of objects, repeated keys, a fractional time_us,
  // and a time_us of 9223372036854775808, one more than a signed 64-bit integer holds.
  s.insert(s.end(), {
      "",
      " \t\r\n",
      R"({ "kind": "commit", "did": "did:plc:abc", "time_us": 1700000000000000, "extra": 1, "commit": { "rev": "3k", "operation": "create", "collection": "app.bsky.feed.like", "rkey": "3k2a", "cid": null, "record": { "subject": { "uri": "x" }, "createdAt": "2024-01-01T00:00:00Z", "$type": "app.bsky.feed.like" } } })",
      R"(["did:plc:arr",5,"identity",null,null,{"seq":1,"did":"did:plc:arr","time":"t","handle":"h.test"}])",
      R"({"did":"d","time_us":1,"kind":{"commit":null},"commit":["r",{"update":null},"c","k",null,{"b":1.5e-7,"a":[1,-2,1e3,18446744073709551615,-9223372036854775808]}]})",
      R"({"did":"d","time_us":-5,"kind":"identity","commit":{"rev":"r","operation":"delete","collection":"c","rkey":"k"}})",
      R"({"did":"d","time_us":2,"kind":"account","account":{"seq":9,"did":"d","time":"t","active":true,"status":"takendown"}})",
      R"({"did":"d","time_us":1.0,"kind":"commit"})",
      R"({"did":"d","time_us":9223372036854775808,"kind":"commit"})",
      R"({"did":"d","did":"e","time_us":1,"kind":"commit"})",
      R"({"did":"d","time_us":1,"kind":"Commit"})",
      R"({"did":"d","time_us":1,"kind":"commit"}{"did":"d"})",
      "{\"did\":\"\\u00e9\\ud83d\\ude00\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0001\",\"time_us\":0,\"kind\":\"commit\"}",
      R"({"did":"d","time_us":0,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"c","rkey":"k","record":{"k":1,"k":[null,true,false,"x",{}]}}})",
      "{\"did\":\"d\",\"time_us\":0,\"kind\":\"commit\",\"commit\":{\"rev\":\"r\",\"operation\":\"create\",\"collection\":"
      "\"c\",\"rkey\":\"k\",\"record\":" + deep + "}}",
      R"({"did":"d","time_us":0,"kind":"commit","unknown":{"a":[[[[{"b":null}]]]]}})",
  });
  return s;
}

std::vector<std::string> link_frame_seeds() {
  const auto events = synthetic_events(6, 11);
  std::string several;
  // All six frames go back to back into one string, so a reader has to find each boundary from the
  // prefix alone.
  for (const auto& e : events) brinewick::link::append_link_frame(several, e);
  std::string one;
  brinewick::link::append_link_frame(one, events[0]);
  std::string empty_then_one;
  // A frame with an empty body comes first, so reading has to carry on past it to reach the event
  // behind it.
  brinewick::link::append_link_frame(empty_then_one, "");
  brinewick::link::append_link_frame(empty_then_one, events[1]);
  // The handmade prefixes are four bytes, lowest byte first: 00 00 40 00 is 0x400000, or 4194304.
  // They pass an explicit length because a string built from a plain literal would end at its
  // first NUL. The last case holds two zero-length frames and then half a prefix.
  return {
      several,
      one,
      empty_then_one,
      std::string("\x05\x00\x00\x00hello", 9),
      std::string("\x00\x00\x00\x05", 4),                       // 83886080: too large
      std::string("\x00\x00\x40\x00", 4),                       // exactly the limit, then early eof
      std::string("\x01\x00\x40\x00", 4),                       // one byte over
      std::string("\x05\x00", 2),                               // end inside the prefix
      std::string("\x0a\x00\x00\x00short", 9),                  // end inside the body
      std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00", 10),
  };
}

std::vector<std::string> query_seeds() {
  // In form encoding a bare + means a space, so cursor=+5 and cursor=%2B5 carry different values.
  // %E2%80%83 and %E3%80%80 are white space outside ASCII, and %43 is the letter C, which spells a
  // known key in escaped form. The long cursors lie at the ends of the signed 64-bit range and one
  // step beyond.
  return {
      "",
      "wantedCollections=app.bsky.feed.post&wantedCollections=app.bsky.feed.like",
      "wantedCollections=app.bsky.feed.post,app.bsky.feed.like",
      "wantedCollections=%20app.bsky.feed.post%20,%20,app.bsky.feed.post",
      "wantedCollections=",
      "wantedDids=did:plc:abc&wantedDids=not-a-did,%E2%80%83did:web:x%E3%80%80",
      "cursor=&compress&requireHello=",
      "cursor=-5&cursor=+5",
      "cursor=%2B5",
      "cursor=abc",
      "cursor=1.5",
      "cursor=9223372036854775808",
      "cursor=-9223372036854775808",
      "cursor=-9223372036854775809",
      "compress=TRUE",
      "compress=true&compress=false",
      "requireHello=true&foo=bar",
      "wanted%43ollections=a+b&%zz=%4",
      "wantedDids=%ff%fe,%c3%a9",
      "&&=&a==b&",
  };
}

std::vector<std::string> config_seeds() {
  // The text ends with a newline while the [server] table is still open, so keys appended to it
  // belong to that table until another header appears. That is what makes the appended ws_bind a
  // duplicate key.
  const std::string minimal = "[server]\nipc_socket_path = \"/run/t.sock\"\nws_bind = \"127.0.0.1:8080\"\n";
  return {
      minimal,
      minimal + "max_subscribers = 0\nper_subscriber_buffer = 4096\n[server.metrics]\nbind = \"127.0.0.1:9002\"\n"
                "[logging]\nlevel = \"warn,brinewick_server::ws_server=debug\"\nformat = \"json\"\n",
      minimal + "[server.metrics]\n",
      minimal + "max_subscribers = -1\n",
      minimal + "max_subscribers = \"100\"\n",
      minimal + "ws_bind = \"again\"\n",
      minimal + "extra = [1, 2.5, true, 1979-05-27T07:32:00Z, { a = 'b' }]\n[other]\nx = 1\n",
      "[server]\nipc_socket_path = \"p\"\n",
      "[server]\nws_bind = \"b\"\n",
      "",
      "server = { ipc_socket_path = \"p\", ws_bind = \"b\", metrics = { bind = \"m\" } }\nlogging.level = \"off\"\n",
      "[[server]]\nipc_socket_path = \"p\"\n",
      "[server]\nipc_socket_path = '''multi\nline'''\nws_bind = \"\\u00e9\\U0001F600\"\n",
      "[server\nipc_socket_path = ",
  };
}

std::vector<std::string> directive_seeds() {
  // The last two entries have the same shape and differ in the field's value pattern: the first is
  // a well-formed regular expression, the second leaves its parenthesis open.
  return {
      "info",
      "brinewick_server=debug",
      "warn,brinewick_server::ws_server=debug",
      "",
      "verbose",
      "TRACE,hyper=off,brinewick_server::ipc_client=3",
      "brinewick_server[conn{id=5,peer=\"a.*\",ok=true,x=1.5}]=debug",
      "[span]=info",
      "[span{f}]",
      "target[unclosed=info",
      "a=bogus,b=info,,  ,c",
      "x[s{f=(a|b)*[c-d]+?}]=trace",
      "x[s{f=(}]=trace",
  };
}

// A masked client frame.
std::string client_frame(int opcode, const std::string& payload, bool fin = true, int rsv = 0) {
  // The frame is built in wire order: flags and opcode, length, masking key, masked payload.
  std::string f;
  // The top bit is fin, the next three are rsv and the low four the opcode, so rsv must stay
  // within 0 to 7 and opcode within 0 to 15. A final text frame starts with 0x81; with rsv = 4 it
  // starts with 0xC1.
  f += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode);
  const std::size_t n = payload.size();
  // Lengths up to 125 fit beside the mask bit; 126 and 127 there announce a longer length field,
  // highest byte first. A payload of 300 bytes gives FE 01 2C.
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    // Widening to 64 bits keeps the shift by 56 defined where size_t is narrower. A length of
    // 65536 is written as 00 00 00 00 00 01 00 00.
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
  }
  // A fixed key makes the same arguments give the same bytes on each run.
  const char key[4] = {0x37, 0x5a, 0x01, 0x7e};
  f.append(key, 4);
  // The key repeats every four bytes, and i & 3 is i modulo 4. Applying the same XOR again
  // restores the payload.
  for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i & 3]);
  return f;
}

std::vector<std::string> http_seeds() {
  // The request ends with its blank line, so whatever is appended to it arrives as the first bytes
  // after the upgrade request.
  const std::string upgrade =
      "GET /subscribe?wantedCollections=app.bsky.feed.post&compress=true HTTP/1.1\r\nHost: a\r\n"
      "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // 0x03E8 is close code 1000, highest byte first. The reason is a separate literal because the b
  // of "bye" is a hex digit and would be read as part of the \xe8 escape.
  const std::string close_1000 = client_frame(8, std::string("\x03\xe8", 2) + "bye");
  // The third case splits "fragment" over two frames with a ping between them, which the protocol
  // allows for control frames. A close body of one byte is too short for a code. The 14-byte case
  // is a bare header: its length field announces 16777217 bytes and none follow.
  return {
      upgrade,
      upgrade + client_frame(9, "abc") + client_frame(1, "{\"opts\":1}") + close_1000,
      upgrade + client_frame(1, "fra", false) + client_frame(9, "") + client_frame(0, "gment") +
          client_frame(10, "p") + client_frame(2, std::string(300, 'b')),
      upgrade + client_frame(8, std::string("\x03\xed", 2)),  // 1005 may not be sent
      upgrade + client_frame(8, "x"),
      upgrade + client_frame(1, "\xff\xfe"),
      upgrade + client_frame(3, "x") ,
      upgrade + client_frame(1, "rsv", true, 4),
      upgrade + std::string("\x81\x02hi", 4),  // unmasked
      upgrade + std::string("\x82\xff\x00\x00\x00\x00\x01\x00\x00\x01mask", 14),
      "GET /health HTTP/1.1\r\nHost: a\r\n\r\nHEAD /metrics HTTP/1.1\r\n\r\nPOST /health HTTP/1.1\r\n"
      "Content-Length: 3\r\n\r\nabcGET /nope HTTP/1.1\r\n\r\nGET /metrics?x HTTP/1.0\r\n\r\n",
      "GET /subscribe?compress=bogus HTTP/1.1\r\n\r\n",
      "GET /subscribe HTTP/1.0\r\nConnection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: x\r\n\r\n",
      "GET /subscribe?cursor=1.5 HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: WebSocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: x\r\n\r\n",
      "GET /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
      client_frame(9, "ping") + close_1000,
  };
}

std::vector<std::string> options_seeds() {
  // One case puts payload before type, so the message kind is known only after the payload has
  // gone by. Another packs two DIDs into a single array entry, separated by a comma and a space.
  return {
      R"({"type":"options_update","payload":{"wantedCollections":["app.bsky.feed.*","app.bsky.graph.follow"],"wantedDids":["did:plc:a, did:plc:b"],"maxMessageSizeBytes":1000}})",
      R"({"type":"options_update","payload":{}})",
      R"({"payload":{"wantedCollections":[]},"type":"options_update"})",
      R"({"type":"options_update","payload":{"wantedCollections":["app.*.post"]}})",
      R"({"type":"options_update","payload":{"maxMessageSizeBytes":-1}})",
      R"({"type":"hello"})",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: brinewick-fuzz-seeds <corpus dir>\n");
    return 2;
  }
  const fs::path root = argv[1];
  write_corpus(root / "decode_event", event_seeds());
  write_corpus(root / "read_link_frame", link_frame_seeds());
  // These seeds hold only the text after the question mark, as the target puts "/subscribe?" in
  // front itself.
  write_corpus(root / "subscribe_query", query_seeds());
  write_corpus(root / "config", config_seeds());
  write_corpus(root / "log_directives", directive_seeds());
  write_corpus(root / "http_input", http_seeds());
  write_corpus(root / "options_message", options_seeds());
  return 0;
}

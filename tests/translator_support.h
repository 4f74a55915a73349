// Shared by the translator tests: the committed fixture frames, a tiny
// CBOR writer for hand-made frames and the CIDs of hand-made blocks.
#pragma once

#include <openssl/sha.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace translator_test {

inline const std::string kFixtureDir = BRINEWICK_SOURCE_DIR "/tools/translator/fixtures";

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// One frame of the fixture set, as manifest.tsv lists it.
struct Fixture {
  std::string file;
  std::optional<std::int64_t> seq;
  std::string type;                     // "#commit", ..., "op-1" for an error frame
  std::map<std::string, std::size_t> counts;
  std::string frame;                    // the binary frame
  std::vector<std::string> events;      // expected event JSON, one per line

  std::size_t count(const std::string& k) const {
    auto it = counts.find(k);
    return it == counts.end() ? 0 : it->second;
  }
};

inline std::vector<Fixture> load_fixtures() {
  std::vector<Fixture> out;
  std::istringstream manifest(slurp(kFixtureDir + "/manifest.tsv"));
  for (std::string line; std::getline(manifest, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream cols(line);
    std::string seq, counts;
    Fixture f;
    std::getline(cols, f.file, '\t');
    std::getline(cols, seq, '\t');
    std::getline(cols, f.type, '\t');
    std::getline(cols, counts, '\t');
    if (seq != "-") f.seq = std::stoll(seq);
    if (counts != "-") {
      std::istringstream cs(counts);
      for (std::string kv; std::getline(cs, kv, ',');) {
        const auto eq = kv.find('=');
        f.counts[kv.substr(0, eq)] = std::stoul(kv.substr(eq + 1));
      }
    }
    f.frame = slurp(kFixtureDir + "/frames/" + f.file + ".bin");
    std::istringstream events(slurp(kFixtureDir + "/frames/" + f.file + ".jsonl"));
    for (std::string ev; std::getline(events, ev);)
      if (!ev.empty()) f.events.push_back(ev);
    out.push_back(std::move(f));
  }
  return out;
}

// Writes CBOR item by item: Cbor().map(1).text("a").uint(1).bytes
struct Cbor {
  std::string bytes;

  Cbor& head(int major, std::uint64_t v) {
    const auto m = static_cast<char>(major << 5);
    if (v < 24) {
      bytes += static_cast<char>(m | static_cast<char>(v));
    } else if (v <= 0xff) {
      bytes += static_cast<char>(m | 24);
      bytes += static_cast<char>(v);
    } else if (v <= 0xffff) {
      bytes += static_cast<char>(m | 25);
      for (int s = 8; s >= 0; s -= 8) bytes += static_cast<char>(v >> s);
    } else if (v <= 0xffffffffu) {
      bytes += static_cast<char>(m | 26);
      for (int s = 24; s >= 0; s -= 8) bytes += static_cast<char>(v >> s);
    } else {
      bytes += static_cast<char>(m | 27);
      for (int s = 56; s >= 0; s -= 8) bytes += static_cast<char>(v >> s);
    }
    return *this;
  }
  Cbor& uint(std::uint64_t v) { return head(0, v); }
  Cbor& negint(std::uint64_t n) { return head(1, n); }  // the value -1 - n
  Cbor& bytes_item(const std::string& b) {
    head(2, b.size());
    bytes += b;
    return *this;
  }
  Cbor& text(const std::string& t) {
    head(3, t.size());
    bytes += t;
    return *this;
  }
  Cbor& array(std::uint64_t n) { return head(4, n); }
  Cbor& map(std::uint64_t n) { return head(5, n); }
  Cbor& link(const std::string& binary_cid) {
    head(6, 42);
    return bytes_item(std::string(1, '\0') + binary_cid);
  }
  Cbor& null() {
    bytes += '\xf6';
    return *this;
  }
  Cbor& raw(const std::string& b) {
    bytes += b;
    return *this;
  }
};

inline std::string sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return {reinterpret_cast<const char*>(digest), sizeof digest};
}

// A binary CIDv1 for DAG-CBOR with the given multihash (function code below
// 0x80, digest shorter than 128 bytes).
inline std::string cid_v1(std::uint8_t hash_code, const std::string& digest) {
  return std::string{'\x01', '\x71', static_cast<char>(hash_code), static_cast<char>(digest.size())} + digest;
}

// The CID a repository gives a DAG-CBOR block.
inline std::string cid_of_block(const std::string& block) { return cid_v1(0x12, sha256(block)); }

}  // namespace translator_test

// The translator's hot path on relay frames made by the official AT Protocol
// libraries (tools/translator/fixtures): DAG-CBOR header and body, CAR slice,
// record to JSON, event text, and the frame prefix. Items are events.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/link_frame.h"
#include "firehose.h"

namespace {

using namespace brinewick::translator;

const std::string kFixtures = BRINEWICK_SOURCE_DIR "/tools/translator/fixtures";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The frames of the fixture set, by name prefix.
std::vector<std::string> frames(const std::string& prefix = "") {
  std::vector<std::string> out;
  std::istringstream manifest(slurp(kFixtures + "/manifest.tsv"));
  for (std::string line; std::getline(manifest, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::string file = line.substr(0, line.find('\t'));
    if (file.find(prefix) == std::string::npos) continue;
    out.push_back(slurp(kFixtures + "/frames/" + file + ".bin"));
  }
  return out;
}

void run(benchmark::State& state, const std::vector<std::string>& input) {
  if (input.empty()) {
    state.SkipWithError("no fixture frames");
    return;
  }
  DecodedRelayMessage f;
  std::string out;
  std::int64_t events = 0;
  std::int64_t bytes = 0;
  std::int64_t t = 1700000000000000;
  for (auto _ : state) {
    for (const auto& fr : input) {
      decode_relay_message({reinterpret_cast<const std::uint8_t*>(fr.data()), fr.size()}, ++t, f);
      for (const auto& ev : f.events) {
        out.clear();
        brinewick::link::append_link_frame(out, ev);
        benchmark::DoNotOptimize(out.data());
      }
      events += static_cast<std::int64_t>(f.events.size());
      bytes += static_cast<std::int64_t>(fr.size());
    }
  }
  state.SetItemsProcessed(events);
  state.SetBytesProcessed(bytes);
}

// Every fixture frame once per iteration (commits, identity, account, sync,
// info, an unknown type and an error frame).
void BM_TranslateFixtureMix(benchmark::State& state) {
  static const auto input = frames();
  run(state, input);
}
BENCHMARK(BM_TranslateFixtureMix);

// Only the single-operation post commit, the most common event on the network.
void BM_TranslatePostCommit(benchmark::State& state) {
  static const auto input = frames("commit-post");
  run(state, input);
}
BENCHMARK(BM_TranslatePostCommit);

}  // namespace

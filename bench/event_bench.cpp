// Decoding the translator form and encoding the subscriber form over a
// realistic mix of generated events, and generating them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "synthetic/synthetic.h"
#include "server/event/event.h"

namespace {

using brinewick::Event;

// One iteration of the decode and encode benchmarks walks all 20000 events, so their reported time
// is per pass, not per event.
constexpr int kEvents = 20000;

// Generated on the first call and kept for the rest of the run. Benchmarks call it before their
// timed loop, otherwise the generation would count as decoding time.
const std::vector<std::string>& bodies() {
  static const std::vector<std::string> all = [] {
    brinewick::synth::Generator gen(2024);
    std::vector<std::string> v;
    v.reserve(kEvents);
    for (int i = 0; i < kEvents; ++i) v.push_back(gen.next(1700000000000000 + i));
    return v;
  }();
  return all;
}

const std::vector<Event>& events() {
  static const std::vector<Event> all = [] {
    std::vector<Event> v;
    v.reserve(kEvents);
    for (const auto& b : bodies()) {
      auto r = brinewick::decode_event(b);
      // Skipping a body that fails to decode would quietly shrink the encoding input, so the run
      // stops instead.
      if (!r) std::abort();
      v.push_back(std::move(*r));
    }
    return v;
  }();
  return all;
}

void BM_Decode(benchmark::State& state) {
  const auto& in = bodies();
  std::int64_t bytes = 0;
  // Bytes of one pass, summed outside the timed loop and multiplied by the iteration count
  // afterwards.
  for (const auto& b : in) bytes += static_cast<std::int64_t>(b.size());
  for (auto _ : state) {
    for (const auto& b : in) {
      auto r = brinewick::decode_event(b);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// Appending into one reused buffer.
void BM_EncodeInto(benchmark::State& state) {
  const auto& in = events();
  std::string out;
  std::int64_t bytes = 0;
  // Throughput counts encoded output, not the generated bodies, so one untimed encoding of each
  // event finds its size.
  for (const auto& e : in) bytes += static_cast<std::int64_t>(brinewick::encode_event(e).size());
  for (auto _ : state) {
    for (const auto& e : in) {
      // The encoder appends, so without this the buffer would grow with each event. Clearing
      // normally keeps the capacity, so later events rarely allocate.
      out.clear();
      brinewick::encode_event(e, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_EncodeInto)->Unit(benchmark::kMillisecond);

// A fresh string per event, as each subscriber connection does.
void BM_Encode(benchmark::State& state) {
  const auto& in = events();
  std::int64_t bytes = 0;
  for (const auto& e : in) bytes += static_cast<std::int64_t>(brinewick::encode_event(e).size());
  for (auto _ : state) {
    for (const auto& e : in) {
      // Construction and destruction both fall inside the timed loop; the gap to BM_EncodeInto is
      // largely the price of allocating.
      std::string out = brinewick::encode_event(e);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

// The synthetic source that feeds the other benchmarks and the load tools.
void BM_Generate(benchmark::State& state) {
  brinewick::synth::Generator gen(2024);
  std::string out;
  std::int64_t t = 1700000000000000;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    gen.next_into(out, t++);
    // Each iteration makes one new event of its own size, so bytes add up here and are not
    // multiplied by the iterations later.
    bytes += static_cast<std::int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Generate);

}  // namespace

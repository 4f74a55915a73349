// A deterministic source of realistic events in the translator's input form.
// The same seed always yields the same sequence.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace brinewick::synth {

class Generator {
 public:
  explicit Generator(std::uint64_t seed = 1);
  ~Generator();
  Generator(Generator&&) noexcept;
  Generator& operator=(Generator&&) noexcept;

  // One event as a compact JSON object, with `time_us` set to the given value.
  std::string next(std::int64_t time_us);

  // Same, appended to out (no separator).
  void next_into(std::string& out, std::int64_t time_us);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace brinewick::synth

// A deterministic source of realistic events in the translator's input form.
// The same seed always yields the same sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace brinewick::synth {

class Generator {
 public:
  // The events' authors (their top-level `did`) come from a fixed pool of
  // this many accounts, made from the seed before the first event.
  static constexpr std::uint32_t kDefaultAuthors = 4000;

  explicit Generator(std::uint64_t seed = 1, std::uint32_t authors = kDefaultAuthors);
  ~Generator();
  Generator(Generator&&) noexcept;
  Generator& operator=(Generator&&) noexcept;

  // One event as a compact JSON object, with `time_us` set to the given value.
  std::string next(std::int64_t time_us);

  // Same, appended to out (no separator).
  void next_into(std::string& out, std::int64_t time_us);

  // The pool of authors: every event's top-level `did` is one of these.
  std::size_t authors() const;
  const std::string& author_did(std::size_t i) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace brinewick::synth

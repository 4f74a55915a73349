// The log filter directive parser on arbitrary directive lists, strict (the
// BRINEWICK_LOG variable) and lenient (the configured level).
//
// Properties: the strict parse succeeds exactly when the lenient one skips
// nothing, and then both filters decide alike; every skipped directive has a
// reason; and the filter's decisions follow the documented rule (the longest
// matching target wins, a later directive for the same target replaces an
// earlier one, directives with a span part never enable an event outside a
// span) for the program's own targets and a library's.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/logging/log_filter.h"

namespace {

using namespace brinewick::log;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "log directive property broken: %s: [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

constexpr std::string_view kTargets[] = {kServer, kIpcClient, kWsServer, "hyper::proto", "", "brinewick"};
constexpr Level kLevels[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error};

// The documented decision, worked out directly from the directives.
bool model_enabled(const std::vector<Directive>& directives, Level level, std::string_view target) {
  std::optional<LevelFilter> chosen;
  std::size_t chosen_len = 0;
  for (const Directive& d : directives) {
    if (d.needs_span()) continue;
    if (target.substr(0, d.target.size()) != d.target) continue;
    if (!chosen || d.target.size() >= chosen_len) {
      chosen = d.level;
      chosen_len = d.target.size();
    }
  }
  return chosen && passes(level, *chosen);
}

void check_decisions(const Filter& filter, std::string_view list) {
  for (std::string_view target : kTargets) {
    for (Level level : kLevels) {
      if (filter.enabled(level, target) != model_enabled(filter.directives(), level, target))
        fail("decision differs from the rule", list);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view list(reinterpret_cast<const char*>(data), size);

  std::vector<brinewick::Status> skipped;
  const Filter lenient = parse_filter_lenient(list, skipped);
  for (const brinewick::Status& d : skipped) {
    if (d.detail("directive").empty() || d.message().empty()) fail("skipped directive without text or reason", list);
    (void)ignoring_line(d);
  }
  check_decisions(lenient, list);

  auto strict = parse_filter_strict(list);
  if (strict.ok() != skipped.empty()) fail("strict and lenient disagree on validity", list);
  if (strict) {
    check_decisions(*strict, list);
    for (std::string_view target : kTargets) {
      for (Level level : kLevels) {
        if (strict->enabled(level, target) != lenient.enabled(level, target))
          fail("strict and lenient filters decide differently", list);
      }
    }
  }
  return 0;
}

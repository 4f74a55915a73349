// The log sink behind install(): a filter, a line format and an output.
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "server/logging/log_filter.h"
#include "server/logging/format.h"
#include "server/logging/log.h"

namespace brinewick::log {

// The environment variable holding filter directives.
inline constexpr const char* kFilterEnv = "BRINEWICK_LOG";

struct Settings {
  Filter filter;
  Format format = Format::Text;
  bool colour = true;
  // Lines for standard error: one per skipped directive of `level`, and a
  // hint when `level` lets no line of the server through.
  std::vector<std::string> diagnostics;
};

// Chooses the filter and the format from the configured `level` and `format`
// and the values of the filter variable and NO_COLOR (null when unset).
Settings choose_settings(std::string_view level, std::string_view format, const char* filter_env,
                         const char* no_color_env);

class Sink {
 public:
  using Clock = bool (*)(std::timespec&);

  // Lines go to `out_fd`; a failed write is reported on `err_fd`.
  explicit Sink(Settings settings, int out_fd = 1, int err_fd = 2, Clock clock = &wall_clock);

  bool enabled(Level level, std::string_view target) const { return settings_.filter.enabled(level, target); }

  // Formats the event into this thread's buffer and writes it with one write.
  void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) const;
  void emit(Level level, std::string_view target, std::string_view message,
            std::initializer_list<Field> fields) const {
    emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
  }

 private:
  Settings settings_;
  int out_fd_;
  int err_fd_;
  Clock clock_;
};

}  // namespace brinewick::log

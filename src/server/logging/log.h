// Process-wide structured logging: levels, targets, named fields, one line per
// event on standard output, chosen by a filter fixed at installation.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace brinewick::log {

// Ordered from most verbose to most severe.
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

inline constexpr std::string_view kServer = "brinewick_server";
inline constexpr std::string_view kIpcClient = "brinewick_server::ipc_client";
inline constexpr std::string_view kWsServer = "brinewick_server::ws_server";
inline constexpr std::string_view kHistory = "brinewick_server::history";
inline constexpr std::string_view kStreamSource = "brinewick_server::stream_source";

// One named field. Views only: a field lives for the duration of one emit call.
struct Field {
  enum class Kind : std::uint8_t { Text, Display, Bool, Int, Uint };
  std::string_view name;
  Kind kind;
  std::string_view str;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
  };
};

// Text fields are quoted and escaped in the text format.
inline Field text(std::string_view name, std::string_view v) {
  Field f{name, Field::Kind::Text, v, {}};
  return f;
}
// Display fields are written as plain text in the text format.
inline Field display(std::string_view name, std::string_view v) {
  Field f{name, Field::Kind::Display, v, {}};
  return f;
}
inline Field boolean(std::string_view name, bool v) {
  Field f{name, Field::Kind::Bool, {}, {}};
  f.b = v;
  return f;
}
inline Field integer(std::string_view name, std::int64_t v) {
  Field f{name, Field::Kind::Int, {}, {}};
  f.i = v;
  return f;
}
inline Field uinteger(std::string_view name, std::uint64_t v) {
  Field f{name, Field::Kind::Uint, {}, {}};
  f.u = v;
  return f;
}

// True when the installed filter lets an event of this level and target
// through. Before installation nothing is enabled.
bool enabled(Level level, std::string_view target);

// Formats and writes one event with a single write. Callers check enabled()
// first (the BW_LOG macro does).
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);
inline void emit(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

// Bumped by install(); call sites re-check their cached decision when it moves.
std::uint32_t generation();

// Caches one call site's filter decision so that a disabled event costs a
// load and a compare.
class Callsite {
 public:
  constexpr Callsite(Level level, std::string_view target) : level_(level), target_(target) {}
  bool enabled() {
    std::uint32_t g = generation();
    std::uint32_t c = cache_.load(std::memory_order_relaxed);
    if ((c >> 1) == g) return c & 1u;
    bool on = log::enabled(level_, target_);
    cache_.store((g << 1) | (on ? 1u : 0u), std::memory_order_relaxed);
    return on;
  }

 private:
  Level level_;
  std::string_view target_;
  std::atomic<std::uint32_t> cache_{0xffffffffu};
};

// Installs the process-wide sink from the configured `level` and `format`,
// the BRINEWICK_LOG variable and NO_COLOR. Throws std::runtime_error whose
// text begins "Unable to install global subscriber" when called twice.
void install(std::string_view level, std::string_view format);

}  // namespace brinewick::log

// BW_LOG(level, target, "message", fields...): the fields are evaluated only
// when the event is enabled.
#define BW_LOG(LEVEL, TARGET, MESSAGE, ...)                                         \
  do {                                                                              \
    static ::brinewick::log::Callsite bw_log_callsite_{(LEVEL), (TARGET)};          \
    if (bw_log_callsite_.enabled()) {                                               \
      ::brinewick::log::emit((LEVEL), (TARGET), (MESSAGE), {__VA_ARGS__});          \
    }                                                                               \
  } while (0)

#define BW_TRACE(TARGET, MESSAGE, ...) BW_LOG(::brinewick::log::Level::Trace, TARGET, MESSAGE, ##__VA_ARGS__)
#define BW_DEBUG(TARGET, MESSAGE, ...) BW_LOG(::brinewick::log::Level::Debug, TARGET, MESSAGE, ##__VA_ARGS__)
#define BW_INFO(TARGET, MESSAGE, ...) BW_LOG(::brinewick::log::Level::Info, TARGET, MESSAGE, ##__VA_ARGS__)
#define BW_WARN(TARGET, MESSAGE, ...) BW_LOG(::brinewick::log::Level::Warn, TARGET, MESSAGE, ##__VA_ARGS__)
#define BW_ERROR(TARGET, MESSAGE, ...) BW_LOG(::brinewick::log::Level::Error, TARGET, MESSAGE, ##__VA_ARGS__)

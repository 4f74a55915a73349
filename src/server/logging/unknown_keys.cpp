/*
 * Logs unknown configuration keys as warnings, checking once for the whole batch whether the
 * target is enabled.
 */
#include "server/logging/unknown_keys.h"

#include <vector>

#include "server/logging/log.h"

namespace brinewick::log {

void warn_unknown_keys(std::string_view target, std::span<const util::UnknownKey> unknown) {
  if (unknown.empty() || !enabled(Level::Warn, target)) return;
  for (const auto& u : unknown) {
    // A vector, because the third field joins only when a suggestion exists.
    std::vector<Field> fields{text("key", u.key), display("at", u.position)};
    if (!u.suggestion.empty()) fields.push_back(text("did_you_mean", u.suggestion));
    emit(Level::Warn, target, "unknown configuration key ignored", fields);
  }
}

}  // namespace brinewick::log

// The configuration loader (TOML text to the configuration record) on
// arbitrary text. It must return a record or an error, never throw or crash.
// An error is "load config from <origin>" with exactly one cause; a record
// holds the two required keys, and loading the same text again gives the
// same record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/config/config.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "config loader property broken: %s: [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

bool same(const brinewick::config::Config& a, const brinewick::config::Config& b) {
  return a.server.ipc_socket_path == b.server.ipc_socket_path && a.server.ws_bind == b.server.ws_bind &&
         a.server.metrics.bind == b.server.metrics.bind && a.server.max_subscribers == b.server.max_subscribers &&
         a.server.per_subscriber_buffer == b.server.per_subscriber_buffer &&
         a.logging.level == b.logging.level && a.logging.format == b.logging.format;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string origin = "fuzz.toml";
  auto loaded = brinewick::config::parse_config(text, origin);
  if (!loaded) {
    const auto& e = loaded.error();
    if (e.message() != "load config from fuzz.toml") fail("error message", e.message());
    if (e.causes().size() != 1 || e.causes().front().empty()) fail("error causes", e.message());
    (void)brinewick::format_error_report(e);
    return 0;
  }
  auto again = brinewick::config::parse_config(text, origin);
  if (!again || !same(*loaded, *again)) fail("loading twice differs", text);
  return 0;
}

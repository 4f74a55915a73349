/*
 * Turns cursor text into microseconds, carries that number between runs in a small file, and puts
 * it into a request target. Command-line amounts and file content both pass through whole_number,
 * so the two accept the same digits; only the file's text is trimmed first. Parse and file
 * failures come back in the Result, and the functions share no state between calls.
 */
#include "cursor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/util/os_error.h"
#include "core/util/replace_file.h"

namespace brinewick::tail {

namespace {

constexpr std::string_view kForms =
    "expected a time_us (microseconds since 1970, e.g. 1700000000000000) or a time before now "
    "such as -30s, -5m, -2h or -1d";

// A run of ASCII digits as a non-negative number; nullopt for anything else,
// including a sign, spaces or a value past the int64 range.
std::optional<std::int64_t> whole_number(std::string_view s) {
  // from_chars alone would take a leading minus and stop quietly at the first non-digit, so the
  // characters are checked first.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

Result<std::int64_t> parse_cursor(std::string_view text, std::int64_t now_us) {
  if (!text.starts_with('-')) {
    if (const auto v = whole_number(text)) return *v;
    return Status::invalid_input(std::string(kForms));
  }
  std::string_view rest = text.substr(1);
  // At least one digit and a unit are needed; this also keeps back() off an empty view when the
  // text is just "-".
  if (rest.size() < 2) return Status::invalid_input(std::string(kForms));
  std::int64_t unit_us = 0;
  switch (rest.back()) {
    case 's': unit_us = 1'000'000; break;
    case 'm': unit_us = 60'000'000; break;
    case 'h': unit_us = 3'600'000'000; break;
    case 'd': unit_us = 86'400'000'000; break;
    default:
      return Status::invalid_input(std::string(kForms));
  }
  rest.remove_suffix(1);
  const auto amount = whole_number(rest);
  if (!amount) return Status::invalid_input(std::string(kForms));
  // Also keeps amount * unit_us inside the int64 range.
  if (now_us < 0 || *amount > now_us / unit_us) {
    return Status::invalid_input("that is before 1970");
  }
  // With now_us 1700000000000000, "-5m" takes off 5 * 60000000 and gives 1699999700000000; "-0s"
  // gives now_us itself.
  return now_us - *amount * unit_us;
}

Result<std::optional<std::int64_t>> read_cursor_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Copied at once, since building the message could change errno.
    const int err = errno;
    if (err == ENOENT) return std::optional<std::int64_t>{};
    return Status::unavailable("cannot open " + path + ": " + util::os_error_text(err));
  }
  // A cursor is a few bytes; more than this is not a cursor file.
  std::string content(256, '\0');
  std::size_t got = 0;
  int err = 0;
  // read may return less than asked for, so this goes on until end of file, an error or a full
  // buffer.
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (err != 0) return Status::unavailable("cannot read " + path + ": " + util::os_error_text(err));
  content.resize(got);
  const std::string text = trimmed(content);
  if (text.empty()) return std::optional<std::int64_t>{};
  // A full buffer may have cut the file short: a digit, 255 spaces and then other text would
  // otherwise pass as a number.
  if (const auto v = whole_number(text); v && got < 256) return std::optional<std::int64_t>{*v};
  return Status::invalid_input(path + " does not hold a time_us (a whole number of microseconds)");
}

Result<std::monostate> write_cursor_file(const std::string& path, std::int64_t time_us) {
  if (Status s = util::replace_file(path, std::to_string(time_us) + "\n"); !s.ok()) {
    return Status::unavailable("cannot write " + path + ": " + s.message());
  }
  return std::monostate{};
}

std::string with_cursor(std::string_view target, std::int64_t time_us) {
  const std::size_t mark = target.find('?');
  std::string out(target.substr(0, mark));
  char sep = '?';
  if (mark != std::string_view::npos) {
    std::string_view query = target.substr(mark + 1);
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      // Moves on before the continue below, so a skipped pair cannot stall the loop.
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
      // The whole key is compared: "cursors=1" stays, a bare "cursor" goes.
      if (pair.empty() || pair.substr(0, pair.find('=')) == "cursor") continue;
      out += sep;
      out += pair;
      sep = '&';
    }
  }
  // sep is still '?' if no pair was kept: "/subscribe?cursor=1" becomes "/subscribe?cursor=5" for
  // time_us 5.
  out += sep;
  out += "cursor=";
  out += std::to_string(time_us);
  return out;
}

}  // namespace brinewick::tail

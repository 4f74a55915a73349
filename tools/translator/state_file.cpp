/*
 * Reads and writes the one number that lets a restart resume. A missing file means a first start
 * and gives no value; any other trouble throws, so damaged state is not mistaken for a fresh one.
 */
#include "state_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "core/util/os_error.h"
#include "core/util/replace_file.h"

namespace brinewick::translator {

namespace {

std::runtime_error sys_error(const std::string& what, int err) {
  return std::runtime_error(fmt::format("{}: {}", what, util::os_error_text(err)));
}

}  // namespace

std::optional<std::int64_t> load_cursor(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw sys_error(fmt::format("open state file {}", path), errno);
  }
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // close() may change errno, so the value read() left is kept first.
  const int err = errno;
  ::close(fd);
  if (n < 0) throw sys_error(fmt::format("read state file {}", path), err);
  std::string_view text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t seq = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), seq);
  // from_chars stops at the first character that is no digit, so "12x" parses as 12; comparing
  // r.ptr with the end refuses it. A number beyond 64 bits sets r.ec.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || seq < 0)
    throw std::runtime_error(fmt::format("state file {} does not hold a sequence number", path));
  return seq;
}

void save_cursor(const std::string& path, std::int64_t seq) {
  if (auto e = util::replace_file(path, fmt::format("{}\n", seq))) throw sys_error(e->what, e->err);
}

}  // namespace brinewick::translator

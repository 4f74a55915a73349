/*
 * Keeps one sequence number on disk between runs and reports trouble by throwing.
 * prepare_state_directory is meant to run first, so that a bad path shows up early. After that
 * load_cursor reads the number once and save_cursor replaces it as delivery moves on.
 */
#include "state_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/util/os_error.h"
#include "core/util/replace_file.h"

namespace brinewick::translator {

namespace {

std::runtime_error sys_error(const std::string& what, int err) {
  return std::runtime_error(fmt::format("{}: {}", what, util::os_error_text(err)));
}

}  // namespace

void prepare_state_directory(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw sys_error(fmt::format("create state directory {}", dir.string()), ec.value());
  // An unnamed file leaves nothing behind; file systems without them get
  // the permission check alone.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  int err = errno;
  // These three codes mean that the file system or kernel has no unnamed files, so access()
  // decides instead. A real refusal such as EACCES skips this and is thrown below.
  if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) err = ::access(dir.c_str(), W_OK) == 0 ? 0 : errno;
  if (err != 0) throw sys_error(fmt::format("state directory {} is not writable", dir.string()), err);
}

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
  // close() may overwrite errno, so the read's error is kept first.
  const int err = errno;
  ::close(fd);
  if (n < 0) throw sys_error(fmt::format("read state file {}", path), err);
  std::string_view text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t seq = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), seq);
  // The number must fill the whole trimmed text: "123\n" gives 123, while an empty file, "12x",
  // "-5" or a value beyond 64 bits is refused.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || seq < 0)
    throw std::runtime_error(fmt::format("state file {} does not hold a sequence number", path));
  return seq;
}

void save_cursor(const std::string& path, std::int64_t seq) {
  if (Status s = util::replace_file(path, fmt::format("{}\n", seq)); !s.ok()) throw std::runtime_error(s.message());
}

}  // namespace brinewick::translator

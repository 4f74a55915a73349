#include "state_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "core/util/os_error.h"

namespace brinewick::translator {

namespace {

std::runtime_error sys_error(const std::string& what, int err) {
  return std::runtime_error(fmt::format("{}: {}", what, util::os_error_text(err)));
}

std::string dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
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
  const int err = errno;
  ::close(fd);
  if (n < 0) throw sys_error(fmt::format("read state file {}", path), err);
  std::string_view text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t seq = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), seq);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || seq < 0)
    throw std::runtime_error(fmt::format("state file {} does not hold a sequence number", path));
  return seq;
}

void save_cursor(const std::string& path, std::int64_t seq) {
  const std::string tmp = path + ".tmp";
  const std::string text = fmt::format("{}\n", seq);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw sys_error(fmt::format("create {}", tmp), errno);
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int werr = errno;
  if (n != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0) {
    const int err = n < 0 ? werr : (errno != 0 ? errno : EIO);
    ::close(fd);
    ::unlink(tmp.c_str());
    throw sys_error(fmt::format("write {}", tmp), err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw sys_error(fmt::format("rename {} to {}", tmp, path), err);
  }
  const int dir = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

}  // namespace brinewick::translator

/*
 * Carries the first error of writing, syncing and closing the temporary file in err, and renames
 * it over the target only when all three succeeded.
 */
#include "core/util/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/util/os_error.h"

namespace brinewick::util {

namespace {

Status failed(std::string step, int err) { return Status::unavailable(std::move(step) + ": " + os_error_text(err)); }

// A bare "b" gives ".", and "/b" gives "/", where the substr would be empty.
std::string dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status replace_file(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return failed("create " + tmp, errno);
  int err = 0;
  std::size_t put = 0;
  while (put < text.size() && err == 0) {
    const ssize_t n = ::write(fd, text.data() + put, text.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so EIO ends the loop with a reason.
      err = n < 0 ? errno : EIO;
    } else {
      put += static_cast<std::size_t>(n);
    }
  }
  // On disk before it takes the file's name, so that a crash right after
  // cannot leave an empty file under that name.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return failed("write " + tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may change errno.
    err = errno;
    ::unlink(tmp.c_str());
    return failed("rename " + tmp + " to " + path, err);
  }
  // The new content is already in place, so a directory that cannot be opened or synced does not
  // fail the call.
  const int dir = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return Status();
}

}  // namespace brinewick::util

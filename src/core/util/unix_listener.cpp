/*
 * Owns a listening Unix-domain socket together with the file that names it. The constructor clears
 * a stale socket file, binds under a tight umask and notes the new file's device and inode. Those
 * two numbers later decide whether the file at the path is still this object's to remove. The
 * descriptor and the file have separate lifetimes: release gives up the first, while remove_file
 * or the destructor deals with the second.
 */
#include "core/util/unix_listener.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/util/os_error.h"

namespace brinewick::util {

namespace {

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte stays free for the terminating zero, which the zeroed struct supplies: a 108-byte
  // sun_path takes at most 107 bytes.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    throw std::runtime_error(fmt::format("socket path must be 1 to {} bytes long: {}", sizeof addr.sun_path - 1, path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// True when some process accepts connections on the socket file at path.
bool someone_listens(const sockaddr_un& addr, const std::string& path) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) throw OsError("socket", errno);
  const int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(probe);
  if (rc == 0) return true;
  // Refused: a socket file with nobody behind it. Anything else (permission,
  // a queue that is full) means we cannot tell, so we leave it alone.
  if (err == ECONNREFUSED || err == ENOENT) return false;
  throw OsError(fmt::format("cannot tell whether {} is in use", path), err);
}

}  // namespace

UnixListener::UnixListener(const std::string& path, bool group_access, const std::function<void()>& on_stale_removed)
    : path_(path) {
  const sockaddr_un addr = address_of(path);

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // lstat does not follow links, so a symbolic link to a socket is refused here as well.
    if (!S_ISSOCK(st.st_mode))
      throw std::runtime_error(fmt::format("{} exists and is not a socket; not replacing it", path));
    if (someone_listens(addr, path))
      throw std::runtime_error(fmt::format("{} is in use: another process is listening on it", path));
    // ENOENT is fine: the file went away by itself after the check.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OsError(fmt::format("remove stale socket {}", path), errno);
    if (on_stale_removed) on_stale_removed();
  } else if (errno != ENOENT) {
    throw OsError(fmt::format("cannot inspect {}", path), errno);
  }

  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw OsError("socket", errno);
  // The file gets its mode at bind time from the umask; set it so that the
  // socket is never, even briefly, open to other users.
  const mode_t mode = group_access ? 0660 : 0600;
  // For mode 0600 the mask is 0177, so bind creates the file as 0600. The mask belongs to the
  // whole process, so the old one is put back right after bind.
  const mode_t old_mask = ::umask(0777 & ~mode);
  const int rc = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::umask(old_mask);
  if (rc != 0) {
    ::close(fd_);
    throw OsError(fmt::format("bind {}", path), err);
  }
  // If this lstat fails, own_file_ stays false and the file is never removed by remove_file.
  if (::lstat(path.c_str(), &st) == 0) {
    own_file_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  if (::listen(fd_, 4) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor and the file are
    // cleaned up here.
    const int lerr = errno;
    ::close(fd_);
    ::unlink(path.c_str());
    throw OsError(fmt::format("listen on {}", path), lerr);
  }
}

UnixListener::~UnixListener() {
  if (fd_ >= 0) ::close(fd_);
  remove_file();
}

// The caller must now close the descriptor. fd_ becomes -1, so the destructor skips it.
int UnixListener::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UnixListener::remove_file() {
  if (!own_file_) return;
  own_file_ = false;
  struct stat st {};
  // A socket that was bound anew at this path has another inode or device and fails the
  // comparison.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlink(path_.c_str());
}

int UnixListener::accept_client(bool (*should_stop)()) {
  while (!should_stop()) {
    pollfd p{fd_, POLLIN, 0};
    // The 250 ms timeout brings the loop back to should_stop even when no client comes.
    const int n = ::poll(&p, 1, 250);
    if (n < 0 && errno != EINTR) throw OsError("poll", errno);
    if (n <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) return client;
    // The client may have gone between poll and accept4; that ends one attempt, not the listener.
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
    throw OsError("accept", errno);
  }
  return -1;
}

}  // namespace brinewick::util

// The listening Unix-domain socket that a peer process connects to.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace brinewick::util {

class UnixListener {
 public:
  // Creates the socket file at path with mode 0600 (0660 with group_access)
  // and listens on it. An existing socket file that nobody answers on is a
  // leftover: it is removed (then on_stale_removed is called) and replaced. A
  // live socket or any other kind of file is left alone and reported as
  // std::runtime_error; failed system calls as OsError.
  UnixListener(const std::string& path, bool group_access, const std::function<void()>& on_stale_removed = {});
  // Closes the descriptor if it is still held here and removes the file.
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  int fd() const { return fd_; }
  // Hands the descriptor over (to an asio acceptor, say); the file is still
  // removed here.
  int release();
  // Removes the socket file if it is still the one made here; a file another
  // process has put there since is left alone.
  void remove_file();

  // Waits for the next client. Returns its descriptor, or -1 once
  // should_stop() says so (checked at least every quarter second).
  // Throws OsError when accepting fails for good.
  int accept_client(bool (*should_stop)());

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool own_file_ = false;  // dev_ and ino_ name the file made here, not yet removed
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace brinewick::util

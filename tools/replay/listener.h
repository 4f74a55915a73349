// The listening Unix-domain socket that the server connects to.
#pragma once

#include <sys/types.h>

#include <string>

namespace brinewick::replay {

class Listener {
 public:
  // Creates the socket file at path with mode 0600 (0660 with group_access)
  // and listens on it. An existing socket file that nobody answers on is a
  // leftover and is replaced; a live socket or any other kind of file is left
  // alone and reported as an error (std::runtime_error).
  Listener(const std::string& path, bool group_access);
  // Closes the socket and removes the file, if it is still the one we made.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next client. Returns its descriptor, or -1 once
  // should_stop() says so (checked at least every quarter second).
  // Throws std::runtime_error when accepting fails for good.
  int accept_client(bool (*should_stop)());

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace brinewick::replay

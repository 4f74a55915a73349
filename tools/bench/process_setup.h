// What the bench's programs set up before they open their connections.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace brinewick::bench {

// SIGPIPE ignored (a peer that goes away fails the write instead), SIGINT and
// SIGTERM sent to `on_stop`, and the soft limit on open files raised to the
// hard one: many connections need many descriptors, here and in a server
// started from here (it inherits the limit).
inline void prepare_process(void (*on_stop)(int)) {
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
}

}  // namespace brinewick::bench

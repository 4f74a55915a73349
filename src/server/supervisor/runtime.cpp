#include "supervisor/runtime.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <exception>

namespace brinewick::supervisor {

Runtime::Runtime(unsigned threads) : io_(static_cast<int>(threads)), work_(boost::asio::make_work_guard(io_)) {}

Result<std::unique_ptr<Runtime>, std::string> Runtime::build(unsigned threads) {
  std::unique_ptr<Runtime> rt;
  try {
    rt.reset(new Runtime(threads));
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
  // The workers inherit this thread's signal mask at creation.
  sigset_t stop_set, previous;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_set, &previous);
  std::string failure;
  try {
    for (unsigned i = 0; i < threads; ++i) rt->workers_.emplace_back([io = &rt->io_] { io->run(); });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!failure.empty()) return unexpected(std::move(failure));  // the destructor joins those that started
  return rt;
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
}

unsigned available_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace brinewick::supervisor

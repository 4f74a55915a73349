#include "server/supervisor/runtime.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <exception>

namespace brinewick::supervisor {

Result<std::unique_ptr<Runtime>> Runtime::build(unsigned threads) {
  std::unique_ptr<Runtime> rt(new Runtime());
  threads = std::max(threads, 1u);
  // The threads inherit this thread's signal mask at creation.
  sigset_t stop_set, previous;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_set, &previous);
  std::string failure;
  try {
    for (unsigned i = 0; i < threads; ++i) {
      auto loop = std::make_unique<Loop>();
      // One thread runs each context: Asio can leave out its locking.
      loop->context = std::make_unique<boost::asio::io_context>(1);
      loop->work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          boost::asio::make_work_guard(*loop->context));
      auto* ctx = loop->context.get();
      loop->thread = std::thread([ctx] { ctx->run(); });
      rt->loops_.push_back(std::move(loop));
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!failure.empty()) return Status::unavailable(std::move(failure));  // the destructor joins those that started
  return rt;
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  for (auto& l : loops_) {
    l->work.reset();
    l->context->stop();
  }
  for (auto& l : loops_) {
    if (l->thread.joinable()) l->thread.join();
  }
  // Contexts go after every thread has stopped: a task dropped on one loop
  // may hold something another loop's tasks also hold.
  for (auto& l : loops_) l->context.reset();
}

std::vector<boost::asio::any_io_executor> Runtime::executors() const {
  std::vector<boost::asio::any_io_executor> out;
  for (const auto& l : loops_) out.push_back(l->context->get_executor());
  return out;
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

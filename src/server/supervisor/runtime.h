// The runtime: one event loop per worker thread. Built first of all, threads
// included, so that a machine that cannot give the process its threads stops
// it before anything else has happened.
//
// Each loop is an io_context run by exactly one thread, so everything
// scheduled on a loop runs on that thread, one handler at a time: code that
// stays on one loop needs no locks and no strands.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/result.h"

namespace brinewick::supervisor {

class Runtime {
 public:
  // Creates `threads` loops (at least one) and starts a thread for each. The
  // threads block SIGINT and SIGTERM, so both always arrive on the calling
  // thread. The error is the system's reason when a loop or a thread cannot
  // be had.
  static Result<std::unique_ptr<Runtime>> build(unsigned threads);

  // Stops every loop and joins the threads: every task still running is
  // dropped where it stands.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first loop: the supervisor's tasks (translator link, listeners,
  // metrics) run here.
  boost::asio::io_context& main() { return *loops_.front()->context; }
  std::vector<boost::asio::any_io_executor> executors() const;
  unsigned threads() const { return static_cast<unsigned>(loops_.size()); }

 private:
  struct Loop {
    std::unique_ptr<boost::asio::io_context> context;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
  };
  Runtime() = default;
  void stop();

  std::vector<std::unique_ptr<Loop>> loops_;
};

// How many CPUs this process may run on (taskset and cgroup cpusets narrow
// it; std::thread::hardware_concurrency() does not see that).
unsigned available_cpus();

}  // namespace brinewick::supervisor

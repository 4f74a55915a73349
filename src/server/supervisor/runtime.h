// The runtime: one I/O context and the worker threads that run it. Built
// first of all, threads included, so that a machine that cannot give the
// process its threads stops it before anything else has happened.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/result.h"

namespace brinewick::supervisor {

class Runtime {
 public:
  // Creates the context and starts `threads` workers on it. The workers block
  // SIGINT and SIGTERM, so both always arrive on the calling thread. The
  // error is the system's reason when the context or a thread cannot be had.
  static Result<std::unique_ptr<Runtime>, std::string> build(unsigned threads);

  // Stops the context and joins the workers: every task still running is
  // dropped where it stands.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

 private:
  explicit Runtime(unsigned threads);
  void stop();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

// How many CPUs this process may run on (taskset and cgroup cpusets narrow
// it; std::thread::hardware_concurrency() does not see that).
unsigned available_cpus();

}  // namespace brinewick::supervisor

// The process: start-up in order, the three long-lived tasks, and the wait
// for the first of them to end or for SIGINT or SIGTERM.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/result.h"
#include "core/status.h"

namespace brinewick::supervisor {

// A task's own result: ok, or the failure that ended it.
using TaskResult = Status;

struct Task {
  std::string name;
  std::function<boost::asio::awaitable<TaskResult>()> body;
};

// Which happening ended the wait, and what was logged for it.
struct Stop {
  enum class Branch { TaskOk, TaskError, TaskPanicked, Sigint, Sigterm };
  Branch branch;
  std::string task;  // for the task branches
  std::string err;   // for TaskError and TaskPanicked
  std::vector<Status::Detail> details;  // TaskError: the error's named details
  int exit_status = 0;
};

// Starts the tasks in order on `io` (whose threads the caller runs), installs
// the signal handlers, waits on the calling thread for the first of the
// tasks' ends and the two signals (checked from a random start each time the
// wait wakes), logs the one line for it and returns it. An error is returned
// only when the SIGTERM handler cannot be installed. Once the wait is over,
// SIGINT and SIGTERM stay blocked on the calling thread, so that later ones
// have no effect while the caller stops.
Result<Stop> supervise(boost::asio::io_context& io, std::vector<Task> tasks);

// The whole process from main(): returns the exit status.
int run_process(int argc, char** argv);

}  // namespace brinewick::supervisor

/*
 * Runs three tasks under supervise(), two of them sleeping for an hour, so that ws_server in the
 * middle ends first. A table makes it return, fail or throw, and the reported branch, task, error
 * text and exit status are compared. The io_context runs on a second thread while the test thread
 * waits in supervise().
 */
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "server/supervisor/supervisor.h"

namespace {

namespace asio = boost::asio;
using brinewick::Status;
using brinewick::supervisor::Stop;
using brinewick::supervisor::Task;
using brinewick::supervisor::TaskResult;

// A task that would run for the life of the process.
asio::awaitable<TaskResult> forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
  co_return TaskResult{};
}

TEST(Supervisor, FirstTaskToEndDecidesTheStop) {
  struct Case {
    std::function<asio::awaitable<TaskResult>()> ending;
    Stop::Branch branch;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {[]() -> asio::awaitable<TaskResult> { co_return TaskResult{}; }, Stop::Branch::TaskOk, "", 0},
      {[]() -> asio::awaitable<TaskResult> {
         co_return Status::unavailable("bind failed", {"Address already in use (os error 98)"});
       },
       Stop::Branch::TaskError, "bind failed", 1},
      {[]() -> asio::awaitable<TaskResult> {
         // The unreachable co_return makes this lambda a coroutine, so the exception leaves the
         // awaited task and not the call that creates it.
         throw std::runtime_error("kaput \"now\"");
         co_return TaskResult{};
       },
       Stop::Branch::TaskPanicked, "task 2 panicked with message \"kaput \\\"now\\\"\"", 1},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    // Without the guard, run() could return before supervise() has given it work.
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::vector<Task> tasks{{"ipc_client", forever}, {"ws_server", c.ending}, {"metrics", forever}};
    auto stop = brinewick::supervisor::supervise(io, std::move(tasks));
    work.reset();
    // Hour-long timers may still be pending, and without stop() they would hold up join().
    io.stop();
    runner.join();
    ASSERT_TRUE(stop.ok());
    EXPECT_EQ(stop->branch, c.branch);
    EXPECT_EQ(stop->task, "ws_server");
    EXPECT_EQ(stop->err, c.err);
    EXPECT_EQ(stop->exit_status, c.status);
  }
}

}  // namespace

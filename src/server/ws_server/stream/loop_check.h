// What the comments promise about threads, checked in debug and sanitizer
// builds: everything of one loop's group and its connections runs on one
// thread, the thread that runs that loop.
//
// The owner is the first thread that does any of that work: the loop's own
// thread in the server (a connection joins its group on the loop it was
// accepted on), the test's thread in a test that drives a loop by hand.
// From then on a call from any other thread aborts with the name of the
// function it was in. Elsewhere the check compiles to nothing.
#pragma once

#if BRINEWICK_CHECK_LOOPS
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#endif

namespace brinewick::ws {

#if BRINEWICK_CHECK_LOOPS

class LoopOwner {
 public:
  void check(const char* function) const {
    const std::thread::id me = std::this_thread::get_id();
    std::thread::id owner{};
    if (owner_.compare_exchange_strong(owner, me, std::memory_order_relaxed) || owner == me) return;
    std::fprintf(stderr, "%s ran on a thread that is not its loop's\n", function);
    std::abort();
  }

 private:
  mutable std::atomic<std::thread::id> owner_{};
};

#else

class LoopOwner {
 public:
  void check(const char*) const {}
};

#endif

}  // namespace brinewick::ws

// Aborts, in debug and sanitizer builds, when the enclosing function runs on
// another thread than `owner`'s loop.
#define BW_ON_LOOP(owner) (owner).check(__PRETTY_FUNCTION__)

// A pool of reusable threads for blocking work: a DNS query or exchange, a
// proxy's client connection.
//
// Unbounded (the default), a task never waits for another to end: it goes to
// a thread that is idle, or to a new thread when none is. Threads stay for an
// idle period after their last task, so a steady load is served by the same
// threads without starting and ending one per task (each start maps a stack,
// each end unmaps it, and in a process with many threads the unmapping
// interrupts every CPU it runs on); bounding the number of tasks is the
// caller's. A pool with a bound on its threads queues the tasks that find
// every thread busy.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace vek {

class TaskPool {
 public:
  struct Options {
    // How long a thread without work stays before it ends.
    std::chrono::milliseconds idleTime{10000};
    // Threads at most (0: no bound). At the bound a task waits in the queue
    // for the next thread that is done.
    size_t maxThreads = 0;
    // Idle threads kept at most (0: no bound): a thread done with its task
    // ends at once when this many already wait, so a burst leaves no more
    // than this behind it.
    size_t maxIdle = 0;
    // Runs on each thread of the pool just before it ends.
    std::function<void()> threadEnd;
  };

  TaskPool();
  explicit TaskPool(Options opts);
  // Lets the threads end once the queued tasks have run; never waits for them.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs fn on a thread of the pool; false when fn was not queued, because no
  // thread was idle and none could be started.
  bool Submit(std::function<void()> fn);

  // Threads alive now, and threads started so far.
  size_t Threads() const;
  size_t Started() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vek

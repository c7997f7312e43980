#include "base/taskpool/taskpool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace vek {

struct TaskPool::State {
  TaskPool::Options opts;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  size_t waiting = 0;  // threads waiting for a task
  size_t threads = 0;
  size_t started = 0;
  bool stopped = false;

  // The body of each thread: tasks until it has been idle for the idle time,
  // the pool is gone and nothing is queued, or enough threads wait already.
  static void run(const std::shared_ptr<State>& s) {
    std::unique_lock l(s->mu);
    for (;;) {
      ++s->waiting;
      bool got = s->cv.wait_for(l, s->opts.idleTime, [&] { return !s->queue.empty() || s->stopped; });
      --s->waiting;
      if (!got || s->queue.empty()) break;
      auto fn = std::move(s->queue.front());
      s->queue.pop_front();
      l.unlock();
      fn();
      // What the task held goes before the thread looks for the next one.
      fn = nullptr;
      l.lock();
      if (s->opts.maxIdle && s->waiting >= s->opts.maxIdle && s->queue.empty()) break;
    }
    --s->threads;
  }
};

TaskPool::TaskPool() : TaskPool(Options{}) {}

TaskPool::TaskPool(Options opts) : state_(std::make_shared<State>()) { state_->opts = opts; }

TaskPool::~TaskPool() {
  std::lock_guard l(state_->mu);
  state_->stopped = true;
  state_->cv.notify_all();
}

bool TaskPool::Submit(std::function<void()> fn) {
  auto& s = *state_;
  std::lock_guard l(s.mu);
  s.queue.push_back(std::move(fn));
  // Each queued task has a waiting thread of its own, which may not have
  // woken yet for an earlier one.
  if (s.waiting >= s.queue.size() || (s.opts.maxThreads && s.threads >= s.opts.maxThreads)) {
    s.cv.notify_one();
    return true;
  }
  try {
    std::thread([st = state_] { State::run(st); }).detach();
  } catch (const std::system_error&) {
    s.queue.pop_back();
    return false;
  }
  ++s.threads;
  ++s.started;
  return true;
}

size_t TaskPool::Threads() const {
  std::lock_guard l(state_->mu);
  return state_->threads;
}

size_t TaskPool::Started() const {
  std::lock_guard l(state_->mu);
  return state_->started;
}

}  // namespace vek

#include "base/taskpool/taskpool.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

namespace vek {

namespace {

// An idle thread of the pool. A task is handed to one idle thread directly
// and wakes only that thread, which then runs it without taking the pool's
// lock again.
struct Idle {
  std::binary_semaphore wake{0};
  std::function<void()> task;  // set before wake is released; none: the pool is gone
};

}  // namespace

struct TaskPool::State {
  TaskPool::Options opts;
  std::mutex mu;
  std::deque<std::function<void()>> queue;  // tasks that found the bound of threads reached
  std::vector<Idle*> idle;                  // the most recently idle last
  size_t threads = 0;
  size_t started = 0;
  bool stopped = false;

  // The body of each thread: its first task, then the queued ones and those
  // handed to it while idle, until it has been idle for the idle time, the
  // pool is gone and nothing is queued, or enough threads are idle already.
  static void run(const std::shared_ptr<State>& s, std::function<void()> fn) {
    Idle self;
    std::unique_lock l(s->mu, std::defer_lock);
    for (;;) {
      fn();
      // What the task held goes before the thread looks for the next one.
      fn = nullptr;
      l.lock();
      if (!s->queue.empty()) {
        fn = std::move(s->queue.front());
        s->queue.pop_front();
        l.unlock();
        continue;
      }
      if (s->stopped || (s->opts.maxIdle && s->idle.size() >= s->opts.maxIdle)) break;
      s->idle.push_back(&self);
      l.unlock();
      if (!self.wake.try_acquire_for(s->opts.idleTime)) {
        l.lock();
        auto it = std::find(s->idle.begin(), s->idle.end(), &self);
        if (it != s->idle.end()) {
          s->idle.erase(it);
          break;
        }
        // Taken out of the idle list just now: the wake follows.
        l.unlock();
        self.wake.acquire();
      }
      if (!self.task) {
        l.lock();  // the pool is gone
        break;
      }
      fn = std::move(self.task);
      self.task = nullptr;
    }
    // Every way out of the loop holds the lock.
    --s->threads;
    l.unlock();
    if (s->opts.threadEnd) s->opts.threadEnd();
  }
};

TaskPool::TaskPool() : TaskPool(Options{}) {}

TaskPool::TaskPool(Options opts) : state_(std::make_shared<State>()) { state_->opts = opts; }

TaskPool::~TaskPool() {
  std::vector<Idle*> idle;
  {
    std::lock_guard l(state_->mu);
    state_->stopped = true;
    idle.swap(state_->idle);
  }
  for (Idle* i : idle) i->wake.release();
}

bool TaskPool::Submit(std::function<void()> fn) {
  auto& s = *state_;
  std::unique_lock l(s.mu);
  if (!s.idle.empty()) {
    Idle* i = s.idle.back();
    s.idle.pop_back();
    l.unlock();
    i->task = std::move(fn);
    i->wake.release();
    return true;
  }
  if (s.opts.maxThreads && s.threads >= s.opts.maxThreads) {
    s.queue.push_back(std::move(fn));
    return true;
  }
  try {
    std::thread([st = state_, fn = std::move(fn)]() mutable { State::run(st, std::move(fn)); }).detach();
  } catch (const std::system_error&) {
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

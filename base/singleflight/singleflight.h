// One run in flight per key.
//
// Group::Do runs fn for a key unless a run for that key is already going; a
// caller that arrives meanwhile waits for that run and gets a copy of its
// result. Once the run has ended the key is free again, so the next Do starts
// a new run: results are shared, never cached.
//
//   singleflight::Group<void> group;
//   Result<void> r = group.Do("device-info", [&]() -> Result<void> { ... });
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/errors/error.h"

namespace singleflight {

// "singleflight: the shared run ended with an exception": what waiting callers
// get when the run threw (the exception itself goes to the caller that ran it).
extern const errors::Error ErrRunThrew;

template <class T>
class Group {
 public:
  // Runs fn, or waits for the run already going under key; every caller of
  // one run gets the same result. fn must not call Do with the same key.
  Result<T> Do(const std::string& key, const std::function<Result<T>()>& fn) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> c = it->second;
      done_.wait(lock, [&] { return c->result.has_value(); });
      return *c->result;
    }
    auto c = std::make_shared<Call>();
    calls_.emplace(key, c);
    lock.unlock();

    std::optional<Result<T>> result;
    try {
      result.emplace(fn());
    } catch (...) {
      Finish(key, *c, Fail(ErrRunThrew));
      throw;
    }
    Finish(key, *c, *result);
    return std::move(*result);
  }

 private:
  struct Call {
    std::optional<Result<T>> result;  // set once the run has ended
  };

  void Finish(const std::string& key, Call& c, Result<T> r) {
    {
      std::lock_guard lock(mu_);
      c.result.emplace(std::move(r));
      calls_.erase(key);
    }
    done_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable done_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace singleflight

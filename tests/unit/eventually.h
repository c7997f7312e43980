// Polls a condition that another thread makes true.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace vek::testutil {

// True once p() holds, false when it still does not after within.
template <class Pred>
bool Eventually(Pred p, std::chrono::milliseconds within = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + within;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The threads of this process now, so that a test can wait until the ones it
// started have ended.
inline size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace vek::testutil

/*
 * Reads the calling thread's affinity mask first; hardware_concurrency may return 0 when unknown,
 * so the fallback is raised to 1.
 */
#include "base/cpus/cpus.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace vek::cpus {

size_t Usable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace vek::cpus

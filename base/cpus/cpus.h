// How many CPUs this process may run on.
#pragma once

#include <cstddef>

namespace vek::cpus {

// The CPUs of the process's affinity mask (what taskset or a service
// manager's CPU set allow), at least 1; the machine's count when the mask
// cannot be read. A pool sized from it does not put more threads on a CPU
// than it can run at once.
size_t Usable();

}  // namespace vek::cpus

// The pool of threads for blocking DNS work: a query served by the proxy, or
// one upstream exchange of a query sent to several servers.
#pragma once

#include "base/taskpool/taskpool.h"

namespace vek::dns {

using TaskPool = vek::TaskPool;

// The process's pool, shared by the DNS proxy and the upstream queries.
TaskPool& SharedTaskPool();

}  // namespace vek::dns

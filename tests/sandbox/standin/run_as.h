// Dropping to another user for the test programs in this directory.
#pragma once

#include <grp.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace standin {

// Becomes user (and group) id for good. Changing users makes a process
// undumpable, which would hide its executable from the IPC server's peer
// check, so the process is made dumpable again. False on failure (errno set).
inline bool RunAs(uid_t id) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(id, id, id) == 0 && ::setresuid(id, id, id) == 0 &&
         ::prctl(PR_SET_DUMPABLE, 1) == 0;
}

}  // namespace standin

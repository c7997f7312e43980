// The call stack of the current thread as text, one frame a line.
#pragma once

#include <string>

namespace stacktrace {

// skip: frames to leave out above the caller (0 starts at the caller of Current).
std::string Current(int skip = 0);

}  // namespace stacktrace

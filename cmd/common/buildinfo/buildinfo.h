// The build's version, set once at build time for every program.
#pragma once

#include <string_view>

namespace vek::buildinfo {

inline constexpr std::string_view Version = VEK_VERSION;

}  // namespace vek::buildinfo

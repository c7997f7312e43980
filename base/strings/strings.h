// Small text helpers the standard library lacks.
#pragma once

#include <string_view>
#include <vector>

namespace strings {

// The words of s, split at runs of white space (none for a blank text).
std::vector<std::string_view> Fields(std::string_view s);
// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace strings

// UTF-8 validation shared by the JSON writer and parser.
#pragma once

#include <cstddef>
#include <string_view>

namespace json::detail {

// Length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when the bytes
// there are not one (overlong forms and surrogates included).
size_t Utf8Len(std::string_view s, size_t i);

}  // namespace json::detail

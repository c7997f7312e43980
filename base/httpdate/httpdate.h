// The date form of HTTP headers (IMF-fixdate, always GMT):
// "Sun, 06 Nov 1994 08:49:37 GMT".
#pragma once

#include <chrono>
#include <string>

namespace httpdate {

std::string Format(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

}  // namespace httpdate

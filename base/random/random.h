// Bytes from the kernel's secure random source. (The namespace is not
// "random": that name is taken by random(3) of <stdlib.h>.)
#pragma once

#include <cstddef>
#include <string>

#include "base/errors/error.h"

namespace cryptorand {

// n bytes from getrandom(2). There is no weaker fallback: when the kernel
// cannot give them the call fails ("getrandom: ...").
Result<std::string> Bytes(size_t n);

// A random (version 4) UUID in lower-case canonical text,
// xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx with N one of 8, 9, a, b.
Result<std::string> UUIDv4();

}  // namespace cryptorand

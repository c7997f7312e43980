// How many descriptors this process has open, and whether a new one leaves
// enough free under the descriptor limit: servers close a connection that
// would leave the rest of the process (its log, its state files) without.
#pragma once

#include <cstddef>
#include <optional>

namespace io {

// Descriptors open in this process, or nullopt when they cannot be counted.
std::optional<size_t> OpenDescriptors();

// Whether fewer than headroom descriptors stay free while fd is open.
bool IntoHeadroom(int fd, size_t headroom);

}  // namespace io

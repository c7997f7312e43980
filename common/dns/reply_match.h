// How the upstream loops tell a reply from a stray or forged datagram.
#pragma once

#include <cstdint>
#include <span>

namespace vek::dns {

// True when reply (bytes from the server a query went to) answers query (the
// bytes sent): the same id, and the same question section, letters of names
// compared without regard to case; a reply without a question only when it
// is a bare header with no records. Never reads past either buffer.
bool AnswersQuery(std::span<const uint8_t> query, std::span<const uint8_t> reply);

}  // namespace vek::dns

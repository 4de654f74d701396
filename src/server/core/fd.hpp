// The owned file descriptor of the platform layer, and the one blocking read loop of the server.
#pragma once
#include <unistd.h>

#include <cstddef>
#include <limits>
#include <string>

#include "platform/fd.hpp"

namespace server {

using platform::UniqueFd;

// Appends to `out` what `fd` yields from its current position, until the end or until `limit`
// bytes have been appended; an interrupted read is retried. Returns 0, or the errno value of a
// failed read (what was read before it stays appended). Blocks on a descriptor that blocks.
int read_into(int fd, std::string& out, std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace server

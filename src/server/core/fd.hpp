// The owned file descriptor of the platform layer, the one blocking read loop of the server and
// the bounded read of a text file.
#pragma once
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "platform/fd.hpp"

namespace server {

using platform::UniqueFd;

// Appends to `out` what `fd` yields from its current position, until the end or until `limit`
// bytes have been appended; an interrupted read is retried. Returns 0, or the errno value of a
// failed read (what was read before it stays appended). Blocks on a descriptor that blocks.
int read_into(int fd, std::string& out, std::size_t limit = std::numeric_limits<std::size_t>::max());

// The first `limit` bytes of a file when they are valid UTF-8 (a limit that cuts a character in
// two makes them invalid); nothing for a file that is missing, unreadable or not such text.
std::optional<std::string> read_capped(const std::filesystem::path& path, std::size_t limit);


}  // namespace server

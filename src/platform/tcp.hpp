// What the kernel knows of one TCP connection.
#pragma once
#include <cstdint>
#include <optional>

namespace platform::tcp {

// How many bytes written to the connected socket `fd` the peer has acknowledged so far; none
// when the kernel does not tell. The count grows only while the peer takes what is sent: it
// stands still while the peer's receive window is closed.
std::optional<std::uint64_t> acked_bytes(int fd);

}  // namespace platform::tcp

// What the kernel knows of one TCP connection.
#pragma once
#include <cstdint>
#include <optional>

#include "platform/fd.hpp"

namespace platform::tcp {

// How many bytes written to the connected socket `fd` the peer has acknowledged so far; none
// when the kernel does not tell. The count grows only while the peer takes what is sent: it
// stands still while the peer's receive window is closed.
std::optional<std::uint64_t> acked_bytes(int fd);

// Acknowledges at once what the connected socket `fd` received and has not acknowledged yet,
// rather than after the kernel's delay: a peer that holds its next small message until the last
// one is acknowledged (Nagle's algorithm) sends it without waiting for that delay.
void ack_now(int fd);

// A descriptor that polls readable once the peer of the connected socket `fd` has shut down its
// sending side or the connection has failed (a reset), whatever `fd` still holds unread: it
// watches `fd` for its end and nothing else, so data that arrives does not wake it. Invalid when
// it could not be made. It watches until it is closed or `fd`'s socket is.
UniqueFd end_watch(int fd);

}  // namespace platform::tcp

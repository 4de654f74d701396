// Who keeps a loopback TCP port from being listened on: the processes that hold its listening
// sockets, found through the kernel's TCP tables and the descriptor tables of /proc.
#pragma once
#include <cstdint>

namespace platform {

enum class PortHolder {
  // A running process holds a listening socket that takes the port, or who holds one cannot be
  // told (a table or a process that may hold it cannot be read).
  running,
  // Every listening socket that takes the port is held only by what is left of a program that
  // ended, and closes by itself: by processes that are ending, by children of this very program
  // that have not started a program of their own yet (a start under way when their parent
  // ended: they carry a copy of its descriptors until they close them), or by no process at all.
  remains,
  // No listening socket takes the port.
  none,
};

// Who holds the listening sockets that keep a listener from binding 127.0.0.1:`port` (those on
// 127.0.0.1 and on every address, IPv4 or IPv6). A process whose descriptors cannot be read is
// passed over unless it runs under the user id of one of those sockets.
PortHolder loopback_port_holder(std::uint16_t port);

}  // namespace platform

// Who owns the other end of a loopback TCP connection.
#pragma once
#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace platform {

// The user id that owns the local TCP socket bound to `address`:`port` (the client's side of a
// loopback connection), read from the kernel's socket tables. Empty when the tables cannot be
// read; `found` tells whether the tables were read but held no such socket.
struct PeerOwner {
  bool tables_readable = false;
  std::optional<std::uint32_t> uid;
};
PeerOwner tcp_socket_owner(const std::string& address, std::uint16_t port, bool v6);
// The owner of the first live socket in a kernel TCP table (header line first) whose local
// address is `local_address` in the table's hex form ("0100007F:1F90").
std::optional<std::uint32_t> owner_in_table(std::istream& table, const std::string& local_address);

}  // namespace platform

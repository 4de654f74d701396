// Who owns a local TCP socket: the other end of a loopback connection, read from the kernel.
#pragma once
#include <array>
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

// The owner of the client's socket of one TCP connection, asked of the kernel for that socket
// alone by the connection's four-tuple (a NETLINK_SOCK_DIAG query): `client` is the client's
// side, `server` ours. An IPv4 client is also looked for on a dual-stack socket. `answered` is
// false when the kernel refused the query or does not know it (the tables are the fallback);
// then `uid` is empty. A socket in TIME_WAIT belongs to nobody: it answers without a uid.
struct TcpEnd {
  // In network byte order: 4 bytes for IPv4, 16 for IPv6.
  std::array<unsigned char, 16> address{};
  std::uint16_t port = 0;
  bool v6 = false;
};
struct SocketAnswer {
  bool answered = false;
  std::optional<std::uint32_t> uid;
};
SocketAnswer tcp_connection_owner(const TcpEnd& client, const TcpEnd& server);
// The owner of the first live socket in a kernel TCP table (header line first) whose local
// address is `local_address` in the table's hex form ("0100007F:1F90").
std::optional<std::uint32_t> owner_in_table(std::istream& table, const std::string& local_address);

// One socket of a kernel TCP table (/proc/net/tcp or /proc/net/tcp6) as the kernel prints it:
// its local address and port in the table's hex form ("0100007F:1F90"), its state in hex ("0A":
// listening, "06": TIME_WAIT), the user id that owns it and the inode of its socket file (0 for
// a socket that has none any more).
struct TableRow {
  std::string local;
  std::string state;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};
// One row of a kernel TCP table; none for its header line or a row that does not read so.
std::optional<TableRow> table_row(const std::string& line);

}  // namespace platform

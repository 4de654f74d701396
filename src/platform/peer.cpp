#include "platform/peer.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

// The kernel prints each 32-bit word of the address in host byte order as hex.
std::string hex_address(const std::string& address, bool v6) {
  unsigned char bytes[16] = {};
  int len = v6 ? 16 : 4;
  if (inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), bytes) != 1) return {};
  std::string out;
  char buf[9];
  for (int w = 0; w < len / 4; ++w) {
    std::uint32_t word;
    std::memcpy(&word, bytes + w * 4, 4);
    std::snprintf(buf, sizeof buf, "%08X", word);
    out += buf;
  }
  return out;
}

std::optional<std::uint32_t> search(const char* file, const std::string& want, bool& readable) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  readable = true;
  return owner_in_table(in, want);
}

}  // namespace

std::optional<std::uint32_t> owner_in_table(std::istream& table, const std::string& local_address) {
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string sl, local, remote, st, queues, timer, retr, uid;
    if (!(row >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid)) continue;
    // A socket in TIME_WAIT belongs to nobody any more (the kernel lists it under uid 0); the
    // same address and port may already be in use by a new connection.
    if (local != local_address || st == "06") continue;
    try {
      return static_cast<std::uint32_t>(std::stoul(uid));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

PeerOwner tcp_socket_owner(const std::string& address, std::uint16_t port, bool v6) {
  PeerOwner owner;
  std::string hex = hex_address(address, v6);
  if (hex.empty()) return owner;
  char portbuf[8];
  std::snprintf(portbuf, sizeof portbuf, ":%04X", port);
  std::string want = hex + portbuf;
  owner.uid = search(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", want, owner.tables_readable);
  if (!owner.uid && !v6) {
    // An IPv4 client may sit on a dual-stack socket, listed as an IPv4-mapped address.
    std::string mapped = "0000000000000000FFFF0000" + hex + portbuf;
    bool readable6 = false;
    owner.uid = search("/proc/net/tcp6", mapped, readable6);
  }
  return owner;
}

}  // namespace platform

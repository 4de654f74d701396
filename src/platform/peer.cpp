#include "platform/peer.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/number.hpp"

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

// This thread's sock_diag socket, opened on first use and kept for the thread's life; -1 when
// it cannot be opened. Each query carries a sequence number of its own, so that a late answer to
// an earlier query that timed out is passed over.
struct DiagSocket {
  int fd = -1;
  std::uint32_t seq = 0;
  DiagSocket() {
    fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return;
    // The kernel answers within the send; the limit only guards against a kernel that does not.
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~DiagSocket() {
    if (fd >= 0) ::close(fd);
  }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
};

// One exact sock_diag lookup. The request names the socket whose local end is `src` and whose
// remote end is `dst`, both in network byte order and sized for `family`.
SocketAnswer diag_lookup(int family, const unsigned char* src, std::uint16_t sport, const unsigned char* dst,
                         std::uint16_t dport) {
  SocketAnswer answer;
  thread_local DiagSocket diag;
  if (diag.fd < 0) return answer;
  const std::uint32_t seq = ++diag.seq;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = seq;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(sport);
  message.request.id.idiag_dport = htons(dport);
  std::size_t len = family == AF_INET6 ? 16 : 4;
  std::memcpy(message.request.id.idiag_src, src, len);
  std::memcpy(message.request.id.idiag_dst, dst, len);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return answer;
  alignas(nlmsghdr) char buffer[8192];
  nlmsghdr* reply = nullptr;
  // Answers to earlier queries that arrive late are read away; a few at most can be queued.
  for (int tries = 0; tries < 8 && !reply; ++tries) {
    ssize_t n = ::recv(diag.fd, buffer, sizeof buffer, 0);
    if (n <= 0) return answer;
    auto* first = reinterpret_cast<nlmsghdr*>(buffer);
    if (!NLMSG_OK(first, static_cast<unsigned>(n))) return answer;
    if (first->nlmsg_seq == seq) reply = first;
  }
  if (!reply) return answer;
  if (reply->nlmsg_type == NLMSG_ERROR) {
    if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return answer;
    auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(reply));
    // No such socket is an answer; any other error is a refusal.
    if (error->error == -ENOENT) answer.answered = true;
    return answer;
  }
  if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return answer;
  auto* found = static_cast<inet_diag_msg*>(NLMSG_DATA(reply));
  answer.answered = true;
  if (found->idiag_state != TCP_TIME_WAIT && found->idiag_state != TCP_LISTEN) answer.uid = found->idiag_uid;
  return answer;
}

// An address in network byte order, mapped into IPv6 when `as_v6` and it is IPv4.
void address_bytes(const TcpEnd& end, bool as_v6, unsigned char (&out)[16]) {
  std::memset(out, 0, sizeof out);
  if (end.v6) {
    std::memcpy(out, end.address.data(), 16);
  } else if (!as_v6) {
    std::memcpy(out, end.address.data(), 4);
  } else {
    out[10] = out[11] = 0xFF;
    std::memcpy(out + 12, end.address.data(), 4);
  }
}

}  // namespace

SocketAnswer tcp_connection_owner(const TcpEnd& client, const TcpEnd& server) {
  unsigned char src[16], dst[16];
  bool v6 = client.v6 || server.v6;
  address_bytes(client, v6, src);
  address_bytes(server, v6, dst);
  auto answer = diag_lookup(v6 ? AF_INET6 : AF_INET, src, client.port, dst, server.port);
  if (answer.answered && !answer.uid && !v6) {
    // An IPv4 client may sit on a dual-stack socket, known to the kernel under IPv4-mapped ends.
    address_bytes(client, true, src);
    address_bytes(server, true, dst);
    auto mapped = diag_lookup(AF_INET6, src, client.port, dst, server.port);
    if (mapped.answered && mapped.uid) return mapped;
  }
  return answer;
}

std::optional<TableRow> table_row(const std::string& line) {
  std::istringstream fields(line);
  std::string sl, remote, queues, timer, retr, uid, timeout, inode;
  TableRow row;
  if (!(fields >> sl >> row.local >> remote >> row.state >> queues >> timer >> retr >> uid >> timeout >> inode))
    return std::nullopt;
  auto owner = decimal<std::uint32_t>(uid);
  auto file = decimal<std::uint64_t>(inode);
  if (!owner || !file) return std::nullopt;
  row.uid = *owner;
  row.inode = *file;
  return row;
}

std::optional<std::uint32_t> owner_in_table(std::istream& table, const std::string& local_address) {
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    auto row = table_row(line);
    // A socket in TIME_WAIT belongs to nobody any more (the kernel lists it under uid 0); the
    // same address and port may already be in use by a new connection.
    if (row && row->local == local_address && row->state != "06") return row->uid;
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

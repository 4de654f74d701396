#include "platform/tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstddef>

namespace platform::tcp {

namespace {

// The kernel's connection report goes on past the members the C library's `tcp_info` names (and
// its own header clashes with the C library's): the count follows two pacing rates.
struct Report {
  struct tcp_info named;
  std::uint64_t pacing_rate;
  std::uint64_t max_pacing_rate;
  std::uint64_t bytes_acked;
};
static_assert(offsetof(Report, bytes_acked) == 120, "the kernel's tcpi_bytes_acked sits at byte 120");

}  // namespace

std::optional<std::uint64_t> acked_bytes(int fd) {
  Report report{};
  socklen_t size = sizeof report;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &report, &size) != 0) return std::nullopt;
  // An older kernel answers with a shorter report that ends before the count.
  if (size < sizeof report) return std::nullopt;
  return report.bytes_acked;
}

void ack_now(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

UniqueFd end_watch(int fd) {
  UniqueFd watch(::epoll_create1(EPOLL_CLOEXEC));
  if (!watch) return {};
  // An error or a hang-up is reported whether asked for or not.
  epoll_event event{};
  event.events = EPOLLRDHUP;
  if (::epoll_ctl(watch.get(), EPOLL_CTL_ADD, fd, &event) != 0) return {};
  return watch;
}

}  // namespace platform::tcp

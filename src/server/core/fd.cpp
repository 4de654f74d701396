#include "server/core/fd.hpp"

#include <algorithm>
#include <cerrno>

namespace server {

int read_into(int fd, std::string& out, std::size_t limit) {
  char buffer[64 * 1024];
  std::size_t taken = 0;
  while (taken < limit) {
    std::size_t want = std::min(sizeof buffer, limit - taken);
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    taken += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace server

/*
 * Reads a descriptor in chunks up to its end or a byte limit, and builds the bounded text-file
 * read on that loop.
 */
#include "server/core/fd.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "server/core/text.hpp"

namespace server {

int read_into(int fd, std::string& out, std::size_t limit) {
  char buffer[64 * 1024];
  std::size_t taken = 0;
  while (taken < limit) {
    // Never asks for more than the limit leaves: with a limit of 100000, a full first read of
    // 65536 bytes is followed by a request for 34464.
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

std::optional<std::string> read_capped(const std::filesystem::path& path, std::size_t limit) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string content;
  if (read_into(file.get(), content, limit) != 0) return std::nullopt;
  if (!text::valid_utf8(content)) return std::nullopt;
  return content;
}

}  // namespace server

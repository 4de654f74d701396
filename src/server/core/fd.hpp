// An owned file descriptor, closed when it goes, and the one blocking read loop of the server.
#pragma once
#include <unistd.h>

#include <cstddef>
#include <limits>
#include <string>
#include <utility>

namespace server {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Appends to `out` what `fd` yields from its current position, until the end or until `limit`
// bytes have been appended; an interrupted read is retried. Returns 0, or the errno value of a
// failed read (what was read before it stays appended). Blocks on a descriptor that blocks.
int read_into(int fd, std::string& out, std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace server

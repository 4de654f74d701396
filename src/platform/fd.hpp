// An owned file descriptor, closed when it goes, the one blocking write loop and the one atomic
// replacement of a file.
#pragma once
#include <unistd.h>

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <utility>

namespace platform {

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

// Writes all of `bytes` to `fd`, retrying interrupted writes and continuing after partial ones.
// Returns 0, or the errno value of the first failed write. Blocks on a descriptor that blocks.
int write_all(int fd, std::string_view bytes);

// Replaces the file at `path` with `bytes` at once: readers see the old content or the new, never
// a part. The bytes go to a new file of mode `mode` (exactly, whatever the umask) beside `path`,
// which is then renamed over it; with `sync` the new file and then its folder are flushed to
// disk before the call returns. The folder must exist. Returns 0, or the errno value of the step
// that failed; a failure before the rename removes the new file and leaves `path` as it was.
int replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode, bool sync);

}  // namespace platform

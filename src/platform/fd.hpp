// An owned file descriptor, closed when it goes, the one blocking write loop and the one atomic
// replacement of a file (whole, or staged and committed apart).
#pragma once
#include <unistd.h>

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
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

// The two steps of `replace_file` apart, for a caller that decides after the write whether the
// rename happens: the new file is written and flushed first, and renamed over its target only by
// `commit`. A staged file that is dropped without a commit is removed.
class StagedFile {
 public:
  // Writes `bytes` to a new file of mode `mode` (exactly, whatever the umask) beside `path`: at
  // `temp` when given (created, or truncated when it is there), else at a fresh name. With `sync`
  // the file is flushed to disk. Returns the errno value of the step that failed; a file that was
  // made is removed again, and `path` is left as it was.
  static std::expected<StagedFile, int> write(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                              bool sync, std::optional<std::filesystem::path> temp = std::nullopt);

  StagedFile(StagedFile&& o) noexcept : path_(std::move(o.path_)), temp_(std::exchange(o.temp_, {})) {}
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Renames the new file over the target; the folder is not flushed. Returns 0, or the errno value
  // of the rename, after which the new file is removed. Once: a second call answers EINVAL.
  int commit();

 private:
  StagedFile(std::filesystem::path path, std::filesystem::path temp)
      : path_(std::move(path)), temp_(std::move(temp)) {}
  std::filesystem::path path_;
  std::filesystem::path temp_;  // empty once committed or removed
};

}  // namespace platform

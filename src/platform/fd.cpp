#include "platform/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace platform {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode, bool sync) {
  std::string temp = path.native() + ".XXXXXX";
  UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (!out) return errno;
  auto written = [&]() -> int {
    if (::fchmod(out.get(), mode) != 0) return errno;
    if (int err = write_all(out.get(), bytes)) return err;
    if (sync && ::fsync(out.get()) != 0) return errno;
    if (::close(out.release()) != 0) return errno;
    if (::rename(temp.c_str(), path.c_str()) != 0) return errno;
    return 0;
  };
  if (int err = written()) {
    ::unlink(temp.c_str());
    return err;
  }
  if (sync) {
    std::filesystem::path folder = path.parent_path();
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno;
    if (::fsync(dir.get()) != 0) return errno;
  }
  return 0;
}

}  // namespace platform

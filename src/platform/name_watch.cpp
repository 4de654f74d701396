#include "platform/name_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

namespace {

// Names that appear, go or move, attributes, and the folder itself moving or going; never
// content (IN_MODIFY), which a database's log would report at every write.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

std::expected<NameWatch, std::string> NameWatch::open(const std::filesystem::path& folder) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("inotify: ") + std::strerror(errno));
  int wd = ::inotify_add_watch(fd, folder.c_str(), kMask);
  if (wd < 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected("cannot watch " + folder.string() + ": " + why);
  }
  return NameWatch(fd, wd, folder);
}

NameWatch::NameWatch(NameWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), wd_(std::exchange(other.wd_, -1)), folder_(std::move(other.folder_)) {}

NameWatch& NameWatch::operator=(NameWatch&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    wd_ = std::exchange(other.wd_, -1);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

NameWatch::~NameWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool NameWatch::pending() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void NameWatch::place() {
  // The watch of a folder that went is dropped by the kernel (IN_IGNORED); one that was moved
  // follows it to its new name, which is not the one watched for.
  if (wd_ >= 0) ::inotify_rm_watch(fd_, wd_);
  wd_ = ::inotify_add_watch(fd_, folder_.c_str(), kMask);
}

bool NameWatch::take() {
  if (fd_ < 0) return false;
  bool any = false, gone = false;
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) gone = true;
      at += sizeof(inotify_event) + event->len;
    }
  }
  if (gone || wd_ < 0) place();
  return any;
}

}  // namespace platform

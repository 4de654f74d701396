/*
 * Opens a pseudoterminal pair and hands out separate ends for reading, writing and polling, each
 * on its own duplicate of the master descriptor. A reader waits on the terminal and on an eventfd
 * shared with its wakers, so another thread can end a blocked read. The duplicates still share one
 * open file description, so status flags set through one apply to all. System call failures are
 * returned as error codes, while the end of output and a wake-up both read as 0 bytes.
 */
#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform::pty {

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::expected<UniqueFd, std::error_code> duplicate(int fd) {
  // The lower bound of 3 keeps the copy off the standard stream numbers even if one of those is
  // closed.
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!copy) return std::unexpected(last_error());
  return copy;
}

}  // namespace

void Waker::wake() const {
  // A default-made waker has no event, and ringing it does nothing.
  if (!event_ || !*event_) return;
  std::uint64_t one = 1;
  // A full counter already wakes every reader; nothing else can fail here.
  while (::write(event_->get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

std::expected<std::size_t, std::error_code> Reader::read(char* data, std::size_t size) {
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {waker_.event_->get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // The waker is never drained: once rung, every read ends.
    if (fds[1].revents) return 0;
    // The waker is tested first, so a rung reader stops even with output still waiting.
    if (!fds[0].revents) continue;
    ssize_t n = ::read(fd_.get(), data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // EAGAIN is possible because `stream` makes the shared description non-blocking; going back to
    // poll keeps this read a blocking one.
    if (errno == EINTR || errno == EAGAIN) continue;
    // Linux reports the hang-up of the last slave descriptor as EIO.
    if (errno == EIO) return 0;
    return std::unexpected(last_error());
  }
}

std::size_t Reader::read_ready(char* data, std::size_t size) {
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {waker_.event_->get(), POLLIN, 0}};
  // The zero timeout makes this a check without waiting. Nothing ready, a rung waker and a failure
  // all give 0, so 0 does not mean the end of output here.
  if (::poll(fds, 2, 0) <= 0 || fds[1].revents || !(fds[0].revents & POLLIN)) return 0;
  ssize_t n = ::read(fd_.get(), data, size);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

Waker Reader::waker() const { return waker_; }

std::error_code Writer::write_all(std::string_view bytes) {
  if (int err = platform::write_all(fd_.get(), bytes)) return std::error_code(err, std::generic_category());
  return {};
}

std::expected<Reader, std::error_code> Master::reader() const {
  auto fd = duplicate(fd_.get());
  if (!fd) return std::unexpected(fd.error());
  UniqueFd event(::eventfd(0, EFD_CLOEXEC));
  if (!event) return std::unexpected(last_error());
  Reader reader;
  reader.fd_ = std::move(*fd);
  // Shared ownership keeps the eventfd open for wakers that outlive the reader. Each reader gets
  // its own event, so waking one leaves the others running.
  reader.waker_.event_ = std::make_shared<UniqueFd>(std::move(event));
  return reader;
}

std::expected<Writer, std::error_code> Master::writer() const {
  auto fd = duplicate(fd_.get());
  if (!fd) return std::unexpected(fd.error());
  Writer writer;
  writer.fd_ = std::move(*fd);
  return writer;
}

std::expected<UniqueFd, std::error_code> Master::stream() const {
  auto fd = duplicate(fd_.get());
  if (!fd) return std::unexpected(fd.error());
  int flags = ::fcntl(fd->get(), F_GETFL);
  // O_NONBLOCK belongs to the open file description, so it also takes effect on the master and its
  // other duplicates.
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(last_error());
  return std::move(*fd);
}

std::optional<pid_t> Master::foreground() const {
  pid_t group = ::tcgetpgrp(fd_.get());
  if (group <= 0) return std::nullopt;
  return group;
}

std::error_code Master::resize(Size size) const {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return last_error();
  return {};
}

std::expected<Pair, std::error_code> open(Size size) {
  Pair pair;
  // O_NOCTTY keeps the terminal from becoming this process's controlling terminal.
  pair.master.fd_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.master.fd_) return std::unexpected(last_error());
  // The slave must be unlocked before it can be opened below.
  if (::grantpt(pair.master.fd()) != 0 || ::unlockpt(pair.master.fd()) != 0) return std::unexpected(last_error());
  char name[128];
  if (int rc = ::ptsname_r(pair.master.fd(), name, sizeof name); rc != 0)
    return std::unexpected(std::error_code(rc, std::generic_category()));
  pair.master.slave_ = name;
  // While this descriptor stays open the reader sees no hang-up, so the caller must close it once
  // the child has its own.
  pair.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.slave) return std::unexpected(last_error());
  // The size is set before the pair is returned, so a program started on the slave finds it in
  // place.
  if (auto ec = pair.master.resize(size)) return std::unexpected(ec);
  return pair;
}

}  // namespace platform::pty

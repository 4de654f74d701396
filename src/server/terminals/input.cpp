#include "server/terminals/input.hpp"

#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>

namespace server::terminals {

namespace detail {
struct Channel : std::enable_shared_from_this<Channel> {
  std::mutex mutex;
  InputPort port;
  std::deque<std::string> chunks;  // waiting; the first one written up to `offset`
  std::size_t offset = 0;
  std::size_t capacity = kInputChunks;
  bool closed = false;
  bool failed = false;
  bool waiting = false;  // a call of `when_writable` is due

  // Writes what waits as far as the terminal takes it. True when some still waits. The caller
  // holds `mutex`.
  bool flush() {
    while (!chunks.empty()) {
      const std::string& front = chunks.front();
      ssize_t n = ::write(port.fd, front.data() + offset, front.size() - offset);
      if (n >= 0) {
        offset += static_cast<std::size_t>(n);
        if (offset == front.size()) {
          chunks.pop_front();
          offset = 0;
        }
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      failed = true;
      chunks.clear();
      offset = 0;
      return false;
    }
    return false;
  }

  // Asks to be called once the terminal takes more. The caller holds `mutex`.
  void arm() {
    waiting = true;
    port.when_writable([self = shared_from_this()] {
      std::lock_guard lock(self->mutex);
      self->waiting = false;
      if (self->flush()) self->arm();
    });
  }
};
}  // namespace detail

struct InputSender::Closer {
  std::shared_ptr<detail::Channel> channel;
  ~Closer() {
    if (!channel) return;
    std::lock_guard lock(channel->mutex);
    channel->closed = true;
  }
};

bool InputSender::try_send(std::string chunk) const {
  if (!closer_) return false;
  auto& c = *closer_->channel;
  std::lock_guard lock(c.mutex);
  if (c.closed || c.chunks.size() >= c.capacity) return false;
  if (c.failed || chunk.empty()) return true;
  c.chunks.push_back(std::move(chunk));
  if (!c.waiting && c.flush()) c.arm();
  return true;
}

InputSender input_sender(InputPort port, std::size_t capacity) {
  auto channel = std::make_shared<detail::Channel>();
  channel->port = std::move(port);
  channel->capacity = capacity;
  InputSender sender;
  // Made in place: a copied temporary would close the input as it goes.
  sender.closer_.reset(new InputSender::Closer{std::move(channel)});
  return sender;
}

}  // namespace server::terminals

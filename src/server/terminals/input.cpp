#include "server/terminals/input.hpp"

#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace server::terminals {

namespace detail {
struct Channel : std::enable_shared_from_this<Channel> {
  using Ready = std::vector<std::function<void()>>;
  std::mutex mutex;
  InputPort port;
  std::deque<std::string> chunks;  // waiting; the first one written up to `offset`
  std::size_t offset = 0;
  std::size_t capacity = kInputChunks;
  bool closed = false;
  bool failed = false;
  bool waiting = false;  // a call of `when_writable` is due
  Ready ready;           // what waits for room (`InputQueue::when_room`)

  // The queue takes a chunk or refuses it for good. The caller holds `mutex`.
  bool has_room() const { return closed || failed || chunks.size() < capacity; }

  // What waits for room, to be called once `mutex` is let go; none while there is no room. The
  // caller holds `mutex`.
  Ready take_ready() { return has_room() ? std::exchange(ready, Ready()) : Ready(); }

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
      Ready room;
      {
        std::lock_guard lock(self->mutex);
        self->waiting = false;
        if (self->flush()) self->arm();
        room = self->take_ready();
      }
      for (auto& call : room) call();
    });
  }
};
}  // namespace detail

struct InputSender::Closer {
  std::shared_ptr<detail::Channel> channel;
  ~Closer() {
    if (!channel) return;
    detail::Channel::Ready room;
    {
      std::lock_guard lock(channel->mutex);
      channel->closed = true;
      room = channel->take_ready();
    }
    for (auto& call : room) call();
  }
};

Offer InputQueue::offer(std::string& chunk) const {
  if (!channel_) return Offer::closed;
  auto& c = *channel_;
  std::lock_guard lock(c.mutex);
  if (c.closed) return Offer::closed;
  if (c.chunks.size() >= c.capacity) return Offer::full;
  std::string taken = std::move(chunk);
  chunk.clear();
  if (c.failed || taken.empty()) return Offer::taken;
  c.chunks.push_back(std::move(taken));
  if (!c.waiting && c.flush()) c.arm();
  return Offer::taken;
}

void InputQueue::when_room(std::function<void()> ready) const {
  if (channel_) {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->has_room()) {
      channel_->ready.push_back(std::move(ready));
      return;
    }
  }
  ready();
}

bool InputSender::try_send(std::string chunk) const { return queue().offer(chunk) == Offer::taken; }

InputQueue InputSender::queue() const {
  InputQueue queue;
  if (closer_) queue.channel_ = closer_->channel;
  return queue;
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

#include "server/terminals/input.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace server::terminal {

namespace detail {
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> chunks;
  std::size_t capacity = kInputChunks;
  bool closed = false;
};
}  // namespace detail

struct InputSender::Closer {
  std::shared_ptr<detail::Channel> channel;
  ~Closer() {
    {
      std::lock_guard lock(channel->mutex);
      channel->closed = true;
    }
    channel->ready.notify_all();
  }
};

bool InputSender::try_send(std::string chunk) const {
  if (!closer_) return false;
  auto& c = *closer_->channel;
  {
    std::lock_guard lock(c.mutex);
    if (c.closed || c.chunks.size() >= c.capacity) return false;
    c.chunks.push_back(std::move(chunk));
  }
  c.ready.notify_one();
  return true;
}

std::optional<std::string> InputReceiver::take() const {
  auto& c = *channel_;
  std::unique_lock lock(c.mutex);
  c.ready.wait(lock, [&] { return c.closed || !c.chunks.empty(); });
  if (c.chunks.empty()) return std::nullopt;
  std::string chunk = std::move(c.chunks.front());
  c.chunks.pop_front();
  return chunk;
}

std::pair<InputSender, InputReceiver> input_queue(std::size_t capacity) {
  auto channel = std::make_shared<detail::Channel>();
  channel->capacity = capacity;
  InputSender sender;
  // Made in place: a moved-from temporary would close the queue as it goes.
  sender.closer_.reset(new InputSender::Closer{channel});
  InputReceiver receiver;
  receiver.channel_ = std::move(channel);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace server::terminal

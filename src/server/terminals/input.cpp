#include "server/terminals/input.hpp"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace server::terminals {

namespace detail {
struct Writer {
  std::mutex mutex;  // taken after a channel's `mutex`, never before
  bool ended = false;
  std::weak_ptr<Channel> holds;  // the input that last held a text of this writer
};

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
  // The writer whose text is held, and whether the last paste marker in that text's chunks so far
  // is `kPasteStart`. Cleared before the writer goes (`InputWriter::end`), so it never names a
  // writer that is gone.
  const Writer* holder = nullptr;
  bool bracketed = false;
  // What waits until the queue takes a chunk of its writer (`InputQueue::when_room`).
  std::vector<std::pair<const Writer*, std::function<void()>>> ready;

  // The queue takes a chunk of `w` (none: the server's own) or refuses it for good. The caller
  // holds `mutex`.
  bool takes(const Writer* w) const {
    if (closed) return true;
    if (w && holder && holder != w) return false;
    return failed || chunks.size() < capacity;
  }

  // What waits for room and has it now, to be called once `mutex` is let go. The caller holds
  // `mutex`.
  Ready take_ready() {
    Ready room;
    std::erase_if(ready, [&](auto& entry) {
      if (!takes(entry.first)) return false;
      room.push_back(std::move(entry.second));
      return true;
    });
    return room;
  }

  // Notes the paste markers of a chunk of the held text. The caller holds `mutex`.
  void note(std::string_view chunk) {
    auto start = chunk.rfind(kPasteStart), end = chunk.rfind(kPasteEnd);
    if (start != std::string_view::npos || end != std::string_view::npos)
      bracketed = start != std::string_view::npos && (end == std::string_view::npos || start > end);
  }

  // Ends the held text; one cut short is closed with `kPasteEnd` when it left a paste open. The
  // caller holds `mutex`.
  void release(bool cut) {
    if (cut && bracketed && !failed) {
      chunks.emplace_back(kPasteEnd);
      if (!waiting && flush()) arm();
    }
    holder = nullptr;
    bracketed = false;
  }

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

InputWriter::InputWriter() : state_(std::make_shared<detail::Writer>()) {}

InputWriter::~InputWriter() { end(); }

void InputWriter::end() const {
  std::shared_ptr<detail::Channel> held;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) return;
    state_->ended = true;
    held = state_->holds.lock();
  }
  if (!held) return;
  detail::Channel::Ready room;
  {
    std::lock_guard lock(held->mutex);
    if (held->holder != state_.get()) return;
    held->release(true);
    room = held->take_ready();
  }
  for (auto& call : room) call();
}

struct InputSender::Closer {
  std::shared_ptr<detail::Channel> channel;
  ~Closer() {
    if (!channel) return;
    detail::Channel::Ready room;
    {
      std::lock_guard lock(channel->mutex);
      channel->closed = true;
      channel->release(false);
      room = channel->take_ready();
    }
    for (auto& call : room) call();
  }
};

Offer InputQueue::offer(std::string& chunk, const InputWriter* from, bool more) const {
  if (!channel_) return Offer::closed;
  auto& c = *channel_;
  detail::Writer* w = from ? from->state_.get() : nullptr;
  detail::Channel::Ready room;
  {
    std::lock_guard lock(c.mutex);
    if (c.closed) return Offer::closed;
    std::unique_lock writer = w ? std::unique_lock(w->mutex) : std::unique_lock<std::mutex>();
    if (w && w->ended) {
      chunk.clear();
      return Offer::taken;
    }
    if (!c.takes(w)) return Offer::full;
    std::string taken = std::move(chunk);
    chunk.clear();
    if (w && more && c.holder != w) {
      c.holder = w;
      c.bracketed = false;
      w->holds = channel_;
    }
    if (w && more) c.note(taken);
    writer = {};
    if (!c.failed && !taken.empty()) {
      c.chunks.push_back(std::move(taken));
      if (!c.waiting && c.flush()) c.arm();
    }
    if (w && !more && c.holder == w) {
      c.release(false);
      room = c.take_ready();
    }
  }
  for (auto& call : room) call();
  return Offer::taken;
}

void InputQueue::when_room(std::function<void()> ready, const InputWriter* from) const {
  if (channel_) {
    std::lock_guard lock(channel_->mutex);
    const detail::Writer* w = from ? from->state_.get() : nullptr;
    if (!channel_->takes(w)) {
      channel_->ready.emplace_back(w, std::move(ready));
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

// The input of a terminal: byte chunks from request handlers to its pseudo-terminal. A chunk that
// nothing waits before is written at once, as far as the terminal takes it; the rest waits, at
// most `kInputChunks` chunks, and is written, in order, as the terminal takes more. A sender that
// finds the queue full may wait for room (`InputQueue::when_room`) and offer its chunk again.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace server::terminals {

// How many chunks wait at most.
inline constexpr std::size_t kInputChunks = 16;

// Where the input goes.
struct InputPort {
  int fd = -1;  // writes without waiting; open while `keep` is held
  // Calls `ready` once, from any thread, when `fd` takes more bytes or cannot take any more.
  std::function<void(std::function<void()> ready)> when_writable;
  std::shared_ptr<void> keep;
};

namespace detail {
struct Channel;
}

// What became of an offered chunk: written or queued (`taken`, also when it is dropped after a
// failed write), refused while the queue is full, or refused because the input is closed.
enum class Offer { taken, full, closed };

// The queue of an input. It offers chunks and tells when there is room, but, unlike the sender,
// does not keep the input open.
class InputQueue {
 public:
  // Writes or queues `chunk` without waiting and moves it out when taken; a refused chunk is left
  // as it was. After a failed write the terminal takes no more input: chunks are dropped.
  Offer offer(std::string& chunk) const;
  // Calls `ready` once, from any thread, when the queue has room for a chunk or the input is
  // closed: at once when that holds now, else as soon as it does. `ready` must not block.
  void when_room(std::function<void()> ready) const;

 private:
  friend class InputSender;
  std::shared_ptr<detail::Channel> channel_;
};

// The sending end. The input closes when the last copy of the sender goes; chunks that wait then
// are still written.
class InputSender {
 public:
  // Offers a chunk (`InputQueue::offer`); false when it was refused.
  bool try_send(std::string chunk) const;
  InputQueue queue() const;

 private:
  friend InputSender input_sender(InputPort port, std::size_t capacity);
  struct Closer;
  std::shared_ptr<Closer> closer_;
};

InputSender input_sender(InputPort port, std::size_t capacity = kInputChunks);

}  // namespace server::terminals

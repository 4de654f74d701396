// The input of a terminal: byte chunks from request handlers to its pseudo-terminal. A chunk that
// nothing waits before is written at once, as far as the terminal takes it; the rest waits, at
// most `kInputChunks` chunks, and is written, in order, as the terminal takes more.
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

// The sending end. The input closes when the sender goes; chunks that wait then are still written.
class InputSender {
 public:
  // Writes or queues a chunk without waiting; false when it cannot wait (the queue is full) or
  // the input is closed. After a failed write the terminal takes no more input: chunks are dropped.
  bool try_send(std::string chunk) const;

 private:
  friend InputSender input_sender(InputPort port, std::size_t capacity);
  struct Closer;
  std::shared_ptr<Closer> closer_;
};

InputSender input_sender(InputPort port, std::size_t capacity = kInputChunks);

}  // namespace server::terminals

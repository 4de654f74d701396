// The input queue of a terminal: byte chunks from request handlers to its writer thread.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace server::terminal {

// How many chunks the queue holds.
inline constexpr std::size_t kInputChunks = 16;

namespace detail {
struct Channel;
}

// The sending end. The queue closes when the sender goes.
class InputSender {
 public:
  // Queues a chunk without waiting; false when the queue is full or closed.
  bool try_send(std::string chunk) const;

 private:
  friend std::pair<InputSender, class InputReceiver> input_queue(std::size_t capacity);
  struct Closer;
  std::shared_ptr<Closer> closer_;
};

// The receiving end, for one writer thread.
class InputReceiver {
 public:
  // The next chunk, waiting while the queue is empty; none once it is closed and drained.
  std::optional<std::string> take() const;

 private:
  friend std::pair<InputSender, InputReceiver> input_queue(std::size_t capacity);
  std::shared_ptr<detail::Channel> channel_;
};

std::pair<InputSender, InputReceiver> input_queue(std::size_t capacity = kInputChunks);

}  // namespace server::terminal

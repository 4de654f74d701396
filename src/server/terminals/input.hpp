// The input of a terminal: byte chunks from request handlers to its pseudo-terminal. A chunk that
// nothing waits before is written at once, as far as the terminal takes it; the rest waits, at
// most `kInputChunks` chunks, and is written, in order, as the terminal takes more. A sender that
// finds the queue full may wait for room (`InputQueue::when_room`) and offer its chunk again. A
// text that one writer sends as several chunks (a paste) is written whole (`InputWriter`).
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// The markers between which a program that turned bracketed paste on is given a paste.
inline constexpr std::string_view kPasteStart = "\x1b[200~";
inline constexpr std::string_view kPasteEnd = "\x1b[201~";

namespace detail {
struct Channel;
struct Writer;
}  // namespace detail

// One viewer as it types into terminals. A text that it offers as several chunks, each but the
// last with `more` (a paste), is written whole: from its first chunk until its last is taken, the
// input takes no chunk of another writer, which waits (refused as `Offer::full` until
// `InputQueue::when_room` calls) and is written after it, neither dropped nor put inside the text.
// The writer's own chunks keep the order it offered them in. The hold also ends when the writer
// ends (its viewer went, or the writer is destroyed): a held text whose chunks so far left a
// paste open (their last paste marker is `kPasteStart`) is then closed with `kPasteEnd`, so that
// the program does not take what the other viewers type next as pasted text, and what an ended
// writer offers is dropped. Chunks offered without a
// writer (the server's own input) are never held back.
class InputWriter {
 public:
  InputWriter();
  ~InputWriter();
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;
  // Ends the writer; a second call does nothing. Safe from any thread.
  void end() const;

 private:
  friend class InputQueue;
  std::shared_ptr<detail::Writer> state_;
};

// What became of an offered chunk: written or queued (`taken`, also when it is dropped after a
// failed write or because its writer ended), refused while the queue is full or another writer's
// text is held, or refused because the input is closed.
enum class Offer { taken, full, closed };

// The queue of an input. It offers chunks and tells when there is room, but, unlike the sender,
// does not keep the input open.
class InputQueue {
 public:
  // Writes or queues `chunk` from `from` (none: the server's own) without waiting and moves it out
  // when taken; a refused chunk is left as it was. With `more`, `from`'s text goes on in its next
  // chunk, and the input is held for it until then (see `InputWriter`). After a failed write the
  // terminal takes no more input: chunks are dropped.
  Offer offer(std::string& chunk, const InputWriter* from = nullptr, bool more = false) const;
  // Calls `ready` once, from any thread, when the queue takes a chunk of `from` (room, and no other
  // writer's text held) or the input is closed: at once when that holds now, else as soon as it
  // does. `ready` must not block.
  void when_room(std::function<void()> ready, const InputWriter* from = nullptr) const;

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

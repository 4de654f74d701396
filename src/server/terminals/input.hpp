// The input of a terminal: what its viewers and the server type into its pseudo-terminal.
//
// Whatever the number of viewers, the program sees one terminal: one answer to each question, the
// input of one viewer at a time and never stuck, keys before output.
// - One answer to each question. Every viewer's widget parses the same output and answers the
//   program's queries by itself (cursor position, device attributes, mode, status-string and
//   colour reports); only the answers of one viewer reach the program (`Answers`), else it reads
//   the second answer as typed keys.
// - One viewer at a time. A text that a writer gives in several chunks (a paste) is written whole:
//   no other writer's text, nor the server's own, comes into it (`InputWriter`). Every other text
//   waits its turn in the order it was given, and a writer's texts keep their order.
// - Never stuck. A paste whose writer gave nothing for `kPasteStall`, all it gave taken, while
//   another text waits for it is cut: its end marker is written when it opened a bracketed paste,
//   the texts that waited go once the program took the marker (`kPasteSettle`), and the rest of
//   the paste follows as a paste of its own. So nothing waits long for a viewer that stopped
//   sending (a frozen page, a clipboard read that never ends); only the program, reading slowly,
//   holds a paste and what waits behind it.
// - Keys before output: a chunk that nothing waits before is written at once, on the thread that
//   read it (`loop.hpp`), and its echo goes out ahead of output merged for pacing (`socket.hpp`).
//
// A chunk that nothing waits before is written as far as the terminal takes it; the rest waits, at
// most `kInputChunks` chunks written in order as the terminal takes more, and behind those the
// texts that wait their turn.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace server::terminals {

// How many chunks wait at most to be written; the texts behind them wait their turn.
inline constexpr std::size_t kInputChunks = 16;

// How long a paste's writer may give nothing, all it gave taken, while another text waits for it.
inline constexpr std::chrono::milliseconds kPasteStall{1000};
// After an end marker the input wrote for a paste cut short, and after a signal key (interrupt,
// quit, suspend) typed outside a paste, nothing more is written until the program printed
// something (it read the marker, or handled the signal, and redrew its line) or this long passed.
// A terminal that takes such a key as a signal flushes the input its program has not read yet: an
// interrupt written before the program read the marker would leave it inside the paste, and text
// written right behind an interrupt may be read, and lost, while the program handles the signal.
inline constexpr std::chrono::milliseconds kPasteSettle{250};

// Where the input goes.
struct InputPort {
  int fd = -1;  // writes without waiting; open while `keep` is held
  // Calls `ready` once, from any thread, when `fd` takes more bytes or cannot take any more.
  std::function<void(std::function<void()> ready)> when_writable;
  // Calls `due` once, from any thread, after `delay`.
  std::function<void(std::chrono::steady_clock::duration delay, std::function<void()> due)> after;
  // Calls `printed` once, from any thread, when the terminal next prints or can print no more.
  std::function<void(std::function<void()> printed)> when_output;
  std::shared_ptr<void> keep;
};

// The markers between which a program that turned bracketed paste on is given a paste.
inline constexpr std::string_view kPasteStart = "\x1b[200~";
inline constexpr std::string_view kPasteEnd = "\x1b[201~";

namespace detail {
struct Channel;
struct Writer;
}  // namespace detail

// A text on its way to an input, with its writer (none: the server's own) and whether the
// writer's text goes on in its next chunk.
struct Typed {
  std::string text;
  bool more = false;
  std::shared_ptr<detail::Writer> by = nullptr;
};

// One viewer as it types into terminals. A text that it offers as several chunks, each but the
// last with `more` (a paste), is written whole: from its first chunk until its last is taken, the
// input takes no text of another writer, which waits its turn. The hold ends early when the
// paste stalls (`kPasteStall`) or its writer ends before its last chunk (its viewer went, or the
// writer is destroyed): a paste whose chunks so far left a bracketed paste open (their last paste
// marker is `kPasteStart`) is then closed with `kPasteEnd`, so that the program takes neither what
// the other viewers type next as pasted text nor the rest of a stalled paste as typed keys; the
// rest of a stalled paste, when it comes, is opened with `kPasteStart` again. What a writer gave
// before it ended is still written in its turn, then its text is ended as above: a viewer that
// attaches again sees its earlier keys go before its new connection's. (Beyond `kEndedLimit` of
// such text in one input, an ending writer's waiting text is dropped instead.)
class InputWriter {
 public:
  InputWriter();
  // Ends the writer, unless it was moved from.
  ~InputWriter();
  InputWriter(InputWriter&&) noexcept = default;
  InputWriter& operator=(InputWriter&&) = delete;
  // Ends the writer; a second call does nothing. Safe from any thread.
  void end() const;
  // `text` as this writer's.
  Typed typed(std::string text, bool more = false) const;
  // The bytes of this writer's texts that an input holds waiting for their turn.
  std::size_t waiting() const;
  // Calls `progress` (from any thread, never under an input's lock) whenever `waiting` falls.
  void on_progress(std::function<void()> progress) const;

 private:
  friend class Answers;
  std::shared_ptr<detail::Writer> state_;
};

// The most bytes of text of ended writers that one input keeps waiting.
inline constexpr std::size_t kEndedLimit = 1024 * 1024;

// What became of an offered text: written, queued or waiting its turn (`taken`, also when it is
// dropped after a failed write or because its writer ended), or refused because the input is
// closed.
enum class Offer { taken, closed };

// The queue of an input. It takes texts, but, unlike the sender, does not keep the input open.
class InputQueue {
 public:
  // Writes `text` without waiting, or keeps it until its turn (see `InputWriter`). After a failed
  // write the terminal takes no more input: texts are dropped.
  Offer offer(Typed text) const;

 private:
  friend class InputSender;
  std::shared_ptr<detail::Channel> channel_;
};

// The sending end. The input closes when the last copy of the sender goes; the chunks being
// written then are still written, the texts waiting their turn are dropped.
class InputSender {
 public:
  // Offers a text of the server's own; false when the input is closed.
  bool try_send(std::string chunk) const;
  InputQueue queue() const;

 private:
  friend InputSender input_sender(InputPort port, std::size_t capacity);
  struct Closer;
  std::shared_ptr<Closer> closer_;
};

InputSender input_sender(InputPort port, std::size_t capacity = kInputChunks);

// The viewers of one terminal as they answer its program. The answers of one viewer, the
// answerer, reach the program: of the viewers whose writer has not ended, the one that last typed
// text or gave a size, or, before any did, the first to join. Each viewer answers, in order,
// every query of the output that came after it joined, so a viewer's answers are counted in the
// numbering of the answers that reached the program: an answer whose query was answered already,
// by this or an earlier answerer, is dropped, and when the answerer changes while a query is on
// its way, the program gets its answer once at most. A viewer joins in the same hold of the
// `Inner` lock as it subscribes to the output, and answers are counted under that lock, so no
// answer to a query it will answer itself is counted before it joins. With no viewer, nothing
// answers. Safe from any thread.
class Answers : public std::enable_shared_from_this<Answers> {
 public:
  // The viewer joins; it leaves as its writer ends. The caller holds the `Answers` in a
  // `std::shared_ptr`.
  void join(const InputWriter& viewer);
  // The viewer typed text or gave a size: from now on it answers.
  void active(const InputWriter& viewer);
  // Counts an answer of the viewer; whether it goes to the program.
  bool passes(const InputWriter& viewer);

 private:
  struct Member {
    std::uint64_t joined = 0;  // the order of joining
    std::uint64_t active = 0;  // the order of the last activity; 0: none yet
    std::uint64_t offset = 0;  // the answers that reached the program before it joined
    std::uint64_t given = 0;   // its answers
  };
  friend class InputWriter;
  void leave(const detail::Writer* viewer);
  const detail::Writer* answerer() const;
  std::mutex mutex_;
  std::map<const detail::Writer*, Member> members_;
  std::uint64_t joins_ = 0, activities_ = 0;
  std::uint64_t answered_ = 0;  // the number of the last answer that reached the program
};

namespace testing {
// Replaces `kPasteStall` for the inputs made afterwards; zero restores it.
void set_paste_stall(std::chrono::milliseconds stall);
}  // namespace testing

}  // namespace server::terminals

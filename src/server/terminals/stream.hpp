// The pure pieces of a terminal's output stream: the UTF-8 decoder of a reader thread, the
// window-title parser, and the scrollback with its cap.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace server::terminals {

// The most bytes of scrollback a terminal keeps.
inline constexpr std::size_t kScrollbackCap = 2 * 1024 * 1024;
// The longest OSC payload the title parser holds; a longer one is dropped.
inline constexpr std::size_t kOscLimit = 8192;
// The most characters of a title.
inline constexpr std::size_t kTitleChars = 256;

// Where the kept tail of `text` (valid UTF-8) starts under `cap`: 0 when it fits, else the first
// character boundary at or after `size - cap`. The kept tail never starts inside a character.
std::size_t cap_start(std::string_view text, std::size_t cap = kScrollbackCap);
// Cuts `text` to its kept tail.
void apply_cap(std::string& text, std::size_t cap = kScrollbackCap);

// Turns the bytes of successive reads into text. A character split across reads comes out
// whole with the read that completes it; each maximal invalid subsequence becomes one U+FFFD.
struct Decoder {
  std::string carry;  // the start of a character that the last read cut off

  std::string push(std::string_view bytes);
  // What is left at the end of the stream, each invalid sequence as U+FFFD.
  std::string finish();
};

// Finds the window titles (OSC 0 and OSC 2) in output text, across chunks.
struct Osc {
  std::string buffer;  // the payload of the sequence being read
  bool active = false;  // inside a sequence
  bool escape = false;  // the previous character was ESC

  // The titles that end in `text` (valid UTF-8), in order; the state carries over.
  std::vector<std::string> push(std::string_view text);
};

// The scrollback text. It is always at most the cap; appending to a full one trims the store in
// steps of at least a quarter of the cap, so an append does not move the whole text.
class Scrollback {
 public:
  Scrollback() = default;
  explicit Scrollback(std::string text);
  std::string_view view() const { return std::string_view(store_).substr(start_); }
  std::size_t size() const { return store_.size() - start_; }
  bool empty() const { return size() == 0; }
  std::string str() const { return std::string(view()); }
  // Appends valid UTF-8 text and applies the cap.
  void append(std::string_view text);

 private:
  std::string store_;
  std::size_t start_ = 0;  // where the observed text begins in `store_`
};

}  // namespace server::terminals

// The screen model of a terminal: what its visible screen shows after the output so far.
// Touched only under the `Inner` lock, like the `Terminal` that holds it.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace server::terminals {

// The size of a new screen.
inline constexpr int kRows = 32;
inline constexpr int kCols = 120;
// The largest screen model kept, whatever size the terminal gets: every cell costs memory.
inline constexpr int kMaxCells = 500;

class Screen {
 public:
  // A blank screen of 32 rows by 120 columns, reading UTF-8, with the alternate screen and
  // without scrollback of its own.
  Screen();
  ~Screen();
  Screen(Screen&&) noexcept;
  Screen& operator=(Screen&&) noexcept;

  // Feeds output text as the terminal delivers it. Answers to queries of the output (cursor
  // position, device attributes) are dropped: the process's real terminal is the client.
  void write(std::string_view output);
  // Resizes to the terminal's size, each dimension kept within 1 to 500.
  void resize(int rows, int cols);
  int rows() const;
  int cols() const;
  // The visible text: each row without its trailing blanks, rows joined by line feeds, blank
  // rows at the end left out.
  std::string text() const;
  // How many bytes of answers the model produced and dropped so far.
  std::size_t dropped() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace server::terminals

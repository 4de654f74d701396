/*
 * Keeps a terminal's visible screen as a libvterm cell grid. Output bytes go through the parser,
 * which updates the grid, and the text is read back from it row by row. The state sits in a
 * heap-allocated `Impl`, whose address does not change when the `Screen` is moved; a moved-from
 * `Screen` has none and can only be destroyed or assigned to.
 */
#include "server/terminals/screen.hpp"

#include <algorithm>
#include <vector>

#include <vterm.h>

namespace server::terminals {

struct Screen::Impl {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  std::size_t dropped = 0;

  Impl() {
    vt = vterm_new(kRows, kCols);
    vterm_set_utf8(vt, 1);
    // libvterm keeps `this` for later calls, so an `Impl` must stay at one address: hence no
    // copies.
    vterm_output_set_callback(vt, &Impl::discard, this);
    screen = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
  }
  // Frees the screen layer too, which belongs to `vt`.
  ~Impl() { vterm_free(vt); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  static void discard(const char*, std::size_t len, void* user) { static_cast<Impl*>(user)->dropped += len; }
};

Screen::Screen() : impl_(std::make_unique<Impl>()) {}
Screen::~Screen() = default;
Screen::Screen(Screen&&) noexcept = default;
Screen& Screen::operator=(Screen&&) noexcept = default;

void Screen::write(std::string_view output) {
  if (output.empty()) return;
  vterm_input_write(impl_->vt, output.data(), output.size());
}

void Screen::resize(int rows, int cols) {
  // A size of 0 rows by 900 columns becomes 1 by 500.
  vterm_set_size(impl_->vt, std::clamp(rows, 1, kMaxCells), std::clamp(cols, 1, kMaxCells));
}

int Screen::rows() const {
  int rows = 0, cols = 0;
  vterm_get_size(impl_->vt, &rows, &cols);
  return rows;
}

int Screen::cols() const {
  int rows = 0, cols = 0;
  vterm_get_size(impl_->vt, &rows, &cols);
  return cols;
}

std::string Screen::text() const {
  int rows = 0, cols = 0;
  vterm_get_size(impl_->vt, &rows, &cols);
  // A cell holds at most a few code points of at most 4 bytes each.
  std::vector<char> buffer(static_cast<std::size_t>(cols) * 4 * VTERM_MAX_CHARS_PER_CELL + 1);
  std::string out;
  std::size_t kept = 0;  // the length of `out` up to its last non-blank row
  for (int row = 0; row < rows; ++row) {
    // The end row and end column are exclusive.
    VTermRect rect{row, row + 1, 0, cols};
    std::size_t n = vterm_screen_get_text(impl_->screen, buffer.data(), buffer.size(), rect);
    std::string_view line(buffer.data(), std::min(n, buffer.size()));
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (row > 0) out += '\n';
    out.append(line);
    if (!line.empty()) kept = out.size();
  }
  // Rows "a", "", "b", "" build "a\n\nb\n"; `kept` is 4, so the inner blank row stays and the last
  // line feed goes.
  out.resize(kept);
  return out;
}

std::size_t Screen::dropped() const { return impl_->dropped; }

}  // namespace server::terminals

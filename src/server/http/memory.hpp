// The memory that connections leave behind: what a flood of them, or a large body or answer, frees
// goes back to the system once they are gone.
#pragma once
#include <cstddef>

namespace http {

// One connection, event stream or upgraded socket alive, counted for as long as the value lives
// (a moved-from value counts nothing). Once the ones alive have ebbed to an eighth of their most
// since the memory was last given back, and at least kFlood of them have gone meanwhile, the
// memory they freed is given back (`give_back_memory`), and once more a second later for what
// their tasks free once they notice: a flood frees much at once, which the allocator would
// otherwise keep.
class Held {
 public:
  static constexpr int kFlood = 16;

  Held();
  ~Held();
  Held(Held&& other) noexcept;
  Held& operator=(Held&& other) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  bool counted_ = true;
  void release();
};

// Gives the memory that is free in the allocator back to the system, on the blocking pool. Calls
// that come while one waits to run are folded into it; one that comes while it runs is run after.
void give_back_memory();

// A request body at least this large is followed by `give_back_memory` once it is answered: the
// value read from it may have taken many times its size.
inline constexpr std::size_t kLargeBody = 1024 * 1024;

}  // namespace http

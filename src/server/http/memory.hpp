// The memory that connections leave behind: what a flood of them frees goes back to the system
// once they are gone.
#pragma once

namespace http {

// One connection, event stream or upgraded socket alive, counted for as long as the value lives
// (a moved-from value counts nothing). Once the ones alive have ebbed to an eighth of their most
// since the memory was last given back, and at least kFlood of them have gone meanwhile, the
// memory they freed is given back (`runtime::give_back_memory`), and once more a second later
// for what their tasks free once they notice: a flood frees much at once, which the allocator
// would otherwise keep.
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

}  // namespace http

// The allocator's hold on memory: how many arenas it keeps, giving freed memory back, and the room
// of a text of many MiB.
#pragma once
#include <cstddef>
#include <string>

namespace platform {

// Bounds the allocator's arenas to `arenas` (at least 1), and fixes the sizes from which a block
// is mapped apart (4 MiB) and from which an arena's free top is given back (1 MiB). Call before
// any thread starts: threads share the bounded arenas instead of keeping one each, whose freed
// memory stays resident.
void bound_allocator_arenas(unsigned arenas);

// Attaches the calling thread to its allocator arena now, with an allocation. A thread is
// attached at its first allocation: to a new arena while fewer than the bound exist, else to one
// already in use (in turn, the first that no other thread holds at that moment), and it keeps that
// arena. Threads that call this one before any other new thread allocates have an arena each, as
// many as the bound allows beside the first thread's own.
void take_allocator_arena();

// Gives the memory that is free in every arena back to the system. Costs time in proportion to
// the heap: the server calls it through `runtime::give_back_memory` alone.
void release_free_memory();

// The room of a text of many MiB that is about to be written, such as a command's whole output or
// a long answer. Each 4 KiB page of new room costs a page fault when first written, and on some
// virtual machines a fault is dear (10 µs and more: 25 ms for 8 MiB). Room of at least
// kLargeRoom is asked of the kernel in huge pages where it allows them (transparent huge pages on
// request): one fault per 2 MiB. Only while this object lives: once the text is written, its pages
// stay as they came, and the kernel is not asked to gather that memory into huge pages later,
// when the allocator has given it to other uses.
class LargeText {
 public:
  static constexpr std::size_t kLargeRoom = 2 * 1024 * 1024;

  explicit LargeText(std::string& text) : text_(text) {}
  LargeText(const LargeText&) = delete;
  LargeText& operator=(const LargeText&) = delete;
  ~LargeText();

  // Makes room for at least `capacity` bytes in the text, keeping what it holds.
  void reserve(std::size_t capacity);

 private:
  std::string& text_;
  char* asked_ = nullptr;  // the whole huge pages of the room asked for, if any
  std::size_t asked_bytes_ = 0;
  void forget();
};

}  // namespace platform

#include "platform/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace platform {

void bound_allocator_arenas(unsigned arenas) { ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, arenas))); }

void release_free_memory() { ::malloc_trim(0); }

namespace {
constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
}  // namespace

LargeText::~LargeText() { forget(); }

void LargeText::forget() {
  if (asked_) (void)::madvise(asked_, asked_bytes_, MADV_NOHUGEPAGE);
  asked_ = nullptr;
  asked_bytes_ = 0;
}

void LargeText::reserve(std::size_t capacity) {
  if (capacity <= text_.capacity()) return;
  if (capacity < kLargeRoom) {
    text_.reserve(capacity);
    return;
  }
  // The new room is asked for before the text is copied into it: the copy is its first write.
  std::string room;
  room.reserve(capacity);
  forget();
  auto begin = (reinterpret_cast<std::uintptr_t>(room.data()) + kHugePage - 1) & ~(kHugePage - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(room.data()) + room.capacity()) & ~(kHugePage - 1);
  if (begin < end && ::madvise(reinterpret_cast<char*>(begin), end - begin, MADV_HUGEPAGE) == 0) {
    asked_ = reinterpret_cast<char*>(begin);
    asked_bytes_ = end - begin;
  }
  room.append(text_);
  text_.swap(room);
}

}  // namespace platform

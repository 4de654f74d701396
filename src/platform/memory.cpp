#include "platform/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace platform {

namespace {
// Blocks at least this large are mapped apart and unmapped when freed.
constexpr std::size_t kMmapThreshold = 4 * 1024 * 1024;
// An arena's free top beyond this goes back to the system when a block is freed.
constexpr std::size_t kTrimThreshold = 1024 * 1024;
}  // namespace

void bound_allocator_arenas(unsigned arenas) {
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, arenas)));
  // Fixed thresholds: left to itself, the allocator raises both after a large block is freed (up
  // to 32 and 64 MiB), and the free top of a thread's arena, which `release_free_memory` does not
  // reach, then stays resident up to that size in every arena.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
}

void take_allocator_arena() {
  // Through a volatile pointer: the compiler may not drop the pair as an allocation never used.
  void* volatile block = std::malloc(1);
  std::free(block);
}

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

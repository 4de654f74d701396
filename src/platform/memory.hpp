// The allocator's hold on memory: how many arenas it keeps, and giving freed memory back.
#pragma once
#include <cstddef>

namespace platform {

// Bounds the allocator's arenas to `arenas` (at least 1). Call before any thread starts: threads
// share the bounded arenas instead of keeping one each, whose freed memory stays resident.
void bound_allocator_arenas(unsigned arenas);

// Gives the memory that is free in every arena back to the system. Costs time in proportion to
// the heap: call it after work that freed much, not per request.
void release_free_memory();

// Answers at least this large are followed by `release_free_memory`.
inline constexpr std::size_t kLargeAnswer = 4 * 1024 * 1024;

}  // namespace platform

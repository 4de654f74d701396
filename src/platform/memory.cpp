#include "platform/memory.hpp"

#include <malloc.h>

#include <algorithm>

namespace platform {

void bound_allocator_arenas(unsigned arenas) { ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, arenas))); }

void release_free_memory() { ::malloc_trim(0); }

}  // namespace platform

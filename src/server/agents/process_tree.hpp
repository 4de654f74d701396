// The killing of a process tree from the bottom up.
#pragma once
#include <sys/types.h>

#include <cstddef>

namespace server::agents {

// The most children of one process that `kill_descendants` sees, and the deepest level it visits.
inline constexpr std::size_t kMaxChildren = 4096;
inline constexpr int kMaxDepth = 32;

// Kills every descendant of `pid` from the bottom up: each child is stopped (SIGSTOP) before its
// own children are visited, then killed (SIGKILL). `pid` itself gets no signal; a pid of 0 or
// less none at all. Processes more than 33 levels below `pid` are not reached, and at most 4,096
// children of any one process are seen. Processes that vanish and signals that fail are passed
// over.
void kill_descendants(pid_t pid);

}  // namespace server::agents

#include "server/agents/process_tree.hpp"

#include <signal.h>

#include "platform/proc.hpp"

namespace server::agents {

namespace {

void walk(pid_t pid, int depth) {
  if (pid <= 0 || depth > kMaxDepth) return;
  auto children = platform::proc::children(pid);
  if (children.size() > kMaxChildren) children.resize(kMaxChildren);
  for (pid_t child : children) {
    if (child <= 0) continue;
    // Stopped first, so that it cannot start new processes while its children are visited.
    ::kill(child, SIGSTOP);
    walk(child, depth + 1);
    ::kill(child, SIGKILL);
  }
}

}  // namespace

void kill_descendants(pid_t pid) { walk(pid, 0); }

}  // namespace server::agents

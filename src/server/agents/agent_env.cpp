/*
 * Picks names out of the process environment by comparing each with a list of exact names, then
 * with a list of prefixes.
 */
#include "server/agents/agent_env.hpp"

#include <string_view>

extern char** environ;

namespace server::agents {

namespace {

constexpr std::string_view kAgentNames[] = {"CLAUDECODE", "CLAUDE_PID", "CLAUDE_EFFORT", "CODEX_THREAD_ID"};
constexpr std::string_view kAgentPrefixes[] = {
    "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_EXECPATH",   "CLAUDE_CODE_SSE_PORT", "CLAUDE_CODE_SESSION_",
    "CLAUDE_CODE_CHILD_SESSION", "CLAUDE_CODE_MESSAGING_", "CODEX_SANDBOX",
};

bool agent_variable(std::string_view name) {
  for (auto exact : kAgentNames)
    if (name == exact) return true;
  for (auto prefix : kAgentPrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

}  // namespace

std::vector<std::string> inherited_agent_env() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    // Without a '=', find gives npos and substr keeps the whole entry as the name.
    std::string_view name = entry.substr(0, entry.find('='));
    // Stored as a string of its own, since the view points into the environment's memory.
    if (agent_variable(name)) names.emplace_back(name);
  }
  return names;
}

}  // namespace server::agents

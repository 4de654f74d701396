// The agent-session variables of the server's environment, which no agent child may inherit.
#pragma once
#include <string>
#include <vector>

namespace server::agents {

// The names in the server's environment, read now and in its order, that an agent session sets
// in the processes it starts: exactly "CLAUDECODE", "CLAUDE_PID", "CLAUDE_EFFORT" or
// "CODEX_THREAD_ID", or beginning with one of "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_EXECPATH",
// "CLAUDE_CODE_SSE_PORT", "CLAUDE_CODE_SESSION_", "CLAUDE_CODE_CHILD_SESSION",
// "CLAUDE_CODE_MESSAGING_" or "CODEX_SANDBOX" (case-sensitive). Every agent child starts without
// them.
std::vector<std::string> inherited_agent_env();

}  // namespace server::agents

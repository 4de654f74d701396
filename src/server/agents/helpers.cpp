/*
 * Supports the running of agent programs with bounded probe runs, the killing of process trees,
 * set-up commands and capped file reads. A probe first removes the variables that
 * inherited_agent_env finds in the server's own environment, then runs the command, and probe
 * condenses the output into an answer. Failures come back as an empty optional without a reason.
 */
#include "server/agents/helpers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/proc.hpp"
#include "server/core/fd.hpp"
#include "server/core/runtime.hpp"
#include "server/core/text.hpp"

extern char** environ;

namespace engines {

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

// Kills the descendants of pid but not pid itself. A child's own children are visited before it is
// killed, because once it is dead they get another parent and can no longer be found through it.
// At the depth limit a child is still killed, but its children are not looked up.
void walk(pid_t pid, int depth) {
  if (pid <= 0 || depth > kMaxDepth) return;
  auto children = platform::proc::children(pid);
  if (children.size() > kMaxChildren) children.resize(kMaxChildren);
  for (pid_t child : children) {
    // Given 0 or a negative number, kill would signal a process group or more instead of one
    // process.
    if (child <= 0) continue;
    // Stopped first, so that it cannot start new processes while its children are visited.
    ::kill(child, SIGSTOP);
    walk(child, depth + 1);
    ::kill(child, SIGKILL);
  }
}

}  // namespace

asio::awaitable<std::optional<process::Output>> probe_output(process::Command command) {
  for (auto& name : inherited_agent_env()) command.remove_env(std::move(name));
  runtime::Token never;
  auto run = process::try_output(std::move(command), kProbeLimit, never, kProbeCap, process::Overflow::Stop);
  auto ran = co_await std::move(run);
  if (!ran) co_return std::nullopt;
  co_return std::move(*ran);
}

asio::awaitable<std::optional<ProbeAnswer>> probe(process::Command command) {
  auto run = probe_output(std::move(command));
  auto ran = co_await std::move(run);
  // A program that ran and failed still gives an answer, with a false success flag; nothing is
  // returned only when the run itself gave no result.
  if (!ran) co_return std::nullopt;
  std::string joined = std::move(ran->out);
  joined += '\n';
  joined += ran->err;
  std::string decoded = text::lossy_utf8(joined);
  co_return ProbeAnswer{ran->status.success(), std::string(text::trim(decoded))};
}

std::vector<std::string> inherited_agent_env() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    if (agent_variable(name)) names.emplace_back(name);
  }
  return names;
}

void kill_descendants(pid_t pid) { walk(pid, 0); }

std::optional<std::string> setup_command(std::string_view engine, std::string_view action) {
  struct Commands {
    std::string_view engine, install, login;
  };
  static constexpr Commands kCommands[] = {
      {"claude", "curl -fsSL https://claude.ai/install.sh | bash", "claude auth login"},
      {"codex", "npm install -g @openai/codex", "codex login"},
      {"gemini", "npm install -g @google/gemini-cli", "gemini"},
      {"opencode", "curl -fsSL https://opencode.ai/install | bash", "opencode auth login"},
  };
  for (const auto& c : kCommands) {
    if (c.engine != engine) continue;
    if (action == "install") return std::string(c.install);
    if (action == "login") return std::string(c.login);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> read_capped(const std::filesystem::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  server::UniqueFd file(fd);
  std::string content;
  char buffer[16384];
  while (content.size() < limit) {
    // Keeps the total from passing limit: with a limit of 20000, full reads ask for 16384 and then
    // 3616 bytes.
    std::size_t want = std::min(sizeof buffer, limit - content.size());
    ssize_t n = ::read(file.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  // The cap counts bytes, so it can split a character: a limit of 4 on "abcé", five bytes long,
  // leaves half of the é and returns nothing.
  if (!text::valid_utf8(content)) return std::nullopt;
  return content;
}

}  // namespace engines

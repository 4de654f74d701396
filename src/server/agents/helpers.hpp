// Small helpers shared by everything that starts, questions or stops agent programs: the short
// question (`probe`), the agent-session variables that no agent child may inherit, the killing of
// a process tree, the install and log-in commands, and the bounded read of an agent's file.
// None keeps state between calls.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/core/process.hpp"

namespace engines {

// How long a probe may take, reads and wait together.
inline constexpr std::chrono::seconds kProbeLimit{3};
// The most bytes a probe reads of each output stream.
inline constexpr std::size_t kProbeCap = 65536;

struct ProbeAnswer {
  bool success = false;  // the program exited normally with code 0
  // Standard output, a line feed and standard error, invalid UTF-8 replaced by U+FFFD, with
  // white space trimmed at both ends.
  std::string text;
  bool operator==(const ProbeAnswer&) const = default;
};

// Runs `command` as a short question: without the variables of `inherited_agent_env`, standard
// input on the null device, in a process group of its own, reading at most 65,536 bytes of each
// output stream (a program that has more to say blocks), all within 3 s. The whole group gets
// SIGKILL whenever the probe ends, answered or not, and also when the caller drops it. A program
// that cannot start, fails to be read or waited for, or runs past the limit gives no answer;
// nothing is logged.
asio::awaitable<std::optional<ProbeAnswer>> probe(process::Command command);
// The same run as `probe`, answering both streams apart, undecoded.
asio::awaitable<std::optional<process::Output>> probe_output(process::Command command);

// The names in the server's environment, read now and in its order, that an agent session sets
// in the processes it starts: exactly "CLAUDECODE", "CLAUDE_PID", "CLAUDE_EFFORT" or
// "CODEX_THREAD_ID", or beginning with one of "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_EXECPATH",
// "CLAUDE_CODE_SSE_PORT", "CLAUDE_CODE_SESSION_", "CLAUDE_CODE_CHILD_SESSION",
// "CLAUDE_CODE_MESSAGING_" or "CODEX_SANDBOX" (case-sensitive). Every agent child starts without
// them.
std::vector<std::string> inherited_agent_env();

// The most children of one process that `kill_descendants` sees, and the deepest level it visits.
inline constexpr std::size_t kMaxChildren = 4096;
inline constexpr int kMaxDepth = 32;

// Kills every descendant of `pid` from the bottom up: each child is stopped (SIGSTOP) before its
// own children are visited, then killed (SIGKILL). `pid` itself gets no signal; a pid of 0 or
// less none at all. Processes more than 33 levels below `pid` are not reached, and at most 4,096
// children of any one process are seen. Processes that vanish and signals that fail are passed
// over.
void kill_descendants(pid_t pid);

// The command text that installs (action "install") or logs in to (action "login") an engine,
// run by set-up terminals through a login shell. Engine and action are compared exactly; any
// other gives nothing.
std::optional<std::string> setup_command(std::string_view engine, std::string_view action);

// The first `limit` bytes of a file when they are valid UTF-8 (a limit that cuts a character in
// two makes them invalid); nothing for a file that is missing, unreadable or not such text.
std::optional<std::string> read_capped(const std::filesystem::path& path, std::size_t limit);

}  // namespace engines

/*
 * Starts a command on a new pseudo-terminal and later kills what grew out of it. The start hands
 * back the terminal's master side together with the child. The end works from the child's pid and
 * the terminal's id, first down the process tree, then by group, then by repeated scans for the
 * marks a `Sweep` has gathered.
 */
#include "server/terminals/child.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "server/agents/process_tree.hpp"

namespace server::terminals {

namespace {

// HOME of the child's environment; else the user's home folder from the password database.
std::filesystem::path home_folder(const process::Command& command) {
  constexpr std::string_view kHome = "HOME=";
  for (const auto& entry : process::child_environment(command))
    if (entry.starts_with(kHome) && entry.size() > kHome.size()) return entry.substr(kHome.size());
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // The entry's strings lie in `buffer`, so the folder is copied into a path before the function
  // returns.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

}  // namespace

Result<Started> start_on_pty(process::Command command, platform::pty::Size size, const asio::any_io_executor& ex) {
  auto pair = platform::pty::open(size);
  if (!pair) return fail(ApiError::failure("Could not open a pseudo-terminal: " + pair.error().message()));
  std::error_code ec;
  // The error code keeps an unreadable folder from throwing; it counts as missing.
  if (command.dir.empty() || !std::filesystem::is_directory(command.dir, ec)) command.dir = home_folder(command);
  command.terminal = pair->master.slave_name();
  auto child = process::try_spawn(command, ex);
  // The child opened its own slave descriptor: the server's copy goes in every case.
  pair->slave.reset();
  if (!child) return fail(ApiError::bad("Could not start pane: " + child.error().message()));
  return Started{std::move(pair->master), std::move(*child)};
}

Sweep::Sweep() { marks_.variable = std::string(kTerminalVariable); }

void Sweep::add(pid_t child, std::string_view id) {
  if (child > 0) marks_.sessions.insert(child);
  if (!id.empty()) marks_.values.emplace(id);
}

void Sweep::run() {
  if (marks_.empty()) return;
  std::unordered_set<pid_t> killed;
  for (int pass = 0; pass < kSweepPasses; ++pass) {
    bool fresh = false;
    for (pid_t pid : platform::proc::marked(marks_)) {
      // A pid of 0 or less would signal a whole group, and one already killed may still be listed,
      // which must not count as fresh.
      if (pid <= 0 || !killed.insert(pid).second) continue;
      fresh = true;
      ::kill(pid, SIGKILL);
    }
    if (!fresh) return;
  }
}

void end_processes(pid_t child, std::string_view id) {
  // Descendants go first: once the child is dead, its children are re-parented and can't be found
  // through it. Without a child, the id alone guides the sweep.
  if (child > 0) {
    agents::kill_descendants(child);
    ::kill(-child, SIGKILL);
  }
  Sweep sweep;
  sweep.add(child, id);
  sweep.run();
}

std::shared_mutex& reap_lock() {
  static std::shared_mutex lock;
  return lock;
}

// A child ended by signal 9 gives 137.
int exit_code(const std::expected<process::ExitStatus, std::error_code>& status) {
  if (!status) return 1;
  if (status->signal != 0) return 128 + status->signal;
  return status->code;
}

}  // namespace server::terminals

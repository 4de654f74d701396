// A child process on a pseudo-terminal of its own: the one way a terminal's process starts.
#pragma once
#include <sys/types.h>

#include <expected>
#include <shared_mutex>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>

#include "platform/proc.hpp"
#include "platform/pty.hpp"
#include "server/core/error.hpp"
#include "server/core/process.hpp"

namespace server::terminals {

struct Started {
  platform::pty::Master master;
  process::Child child;  // leads a new session and process group; the terminal is its own
};

// Opens a pseudo-terminal of `size` and starts `command` on it through the server's one child
// start: the child leads a new session (group = session = its pid) with the terminal as its
// controlling terminal and as all three standard streams, and holds no other descriptor of the
// server. A working folder that is empty or not an existing folder becomes the home folder (HOME
// of the child's environment, else the user's entry in the password database). The server's
// copy of the slave side is closed before it returns. A terminal that cannot be opened is the
// internal error (logged); a child that cannot start is 400 "Could not start pane: {cause}".
Result<Started> start_on_pty(process::Command command, platform::pty::Size size, const asio::any_io_executor& ex);

// The variable that carries, in the environment of the child of a pane or set-up terminal, the id
// the terminal is registered under. Every process started from that terminal inherits it, also
// one that left the child's session or was re-parented, so it tells which processes belong to the
// terminal.
inline constexpr std::string_view kTerminalVariable = "CORVELANE_PANE_ID";

// The processes of one or more terminals whose process ends, killed together in one pass over
// the process table: for each terminal every member of its child's session and every process
// whose environment names the terminal's id.
class Sweep {
 public:
  Sweep();
  // Adds the terminal registered under `id`; `child` is its child (the leader of its session), 0
  // or less when none is known.
  void add(pid_t child, std::string_view id);
  // SIGKILL to every process marked. Passes are repeated until one finds no process that was not
  // killed already (a child forked during a pass is found by the next), at most `kSweepPasses`. A session id is only safe to use while its leader is a child of the
  // server that was not reaped yet: the id is then still its own.
  void run();

 private:
  platform::proc::Marks marks_;
};
inline constexpr int kSweepPasses = 8;

// Ends every process of the terminal registered under `id` whose child is `child` (not reaped
// yet): the child's descendants, stopped before they are killed, its process group, its session
// and every process whose environment names `id`. The child itself is killed with its group.
void end_processes(pid_t child, std::string_view id);

// Held shared by a kill that uses a terminal child's session id, and alone by the reap of a
// terminal's child: a session id is not taken by another process while a kill uses it.
std::shared_mutex& reap_lock();

// The exit code a terminal reports for its child: the exit status, 128 + the signal for a child
// that a signal ended, 1 when the wait failed.
int exit_code(const std::expected<process::ExitStatus, std::error_code>& status);

}  // namespace server::terminals

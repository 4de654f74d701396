// A child process on a pseudo-terminal of its own: the one way a terminal's process starts.
#pragma once
#include <expected>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>

#include "platform/pty.hpp"
#include "server/core/error.hpp"
#include "server/core/process.hpp"

namespace server::terminal {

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

// The exit code a terminal reports for its child: the exit status, 128 + the signal for a child
// that a signal ended, 1 when the wait failed.
int exit_code(const std::expected<process::ExitStatus, std::error_code>& status);

}  // namespace server::terminal

// A terminal's output on its way to viewers and to the pane's title and status, the one change
// of a pane's status, and the housekeeping pass of every live terminal.
#pragma once
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/core/error.hpp"
#include "server/core/record.hpp"
#include "server/state/state.hpp"

namespace server::terminals {

struct Terminal;

// Takes one decoded batch of output of the process of `t`, registered under `id`: scrollback,
// screen, titles, the output frame, and the pane's title and screen status. Output of a stopped
// terminal (replaced or removed) is dropped. The batch goes to the terminal under its `out` lock
// alone; the `Inner` lock is taken only for the first batch of a process (the input held until
// then), for a title, and for an agent pane whose screen decides its status before its first
// hook.
void receive(const State& state, const std::string& id, Terminal& t, std::string_view text, bool first);

// True when lower-cased screen text shows a question that waits for the user.
bool needs_user(std::string_view text);

// Cleans a window title: spinner characters in front and white space removed, and `folder`
// (with its separators) cut off the end. May come out empty.
std::string clean_title(std::string_view title, std::string_view folder);

// Sets the pane record's status (and "updatedAt") and raises the notification of "done", "error"
// and "waiting". Nothing when the status is already `status`. Reads see the change at once; the
// store writes run once the `Inner` lock is let go, in order, each event published after its
// write (`Inner::updated_later`). The caller holds the `Inner` lock; `record` is changed in place
// even when the record is gone.
Status transition(Inner& inner, Json& record, const std::string& status);

// One housekeeping pass over every terminal under the `Inner` lock: set-up and resume-guard
// expiry, a shell's startup input and the time-based status rules. The scrollbacks that are due
// (changed, the last save at least a second ago, and the output quiet for half a second or the
// last save four seconds old) are copied and queued for saving after the lock is let go.
void poll_terminals(const State& state);

// Runs `poll_terminals` on the blocking pool every 400 ms, the first at once, until shutdown.
boost::asio::awaitable<void> monitor(State state);

}  // namespace server::terminals

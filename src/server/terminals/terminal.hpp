// Live pseudo-terminal sessions of panes and set-up terminals.
#pragma once
#include <boost/asio/awaitable.hpp>

namespace server {
class State;
}

namespace server::terminal {

struct Terminal;

// Stops one live terminal in place; never fails. Called again it changes nothing more.
void stop(Terminal& terminal);

// The terminal monitor: checks the live terminals every 400 ms until shutdown.
boost::asio::awaitable<void> monitor(State state);

}  // namespace server::terminal

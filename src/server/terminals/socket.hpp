// The WebSocket of a terminal viewer. Only socket.cpp speaks WebSocket; this header brings no
// Beast.
#pragma once
#include <cstddef>
#include <string>

#include "server/http/router.hpp"
#include "server/state/state.hpp"

namespace server::terminal {

// The most bytes of one incoming WebSocket message; a longer one ends the connection.
inline constexpr std::size_t kMessageLimit = 256 * 1024;

// GET /panes/{id}/terminal. Under one hold of the `Inner` lock: the pane must exist (404 "Not
// found") and not be a browser pane (400 "Browser panes have no terminal"); a replay-only
// terminal is registered for a pane that has none; the viewer subscribes to its output, copies
// its scrollback and, for a pane that is not alive, takes the stored exit code (null when none).
// Answers the upgrade that then serves the connection: the replay, the exit frame, then live
// output and the client's frames until shutdown, the end of the output, a lag, or the client
// going. A request that is not a WebSocket upgrade answers 400.
http::Response attach(const State& state, const std::string& id, http::Request& request);

}  // namespace server::terminal

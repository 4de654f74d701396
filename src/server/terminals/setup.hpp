// Set-up terminals: an engine's install or log-in command, run by the login shell on a
// pseudo-terminal of its own so that the user can watch it and answer it. A set-up terminal
// belongs to no pane: it lives only in `Inner::terminals` under its set-up id, is never saved,
// and is dropped 600 s after its process ended.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/api/body.hpp"
#include "server/core/error.hpp"
#include "server/core/record.hpp"
#include "server/http/router.hpp"
#include "server/state/state.hpp"

namespace server::terminals {

// The most set-up terminals whose process runs at once.
inline constexpr std::size_t kSetupRunning = 4;
// The most bytes of the body's "engine" and "action".
inline constexpr std::size_t kSetupFieldLimit = 32;

// The command a set-up of `engine` runs in test mode: the value of CORVELANE_SETUP_COMMAND_
// followed by the engine upper-cased, when it is set and valid UTF-8.
std::optional<std::string> setup_override(std::string_view engine);

// POST /setup with the body {"engine","action"}: the checks of the body, the known pair's command
// (in test mode replaced by `setup_override`, which is then required), and the start, on the
// blocking pool, of that command under the login shell's "-lc" in the canonical home folder.
// The running set-up terminals are counted and the new one registered under one hold of the
// `Inner` lock, so no more than `kSetupRunning` ever run. Answers {"command","id"}; a refusal
// registers nothing.
boost::asio::awaitable<Result<Json>> start_setup(State state, api::Body body);

// GET /setup/{id}/terminal: the terminal WebSocket of a set-up terminal. An id under which no
// set-up terminal is registered (never started, expired, or a pane's) answers 404 "Not found";
// one whose process ended sends its exit code after the replay.
http::Response attach_setup(const State& state, const std::string& id, http::Request& request);

}  // namespace server::terminals

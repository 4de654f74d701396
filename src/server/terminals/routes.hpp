// The routes of the terminal module: the set-up terminals.
#pragma once
#include "server/http/router.hpp"

namespace server {
class State;
}

namespace server::terminals {

// Adds POST "/setup" and GET "/setup/{id}/terminal" (a WebSocket), bound to `state`.
void add_routes(http::Router& table, const State& state);

}  // namespace server::terminals

// The agents' routes: the engine list, usage, the user and the commit-message draft.
#pragma once
#include "server/http/router.hpp"

namespace server {
class State;
}

namespace server::agents {
// Adds GET "/me", GET "/usage", GET "/engines" and POST "/workspaces/{id}/git/message".
void add_routes(http::Router& table, const State& state);
}  // namespace server::agents

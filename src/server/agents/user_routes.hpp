// The engine list, usage and user routes.
#pragma once
#include "server/http/router.hpp"

namespace server {
class State;
}

namespace routes {
// GET "/me", GET "/usage", GET "/engines".
void add_user_routes(http::Router& table, const server::State& state);
}  // namespace routes

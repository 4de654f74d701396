// The thread routes.
#pragma once
#include "server/http/router.hpp"

namespace server {
class State;
}

namespace routes {
// The thread records, their messages and stop.
void add_thread_routes(http::Router& table, const server::State& state);
}  // namespace routes

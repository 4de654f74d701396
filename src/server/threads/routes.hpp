// The thread routes.
#pragma once
#include "server/http/router.hpp"

namespace server {
class State;
}

namespace server::threads {
// Adds the thread records, their messages and stop.
void add_routes(http::Router& table, const State& state);
}  // namespace server::threads

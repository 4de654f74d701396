// The routes of external applications and browser panes.
#pragma once
#include "server/http/router.hpp"

namespace server {
class State;
}

namespace server::browser {
// POST "/browser/check", POST "/browser/open".
void add_routes(http::Router& table, const State& state);
}  // namespace server::browser

namespace server::open {
// GET "/open-targets", POST "/workspaces/{id}/open", POST "/workspaces/{id}/reveal".
void add_routes(http::Router& table, const State& state);
}  // namespace server::open

namespace server::external {
// Adds the routes of both: the browser panes' and the external applications'.
void add_routes(http::Router& table, const State& state);
}  // namespace server::external

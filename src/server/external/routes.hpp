// The routes of external applications and browser panes.
#pragma once
#include "server/http/router.hpp"

namespace server {
class State;
}

namespace server::external {
// POST "/browser/check", POST "/browser/open".
void add_browser_routes(http::Router& table, const State& state);
// GET "/open-targets", POST "/workspaces/{id}/open", POST "/workspaces/{id}/reveal".
void add_open_routes(http::Router& table, const State& state);
// Adds the routes of both: the browser panes' and the external applications'.
void add_routes(http::Router& table, const State& state);
}  // namespace server::external

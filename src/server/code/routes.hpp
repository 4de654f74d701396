// The routes of the code view: tabs, panes, presets, and the routes that join them.
#pragma once
#include "server/http/router.hpp"

namespace server {
class State;
}

namespace server::code {

// Adds the code-view routes, bound to `state`: GET and POST "/tabs", PATCH and DELETE
// "/tabs/{id}", GET and POST "/panes", PATCH and DELETE "/panes/{id}", POST "/panes/{id}/restart",
// GET and POST "/presets", DELETE "/presets/{id}", POST "/presets/{id}/launch", GET
// "/workspaces/{id}/conversations", GET "/panes/{id}/terminal" (a WebSocket), POST
// "/hooks/{id}/{event}".
void add_routes(http::Router& table, const State& state);

}  // namespace server::code

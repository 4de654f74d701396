// The router of the code view: tabs, panes, and the routes that later join them.
#pragma once
#include "server/http/router.hpp"

namespace server {
class State;
}

namespace server::code {

// The code-view routes, bound to `state`, without layers or fallback: GET and POST "/tabs",
// PATCH and DELETE "/tabs/{id}", GET and POST "/panes", PATCH and DELETE "/panes/{id}", POST
// "/panes/{id}/restart", GET and POST "/presets", DELETE "/presets/{id}", POST
// "/presets/{id}/launch", GET "/workspaces/{id}/conversations", GET "/panes/{id}/terminal" (a
// WebSocket), POST "/hooks/{id}/{event}". The route table merges it first, without a prefix.
http::Router router(const State& state);

}  // namespace server::code

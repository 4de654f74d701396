// Shared pieces of the workspace git routes (status, diff, staging and commit).
#pragma once
#include "server/http.hpp"

namespace server {
class State;
}

namespace server::git {

// GET "/workspaces/{id}/git/diff".
void add_diff_route(http::Router& table, const State& state);
// POST "/workspaces/{id}/git/stage", "unstage", "discard" and "commit".
void add_stage_routes(http::Router& table, const State& state);

}  // namespace server::git

// The git routes of a workspace, grouped by topic.
#pragma once
#include <string>

#include "server/git/announce.hpp"
#include "server/http/router.hpp"

namespace server {
class State;
}

namespace server::git {

// Adds the git routes of a workspace.
void add_routes(http::Router& table, const State& state);

// status, diff, stage, unstage, discard, commit
void add_status_routes(http::Router& table, const State& state);
// GET "/workspaces/{id}/git/diff".
void add_diff_route(http::Router& table, const State& state);
// POST "/workspaces/{id}/git/stage", "unstage", "discard" and "commit".
void add_stage_routes(http::Router& table, const State& state);
// branches, checkout, push, pull
void add_branch_routes(http::Router& table, const State& state);

}  // namespace server::git

// The git routes of a workspace, grouped by topic.
#pragma once
#include <string>

#include "server/http.hpp"

namespace server {
class State;
}

namespace server::git {

// Announces "git.changed" {workspaceId} on the activity bus.
void changed(const State& state, const std::string& workspace_id);

// status, diff, stage, unstage, discard, commit
void add_status_routes(http::Router& table, const State& state);
// branches, checkout, push, pull
void add_branch_routes(http::Router& table, const State& state);

}  // namespace server::git

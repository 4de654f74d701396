// The workspace routes: the records, the file search and the folder suggestions.
#pragma once
#include "server/http/router.hpp"

namespace server {
class State;
}

namespace server::workspaces {

// Adds the workspace records, the file search and GET "/fs/suggestions".
void add_routes(http::Router& table, const State& state);

// The workspace records and the file search.
void add_workspace_routes(http::Router& table, const State& state);
// GET "/fs/suggestions".
void add_suggestion_routes(http::Router& table, const State& state);

}  // namespace server::workspaces

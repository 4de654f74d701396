// The workspace file routes.
#pragma once
#include "server/http/router.hpp"

namespace server {
class State;
}

namespace server::files {
// GET and PUT "/workspaces/{id}/file", GET "/workspaces/{id}/file/image", GET "/workspaces/{id}/dir".
void add_routes(http::Router& table, const State& state);
}  // namespace server::files

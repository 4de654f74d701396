/*
 * Registers no workspace routes; the call leaves the table alone.
 */
#include "server/route_tables.hpp"
#include "server/server.hpp"

namespace routes {

void add_workspace_routes(http::Router&, const server::State&) {}

}  // namespace routes

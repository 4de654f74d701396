/*
 * Registers no user routes; the table keeps its earlier entries.
 */
#include "server/route_tables.hpp"
#include "server/server.hpp"

namespace routes {

void add_user_routes(http::Router&, const server::State&) {}

}  // namespace routes

/*
 * Adds no routes; the table passed in stays unchanged.
 */
#include "server/route_tables.hpp"
#include "server/server.hpp"

namespace server::open {

void add_routes(http::Router&, const State&) {}

}  // namespace server::open

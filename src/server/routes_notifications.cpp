/*
 * Registers no notification routes; the table passes through unchanged.
 */
#include "server/route_tables.hpp"
#include "server/server.hpp"

namespace routes {

void add_notification_routes(http::Router&, const server::State&) {}

}  // namespace routes

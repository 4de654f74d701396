/*
 * Registers no thread routes; neither table nor state is used.
 */
#include "server/route_tables.hpp"
#include "server/server.hpp"

namespace routes {

void add_thread_routes(http::Router&, const server::State&) {}

}  // namespace routes

/*
 * Gives the server a route table with no routes, whatever the state.
 */
#include "server/route_tables.hpp"
#include "server/server.hpp"

namespace server::browser {

http::Router router(const State&) { return {}; }

}  // namespace server::browser

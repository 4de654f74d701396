/*
 * Builds a fresh router from empty braces, independent of the state passed.
 */
#include "server/route_tables.hpp"
#include "server/server.hpp"

namespace server::git {

http::Router router(const State&) { return {}; }

}  // namespace server::git

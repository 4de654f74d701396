/*
 * Registers nothing: the table keeps exactly the routes it came with.
 */
#include "server/git_routes.hpp"
#include "server/server.hpp"

namespace server::git {

void add_status_routes(http::Router&, const State&) {}

}  // namespace server::git

/*
 * Leaves the caller's route table unchanged and does not read the state.
 */
#include "server/git_routes.hpp"
#include "server/server.hpp"

namespace server::git {

void add_branch_routes(http::Router&, const State&) {}

}  // namespace server::git

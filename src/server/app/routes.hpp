// The route table of the server: every feature's routes behind the loopback guard and CORS.
#pragma once
#include "server/http/router.hpp"

namespace server {
class State;
}

namespace server::app {

// The finished route table with its layers (body limit, CORS, loopback guard), bound to `state`,
// whose executor and shutdown token the guard's refusal log uses.
http::Handler router(const State& state);

}  // namespace server::app

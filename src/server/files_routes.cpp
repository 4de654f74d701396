#include "server/route_tables.hpp"
#include "server/server.hpp"

namespace server::files {

http::Router router(const State&) { return {}; }

}  // namespace server::files

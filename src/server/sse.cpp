#include "server/route_tables.hpp"
#include "server/server.hpp"

namespace server::sse {

void add_thread_stream(http::Router&, const State&) {}
void add_activity_stream(http::Router&, const State&) {}

}  // namespace server::sse

// The event streams and the notification routes.
#pragma once
#include "server/http/router.hpp"

namespace server {
class State;
}

namespace server::sse {
// GET "/threads/{id}/stream" and GET "/activity/stream".
void add_thread_stream(http::Router& table, const State& state);
void add_activity_stream(http::Router& table, const State& state);
}  // namespace server::sse

namespace routes {
// The notification list and marking read.
void add_notification_routes(http::Router& table, const server::State& state);
}  // namespace routes

namespace server::events {
// Adds the event streams and the notification routes.
void add_routes(http::Router& table, const State& state);
}  // namespace server::events

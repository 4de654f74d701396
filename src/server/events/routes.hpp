// The event streams and the notification routes.
#pragma once
#include "server/http/router.hpp"

namespace server {
class State;
}

namespace server::events {

// Adds the event streams and the notification routes.
void add_routes(http::Router& table, const State& state);

// GET "/threads/{id}/stream" and GET "/activity/stream".
void add_thread_stream(http::Router& table, const State& state);
void add_activity_stream(http::Router& table, const State& state);
// The notification list and marking read.
void add_notification_routes(http::Router& table, const State& state);

}  // namespace server::events

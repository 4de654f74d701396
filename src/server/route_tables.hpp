// The routers and route groups that the route table merges, one per component.
#pragma once
#include "server/http.hpp"

namespace server {
class State;
}

namespace server::browser {
// POST "/browser/check", POST "/browser/open".
http::Router router(const State& state);
}
namespace server::files {
// The workspace file routes: file, file/image, dir.
http::Router router(const State& state);
}
namespace server::git {
// The git routes of a workspace.
http::Router router(const State& state);
}
namespace server::open {
// GET "/open-targets", POST "/workspaces/{id}/open", POST "/workspaces/{id}/reveal".
void add_routes(http::Router& table, const State& state);
}
namespace server::suggestions {
// GET "/fs/suggestions".
void add_routes(http::Router& table, const State& state);
}
namespace server::sse {
// GET "/threads/{id}/stream" and GET "/activity/stream".
void add_thread_stream(http::Router& table, const State& state);
void add_activity_stream(http::Router& table, const State& state);
}

namespace routes {
// GET "/me", GET "/usage", GET "/engines".
void add_user_routes(http::Router& table, const server::State& state);
// The workspace records and the file search.
void add_workspace_routes(http::Router& table, const server::State& state);
// The thread records, their messages and stop.
void add_thread_routes(http::Router& table, const server::State& state);
// The notification list and marking read.
void add_notification_routes(http::Router& table, const server::State& state);
}  // namespace routes

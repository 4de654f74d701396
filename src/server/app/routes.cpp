#include "server/app/routes.hpp"

#include "server/agents/git_message.hpp"
#include "server/agents/user_routes.hpp"
#include "server/api/answer.hpp"
#include "server/code/router.hpp"
#include "server/app/guard.hpp"
#include "server/events/routes.hpp"
#include "server/external/routes.hpp"
#include "server/files/routes.hpp"
#include "server/git/routes.hpp"
#include "server/state/state.hpp"
#include "server/terminals/setup.hpp"
#include "server/threads/routes.hpp"
#include "server/workspaces/routes.hpp"

namespace routes {

http::Handler router(const server::State& state) {
  http::Router table;
  table.merge(server::code::router(state));
  table.add("POST", "/setup", [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = Body::read(req);
    if (!body) co_return error_response(body.error());
    auto task = server::terminal::start_setup(state, std::move(*body));
    auto started = co_await std::move(task);
    co_return answer(started);
  });
  table.add("GET", "/setup/{id}/terminal", [state](http::Request& req) -> asio::awaitable<http::Response> {
    co_return server::terminal::attach_setup(state, req.param("id"), req);
  });
  table.merge(server::browser::router(state));
  table.merge(server::files::router(state));
  // The commit-message route is the agents' own; it closes the git routes.
  http::Router git_routes = server::git::router(state);
  git_message::add_route(git_routes, state);
  table.merge(std::move(git_routes));
  server::open::add_routes(table, state);
  add_user_routes(table, state);
  server::suggestions::add_routes(table, state);
  add_workspace_routes(table, state);
  add_thread_routes(table, state);
  server::sse::add_thread_stream(table, state);
  add_notification_routes(table, state);
  server::sse::add_activity_stream(table, state);
  table.fallback([](http::Request&) -> asio::awaitable<http::Response> {
    co_return error_response(server::ApiError::not_found());
  });
  auto shared = std::make_shared<http::Router>(std::move(table));
  http::Handler inner = [shared](http::Request& request) { return (*shared)(request); };
  return local_only(cors(std::move(inner)));
}

}  // namespace routes

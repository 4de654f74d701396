/*
 * Assembles the handler that serves the API and the JSON answers its routes share. Component
 * routers and route groups are merged into one table, and a fallback gives unmatched requests the
 * common not-found error. The table is wrapped in `cors` and then in `local_only`, which is
 * therefore the outermost layer.
 */
#include "server/routes.hpp"

#include "server/code/router.hpp"
#include "server/guard.hpp"
#include "server/route_tables.hpp"
#include "server/server.hpp"

namespace routes {

http::Response error_response(const server::ApiError& error) {
  return http::Response::json(error.status, {{"error", error.message}});
}

http::Response answer(const server::Result<nlohmann::json>& result) {
  if (!result) return error_response(result.error());
  return http::Response::json(200, *result);
}

http::Handler router(const server::State& state) {
  http::Router table;
  table.merge(server::code::router(state));
  table.merge(server::browser::router(state));
  table.merge(server::files::router(state));
  table.merge(server::git::router(state));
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
  // The handler shares ownership of the table, which therefore outlives this function for as long
  // as the handler exists.
  auto shared = std::make_shared<http::Router>(std::move(table));
  http::Handler inner = [shared](http::Request& request) { return (*shared)(request); };
  return local_only(cors(std::move(inner)));
}

}  // namespace routes

/*
 * Builds the server's one request handler: each feature adds its routes to a table, a fallback
 * answers unmatched requests with the not-found error, and the full table is then shared by the
 * handler's copies.
 */
#include "server/app/routes.hpp"

#include "server/agents/routes.hpp"
#include "server/api/answer.hpp"
#include "server/app/guard.hpp"
#include "server/code/routes.hpp"
#include "server/events/routes.hpp"
#include "server/external/routes.hpp"
#include "server/files/routes.hpp"
#include "server/git/routes.hpp"
#include "server/state/state.hpp"
#include "server/terminals/routes.hpp"
#include "server/threads/routes.hpp"
#include "server/workspaces/routes.hpp"

namespace server::app {

http::Handler router(const State& state) {
  http::Router table;
  code::add_routes(table, state);
  terminals::add_routes(table, state);
  external::add_routes(table, state);
  files::add_routes(table, state);
  git::add_routes(table, state);
  agents::add_routes(table, state);
  workspaces::add_routes(table, state);
  threads::add_routes(table, state);
  events::add_routes(table, state);
  table.fallback([](http::Request&) -> asio::awaitable<http::Response> {
    co_return api::error_response(ApiError::not_found());
  });
  auto shared = std::make_shared<http::Router>(std::move(table));
  http::Handler inner = [shared](http::Request& request) { return (*shared)(request); };
  // local_only wraps cors, so a request it refuses never reaches cors: an OPTIONS request from a
  // foreign origin gets 403, not the 200 that cors gives.
  return local_only(cors(std::move(inner)), RefusalLog(kRejectedNonLocal, state.executor, state.shutdown));
}

}  // namespace server::app

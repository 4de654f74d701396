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

namespace routes {

http::Handler router(const server::State& state) {
  http::Router table;
  server::code::add_routes(table, state);
  server::terminal::add_routes(table, state);
  server::external::add_routes(table, state);
  server::files::add_routes(table, state);
  server::git::add_routes(table, state);
  server::agents::add_routes(table, state);
  server::workspaces::add_routes(table, state);
  server::threads::add_routes(table, state);
  server::events::add_routes(table, state);
  table.fallback([](http::Request&) -> asio::awaitable<http::Response> {
    co_return error_response(server::ApiError::not_found());
  });
  auto shared = std::make_shared<http::Router>(std::move(table));
  http::Handler inner = [shared](http::Request& request) { return (*shared)(request); };
  return local_only(cors(std::move(inner)));
}

}  // namespace routes

/*
 * Builds a route table for listing, creating and changing tabs. Each handler keeps its own copy of
 * the state, reads the body where there is one, awaits the tab operation and turns its result into
 * a response.
 */
#include "server/code/router.hpp"

#include "server/code/tabs.hpp"
#include "server/routes.hpp"
#include "server/server.hpp"

namespace server::code {

http::Router router(const State& state) {
  http::Router table;
  table.add("GET", "/tabs", [state](http::Request&) -> asio::awaitable<http::Response> {
    co_return routes::answer(tabs(state));
  });
  table.add("POST", "/tabs", [state](http::Request& req) -> asio::awaitable<http::Response> {
    // An unreadable body is answered here, before any task exists or a lock is taken.
    auto body = Body::read(req);
    if (!body) co_return routes::error_response(body.error());
    // The task is built before it is awaited, never inside the awaiting expression.
    auto task = create_tab(state, std::move(*body));
    auto created = co_await std::move(task);
    co_return routes::answer(created);
  });
  table.add("PATCH", "/tabs/{id}", [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = Body::read(req);
    if (!body) co_return routes::error_response(body.error());
    // An own string, so that the task can take it over by move.
    std::string id = req.param("id");
    auto task = update_tab(state, std::move(id), std::move(*body));
    auto updated = co_await std::move(task);
    co_return routes::answer(updated);
  });
  return table;
}

}  // namespace server::code

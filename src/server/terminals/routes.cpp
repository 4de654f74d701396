#include "server/terminals/routes.hpp"

#include "server/api/answer.hpp"
#include "server/state/state.hpp"
#include "server/terminals/setup.hpp"

namespace server::terminals {

void add_routes(http::Router& table, const State& state) {
  using Reply = asio::awaitable<http::Response>;
  table.add("POST", "/setup", api::body_route([state](http::Request&, api::Body body) -> Reply {
    // The task is built before it is awaited, never inside the awaiting expression.
    auto task = start_setup(state, std::move(body));
    auto started = co_await std::move(task);
    co_return api::answer(started);
  }));
  table.add("GET", "/setup/{id}/terminal", [state](http::Request& req) -> Reply {
    co_return attach_setup(state, req.param("id"), req);
  });
}

}  // namespace server::terminals

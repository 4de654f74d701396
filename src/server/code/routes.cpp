/*
 * Binds the code view's paths to the functions that do the work. Handlers hold no rules of their
 * own beyond reading path, query and body: they pass these on, await the task if there is one, and
 * turn its result into a response. Routes that change something are wrapped in api::writing, and
 * those that need a JSON body also in body_route, which hands the handler a body already read; the
 * GET routes use neither.
 */
#include "server/code/routes.hpp"

#include "server/agents/conversations.hpp"

#include "server/api/answer.hpp"
#include "server/api/workspace.hpp"
#include "server/code/panes.hpp"
#include "server/code/presets.hpp"
#include "server/code/tabs.hpp"
#include "server/state/state.hpp"
#include "server/terminals/hook.hpp"
#include "server/terminals/socket.hpp"

namespace server::code {

namespace {

using api::body_route;
using Reply = asio::awaitable<http::Response>;

}  // namespace

// Each lambda captures `state` by value, so the handlers do not depend on the caller's reference
// after this returns.
void add_routes(http::Router& table, const State& state) {
  table.add("GET", "/tabs", [state](http::Request&) -> Reply {
    co_return api::answer(tabs(state));
  });
  table.add("POST", "/tabs", api::writing(state, body_route([state](http::Request&, api::Body body) -> Reply {
    // The task is built before it is awaited, never inside the awaiting expression.
    auto task = create_tab(state, std::move(body));
    auto created = co_await std::move(task);
    co_return api::answer(created);
  })));
  table.add("PATCH", "/tabs/{id}", api::writing(state, body_route([state](http::Request& req, api::Body body) -> Reply {
    std::string id = req.param("id");
    auto task = update_tab(state, std::move(id), std::move(body));
    auto updated = co_await std::move(task);
    co_return api::answer(updated);
  })));
  // Wrapped without body_route, since the path alone names what to remove. Success has no record
  // to send back, hence no_content instead of answer.
  table.add("DELETE", "/tabs/{id}", api::writing(state, [state](http::Request& req) -> Reply {
    std::string id = req.param("id");
    auto task = delete_tab(state, std::move(id));
    auto removed = co_await std::move(task);
    co_return api::no_content(removed);
  }));
  table.add("GET", "/panes", [state](http::Request&) -> Reply {
    // Returned as it is: panes already builds a whole response from the kept array, so passing it
    // through api::answer would not fit.
    co_return panes(state);
  });
  table.add("POST", "/panes", api::writing(state, body_route([state](http::Request&, api::Body body) -> Reply {
    auto task = create_pane(state, std::move(body));
    auto created = co_await std::move(task);
    co_return api::answer(created);
  })));
  table.add("PATCH", "/panes/{id}", api::writing(state, body_route([state](http::Request& req, api::Body body) -> Reply {
    // Called directly, with no task to await: update_pane does its store and announcement under
    // one short hold of the state lock and is not run on the blocking pool.
    co_return api::answer(update_pane(state, req.param("id"), body));
  })));
  table.add("DELETE", "/panes/{id}", api::writing(state, [state](http::Request& req) -> Reply {
    // Checked before anything is started, so a query value that does not parse removes nothing.
    auto remove_worktree = api::u8_query(req.query, "removeWorktree");
    if (!remove_worktree) co_return api::bad_query();
    std::string id = req.param("id");
    auto task = delete_pane(state, std::move(id), *remove_worktree);
    auto removed = co_await std::move(task);
    co_return api::no_content(removed);
  }));
  // Takes no body; the process starts again from the stored pane record.
  table.add("POST", "/panes/{id}/restart", api::writing(state, [state](http::Request& req) -> Reply {
    std::string id = req.param("id");
    auto task = restart(state, std::move(id));
    auto started = co_await std::move(task);
    co_return api::answer(started);
  }));
  table.add("GET", "/panes/{id}/terminal", [state](http::Request& req) -> Reply {
    // The whole request goes along, because the WebSocket upgrade needs more of it than the pane
    // id.
    co_return terminals::attach(state, req.param("id"), req);
  });
  table.add("POST", "/hooks/{id}/{event}", api::writing(state, body_route([state](http::Request& req, api::Body body) -> Reply {
    // The token comes from the query, while the event's data comes from the body. Without one,
    // empty text is passed on and terminals::hook decides the answer.
    auto token = req.query_param("token");
    co_return api::no_content(
        terminals::hook(state, req.param("id"), req.param("event"), body.value, token.value_or(std::string())));
  })));
  table.add("GET", "/presets", [state](http::Request&) -> Reply {
    co_return api::answer(presets(state));
  });
  table.add("POST", "/presets", api::writing(state, body_route([state](http::Request&, api::Body body) -> Reply {
    co_return api::answer(save_preset(state, body));
  })));
  table.add("DELETE", "/presets/{id}", api::writing(state, [state](http::Request& req) -> Reply {
    // An id that is not stored also ends in success, so repeating the request is harmless.
    co_return api::no_content(delete_preset(state, req.param("id")));
  }));
  table.add("POST", "/presets/{id}/launch", api::writing(state, body_route([state](http::Request& req, api::Body body) -> Reply {
    std::string id = req.param("id");
    // Ends only once every pane of the launch was made or the launch was rolled back, so the
    // answer carries the final tab and panes or the first error.
    auto task = launch_preset(state, std::move(id), std::move(body));
    auto launched = co_await std::move(task);
    co_return api::answer(launched);
  })));
  table.add("GET", "/workspaces/{id}/conversations", [state](http::Request& req) -> Reply {
    std::string id = req.param("id");
    // The id in this path names a workspace, not a pane or tab.
    auto task = agents::list_conversations(state, std::move(id));
    auto sessions = co_await std::move(task);
    co_return api::answer(sessions);
  });
}

}  // namespace server::code

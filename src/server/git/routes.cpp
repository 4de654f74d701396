/*
 * Registers the git routes of a workspace and answers status and diff itself. Both handlers find
 * the workspace folder from the request first, then run git on the pool because that work blocks
 * its thread, and turn the result into a response. Neither takes the write lock. `changed` is the
 * shared announcement that the staging and commit routes make after a success.
 */
#include "server/git/routes.hpp"

#include "server/api/answer.hpp"
#include "server/api/workspace.hpp"
#include "server/git/diff.hpp"
#include "server/git/status.hpp"
#include "server/state/events.hpp"
#include "server/state/state.hpp"

namespace server::git {

void changed(const State& state, const std::string& workspace_id) {
  auto inner = state.lock();
  inner->publish(event::git_changed(workspace_id));
}

void add_status_routes(http::Router& table, const State& state) {
  table.add("GET", "/workspaces/{id}/git/status", [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto root = api::workspace_root(state, req.param("id"));
    if (!root) co_return api::error_response(root.error());
    // The report's text is written on the pool straight from git's output; the memory of a
    // large report goes back to the system once it is freed (the answer's own release may come
    // before).
    auto work = [dir = *root]() -> server::Result<std::string> {
      auto text = git::status_text(dir);
      if (text && text->size() >= runtime::kLargeAnswer) runtime::give_back_memory();
      return text;
    };
    auto text = co_await api::on_pool(runtime::Slow::git, std::move(work));
    if (!text) co_return api::error_response(text.error());
    co_return http::Response::text(200, std::move(*text), "application/json");
  });
  // These two groups hang on the status group, so `add_routes` reaches them through this call and
  // does not add them itself.
  add_diff_route(table, state);
  add_stage_routes(table, state);
}

void add_diff_route(http::Router& table, const State& state) {
  table.add("GET", "/workspaces/{id}/git/diff", [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto target = api::file_target(state, req);
    // The error here is already a finished response, unlike the errors below, which still go
    // through `error_response`.
    if (!target) co_return std::move(target.error());
    auto work = [dir = target->root, q = target->query] { return file_diff(dir, q.path, q.staged); };
    auto diff = co_await api::on_pool(runtime::Slow::git, std::move(work));
    // A failed git run and a refused path both arrive here, since `file_diff` confines the path
    // itself.
    if (!diff) co_return api::error_response(diff.error());
    co_return http::Response::json(Json{{"diff", *diff}});
  });
}

void add_routes(http::Router& table, const State& state) {
  add_status_routes(table, state);
  add_branch_routes(table, state);
}

}  // namespace server::git

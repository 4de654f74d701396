/*
 * Serves the routes that list external applications, open a workspace folder in one of them and
 * reveal a workspace path. The two POST handlers read the request body first and answer its errors
 * directly. Each handler then packs what it needs into a job, awaits it on the pool and turns the
 * job's result into the response. The jobs reach the applications through the shared open_apps of
 * the state, and the POST jobs check the path before handing it over.
 */
#include <sys/stat.h>

#include "server/api/answer.hpp"
#include "server/api/workspace.hpp"
#include "server/external/open.hpp"
#include "server/external/routes.hpp"
#include "server/paths/paths.hpp"
#include "server/state/state.hpp"

namespace server::external {

namespace {

// What POST "/workspaces/{id}/open" reads of the store: the workspace folder and the worktree
// folders of its panes, tab by tab.
struct Folders {
  std::string root;
  std::vector<std::string> worktrees;
};

Result<Folders> workspace_folders(const State& state, const std::string& id) {
  // Held until the return, so the root and the worktrees come from one locked read; open_workspace
  // validates and launches only after this function has returned.
  auto inner = state.lock();
  auto workspace = inner->db.get(Table::workspaces, id);
  if (!workspace) return fail(workspace.error());
  Folders folders;
  auto tabs = inner->db.list(Table::tabs, id);
  if (!tabs) return fail(tabs.error());
  for (const auto& tab : *tabs) {
    auto panes = inner->db.list(Table::panes, string(tab, "id"));
    if (!panes) return fail(panes.error());
    for (const auto& pane : *panes) {
      auto worktree = pane.find("worktree");
      // A pane without a worktree object is normal and adds nothing; a failed store read, by
      // contrast, ends the whole lookup.
      if (worktree == pane.end() || !worktree->is_object()) continue;
      auto path = worktree->find("path");
      if (path != worktree->end() && path->is_string()) folders.worktrees.push_back(path->get<std::string>());
    }
  }
  folders.root = string(*workspace, "path");
  return folders;
}

Status open_workspace(const State& state, const std::string& id, const std::string& target,
                      const std::optional<std::string>& path) {
  auto folders = workspace_folders(state, id);
  if (!folders) return fail(folders.error());
  // Without a path the workspace root itself is the candidate, and it passes through the same
  // validation as a path from the client.
  auto folder = validate_path(path.value_or(folders->root), folders->root, folders->worktrees);
  if (!folder) return fail(folder.error());
  return state.open_apps->launch(target, *folder);
}

Status reveal(const State& state, const std::string& id, const std::string& path) {
  auto root = api::workspace_root(state, id);
  if (!root) return fail(root.error());
  auto resolved = paths::resolve(*root, path);
  if (!resolved) return fail(resolved.error());
  struct stat st{};
  // Only existence matters, so st is never read. lstat examines the last component itself, so a
  // link there counts even when its target is gone.
  if (::lstat(resolved->c_str(), &st) != 0) return fail(ApiError::from_errno(errno));
  return state.open_apps->reveal(resolved->string());
}

}  // namespace

void add_open_routes(http::Router& table, const State& state) {
  table.add("GET", "/open-targets", [state](http::Request&) -> asio::awaitable<http::Response> {
    auto work = [apps = state.open_apps]() -> Result<nlohmann::json> {
      return nlohmann::json(apps->list_at(OpenApps::Clock::now()));
    };
    auto list = co_await api::on_pool(std::move(work));
    co_return api::answer(list);
  });

  table.add("POST", "/workspaces/{id}/open", [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = api::Body::read(req);
    if (!body) co_return api::error_response(body.error());
    if (auto ok = api::fields(*body, {"target", "path"}); !ok) co_return api::error_response(ok.error());
    auto target = api::text(*body, "target", 128);
    if (!target) co_return api::error_response(target.error());
    std::optional<std::string> path;
    // Tests for the key, not its value: only a missing "path" selects the root, while a present
    // one must get through api::text.
    if (body->value.contains("path")) {
      auto given = api::text(*body, "path", 4096);
      if (!given) co_return api::error_response(given.error());
      path = std::move(*given);
    }
    // The job owns its strings and its copy of the state, so it borrows nothing from the request
    // while it runs on the pool.
    auto work = [state, id = req.param("id"), target = std::move(*target), path = std::move(path)] {
      return open_workspace(state, id, target, path);
    };
    auto done = co_await api::on_pool(std::move(work));
    co_return api::no_content(done);
  });

  table.add("POST", "/workspaces/{id}/reveal", [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = api::Body::read(req);
    if (!body) co_return api::error_response(body.error());
    if (auto ok = api::fields(*body, {"path"}); !ok) co_return api::error_response(ok.error());
    // Read without a test for the key, since revealing has no default path as opening does.
    auto path = api::text(*body, "path", 4096);
    if (!path) co_return api::error_response(path.error());
    auto work = [state, id = req.param("id"), path = std::move(*path)] { return reveal(state, id, path); };
    auto done = co_await api::on_pool(std::move(work));
    co_return api::no_content(done);
  });
}

void add_routes(http::Router& table, const State& state) {
  add_browser_routes(table, state);
  add_open_routes(table, state);
}

}  // namespace server::external

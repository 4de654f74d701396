// The workspace records: listing, adding (with the branch probe), changing and removing them,
// and the search of a workspace's files by name.
#include "server/workspaces/routes.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/paths.hpp"
#include "server/agents/engines.hpp"
#include "server/api/answer.hpp"
#include "server/code/panes.hpp"
#include "server/core/process.hpp"
#include "server/core/runtime.hpp"
#include "server/core/text.hpp"
#include "server/files/search.hpp"
#include "server/git/git.hpp"
#include "server/state/events.hpp"
#include "server/state/state.hpp"
#include "server/workspaces/watcher.hpp"

namespace server::workspaces {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::chrono::seconds kProbeLimit{5};
// More than any branch name; the rest of a runaway output is read and dropped.
constexpr std::size_t kProbeOutputCap = 64 * 1024;

// ---- the branch probe ----

// Reads the child's standard output to its end, then waits for the child. The branch when it
// exited with status 0.
asio::awaitable<std::optional<std::string>> probe_run(process::Child& child) {
  std::string out;
  if (auto pipe = child.take_stdout()) {
    auto read = co_await process::capture(*pipe, kProbeOutputCap);
    if (!read) co_return std::nullopt;
    out = std::move(*read);
  }
  auto status = co_await child.wait();
  if (!status || !status->success()) co_return std::nullopt;
  std::string branch(text::trim(text::lossy_utf8(out)));
  co_return branch;
}

asio::awaitable<std::optional<std::string>> probe_on_strand(std::string search_path, fs::path folder) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto command = git::command(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!command) co_return std::nullopt;
  command->set_env("PATH", std::move(search_path));
  command->out = process::Stdio::Pipe;
  command->err = process::Stdio::Null;  // never looked at
  // A git that cannot be started only leaves the branch out; nothing is logged.
  auto child = process::try_spawn(*command, ex);
  if (!child) co_return std::nullopt;

  asio::steady_timer limit(ex, kProbeLimit);
  auto race = probe_run(*child) || limit.async_wait(asio::use_awaitable);
  auto raced = co_await std::move(race);
  if (raced.index() != 0) {
    // The limit passed: the wait is abandoned and the child killed; dropping the handle reaps it
    // in the background.
    child->kill();
    co_return std::nullopt;
  }
  co_return std::get<0>(std::move(raced));
}

}  // namespace

// The short name of the folder's checked-out branch ("HEAD" on a detached checkout), asked of
// `git` on the login-shell PATH within five seconds; nothing when git cannot tell.
asio::awaitable<std::optional<std::string>> branch_probe(const State& state, fs::path folder) {
  std::string search_path = state.engines->runtime().path;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  try {
    auto probe = probe_on_strand(std::move(search_path), std::move(folder));
    auto spawned = runtime::run_apart(strand, std::move(probe));
    auto branch = co_await std::move(spawned);
    co_return branch;
  } catch (...) {
    co_return std::nullopt;
  }
}

// ---- listing and changing ----

// The workspace list, as the store keeps it already joined: the state lock is held only to take
// the kept array, and nothing is parsed or serialised again.
http::Response list_workspaces(const State& state) {
  Result<std::shared_ptr<const std::string>> array = [&] {
    auto inner = state.lock();
    return inner->db.array_text(Table::workspaces);
  }();
  if (!array) return api::error_response(array.error());
  return http::Response::text(200, std::string(**array), "application/json");
}

Result<Json> update_workspace(const State& state, const std::string& id, const api::Body& body) {
  if (auto ok = api::fields(body, {"name", "pinned"}); !ok) return fail(ok.error());
  std::optional<std::string> name;
  if (body.value.contains("name")) {
    auto checked = api::text(body, "name", kMaxNameBytes);
    if (!checked) return fail(checked.error());
    name = std::move(*checked);
  }
  std::optional<bool> pinned;
  if (auto it = body.value.find("pinned"); it != body.value.end()) {
    if (!it->is_boolean()) return fail(ApiError::bad("Invalid pinned"));
    pinned = it->get<bool>();
  }

  auto inner = state.lock();
  auto record = inner->db.get(Table::workspaces, id);
  if (!record) return fail(record.error());
  if (name) (*record)["name"] = *name;
  if (pinned) (*record)["pinned"] = *pinned;
  if (auto stored = inner->updated(Table::workspaces, *record); !stored) return fail(stored.error());
  return std::move(*record);
}

// ---- adding ----

namespace {

// The checked and canonical folder of a new workspace, from the path text as sent.
Result<fs::path> workspace_folder(const std::string& path_text) {
  fs::path folder;
  if (path_text == "~" || path_text.starts_with("~/")) {
    auto home = platform::home();
    if (!home) return fail(ApiError::bad("Home directory unavailable"));
    folder = std::move(*home);
    if (path_text.size() > 2) folder /= path_text.substr(2);
  } else {
    folder = fs::path(path_text);
  }
  std::error_code ec;
  if (!folder.is_absolute() || !fs::is_directory(folder, ec))
    return fail(ApiError::bad("Workspace path must be an existing directory"));
  auto canonical = fs::canonical(folder, ec);
  if (ec) return fail(ApiError::bad("Cannot access workspace directory"));
  // Records keep the path as text; a folder whose path is not UTF-8 cannot be stored.
  if (!text::valid_utf8(canonical.native())) return fail(ApiError::bad("Invalid path"));
  return canonical;
}

struct NewWorkspace {
  std::string name;
  fs::path folder;
};

Result<NewWorkspace> check_new_workspace(const api::Body& body) {
  if (auto ok = api::fields(body, {"name", "path"}); !ok) return fail(ok.error());
  auto name = api::text(body, "name", kMaxNameBytes);
  if (!name) return fail(name.error());
  auto path_text = api::text(body, "path", kMaxPathBytes);
  if (!path_text) return fail(path_text.error());
  auto folder = workspace_folder(*path_text);
  if (!folder) return fail(folder.error());
  return NewWorkspace{std::move(*name), std::move(*folder)};
}

// Stores the record of a new workspace; its caller watches it and announces it.
Result<Json> store_workspace(const State& state, const NewWorkspace& add, std::optional<std::string> branch) {
  Json record{{"id", uid()},
              {"name", add.name},
              {"path", add.folder.string()},
              {"pinned", false},
              {"createdAt", now()}};
  if (branch) record["branch"] = std::move(*branch);
  auto inner = state.lock();
  if (auto stored = inner->db.put(Table::workspaces, record, std::nullopt); !stored) return fail(stored.error());
  return record;
}

}  // namespace

asio::awaitable<Result<Json>> create_workspace(State state, api::Body body) {
  auto add = check_new_workspace(body);
  if (!add) co_return fail(add.error());
  auto branch = co_await branch_probe(state, add->folder);
  auto record = store_workspace(state, *add, std::move(branch));
  if (!record) co_return record;
  // Placing the watch walks the folder: on the blocking pool.
  auto placing = runtime::blocking(runtime::Slow::walk, [state, record = *record] { return watch(state, record); });
  Status watched = co_await std::move(placing);
  if (!watched) co_return fail(watched.error());
  {
    auto inner = state.lock();
    inner->publish(event::updated("workspace", *record));
  }
  co_return record;
}

// ---- removing ----

namespace {

// The threads of the workspace (their running turns stopped, their buses dropped) and the row,
// under one hold of `Inner`, so that no thread can be added in between.
Status remove_workspace_records(const State& state, const std::string& id) {
  auto inner = state.lock();
  if (auto record = inner->db.get(Table::workspaces, id); !record) return fail(record.error());
  auto threads = inner->db.list(Table::threads, id);
  if (!threads) return fail(threads.error());
  for (const auto& thread : *threads) {
    std::string thread_id(string(thread, "id"));
    inner->cancel(thread_id);
    if (auto removed = inner->db.remove(Table::threads, thread_id); !removed)
      return fail(removed.error());
    inner->buses.erase(thread_id);
  }
  if (auto removed = inner->db.remove(Table::workspaces, id); !removed) return fail(removed.error());
  return {};
}

}  // namespace

asio::awaitable<Status> delete_workspace(State state, std::string id) {
  auto guard = co_await state.write_lock->lock();
  auto work = [state, id] { return code::delete_workspace_panes(state, id); };
  auto pending = api::on_pool(std::move(work));
  auto panes = co_await std::move(pending);
  if (!panes) co_return fail(panes.error());
  co_return remove_workspace_records(state, id);
}

// ---- the file search ----

namespace {

// The search text of a query string: "q" decoded as form data (invalid UTF-8 replaced), empty
// when absent; nothing when "q" is given more than once.
std::optional<std::string> search_text(std::string_view query) {
  std::optional<std::string> found;
  for (auto& [key, value] : http::parse_query(query)) {
    if (key != "q") continue;
    if (found) return std::nullopt;
    found = text::lossy_utf8(value);
  }
  return found.value_or(std::string());
}

}  // namespace

asio::awaitable<http::Response> search_files(State state, std::string id, std::string query) {
  auto q = search_text(query);
  if (!q) co_return http::Response::text(400, "Failed to deserialize query string: duplicate field `q`");
  if (auto ok = files::check_search_query(*q); !ok) co_return api::error_response(ok.error());
  Result<Json> record = [&] {
    auto inner = state.lock();
    return inner->db.get(Table::workspaces, id);
  }();
  if (!record) co_return api::error_response(record.error());
  // The walk gets its own copies; the task is built before it is awaited, never inside the
  // awaiting expression.
  auto walk = [workspace = std::move(*record), needle = std::move(*q)] {
    return files::search_answer(workspace, needle);
  };
  Result<Json> found;
  try {
    auto task = runtime::blocking(runtime::Slow::walk, std::move(walk));
    found = co_await std::move(task);
  } catch (...) {
    found = fail(ApiError::from_current());
  }
  co_return api::answer(found);
}

// ---- the route group ----

void add_workspace_routes(http::Router& table, const State& state) {
  table.add("GET", "/workspaces", [state](http::Request&) -> asio::awaitable<http::Response> {
    co_return list_workspaces(state);
  });
  table.add("POST", "/workspaces", api::writing(state, [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = api::Body::read(req);
    if (!body) co_return api::error_response(body.error());
    auto created = co_await create_workspace(state, std::move(*body));
    co_return api::answer(created);
  }));
  table.add("PATCH", "/workspaces/{id}", api::writing(state, [state](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = api::Body::read(req);
    if (!body) co_return api::error_response(body.error());
    co_return api::answer(update_workspace(state, req.param("id"), *body));
  }));
  table.add("DELETE", "/workspaces/{id}", api::writing(state, [state](http::Request& req) -> asio::awaitable<http::Response> {
    std::string id = req.param("id");
    auto removed = co_await delete_workspace(state, std::move(id));
    if (!removed) co_return api::error_response(removed.error());
    co_return http::Response::empty(204);
  }));
  table.add("GET", "/workspaces/{id}/files", [state](http::Request& req) -> asio::awaitable<http::Response> {
    std::string id = req.param("id");
    std::string query = req.query;
    auto response = co_await search_files(state, std::move(id), std::move(query));
    co_return response;
  });
}


void add_routes(http::Router& table, const State& state) {
  add_suggestion_routes(table, state);
  add_workspace_routes(table, state);
}

}  // namespace server::workspaces

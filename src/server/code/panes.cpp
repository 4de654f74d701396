/*
 * Creates, changes, restarts and removes panes, keeping four things in step: the pane's record,
 * its place in the tab's layout, its live terminal and its git worktree. The coroutines that
 * create, restart or delete take the state's write lock and run the blocking work on the pool;
 * that work takes `Inner` for short holds and lets it go around git and terminal starts. Creation
 * checks the request, makes the worktree and tab, stores the records and then starts the pane,
 * undoing the records if the start fails. Removal goes from workspace to tabs to panes, since
 * removing a pane still needs its tab's record.
 */
#include "server/code/panes.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "server/agents/engines.hpp"
#include "server/api/answer.hpp"
#include "server/code/layout.hpp"
#include "server/code/tabs.hpp"
#include "server/code/worktree.hpp"
#include "server/core/engine_table.hpp"
#include "server/core/text.hpp"
#include "server/git/git.hpp"
#include "server/state/events.hpp"
#include "server/state/state.hpp"
#include "server/terminals/start.hpp"
#include "server/terminals/terminal.hpp"
#include "server/threads/threads.hpp"

namespace server::code {

// `agent_label` tries these in order, so the first free name nearest the front is given.
const std::vector<std::string_view> kAgentNames = {"Nora", "Ravi", "Ava",  "Theo", "Mila", "Jonah", "Iris", "Leo",
                                                   "Sana", "Omar", "Ezra", "Lena", "Felix", "Maya", "Kai",  "Zara",
                                                   "Hugo", "Ines", "Noah", "Ruby", "Arlo", "Yara",  "Milo"};

namespace {

constexpr std::size_t kMaxWorkspaceIdBytes = 128;
constexpr std::size_t kMaxUrlBytes = 8192;
// Applies to the label, the title and the URL of an update alike.
constexpr std::size_t kMaxPatchBytes = 8192;
// Counted in characters, so a title in a multi-byte script is cut at the same visible length.
constexpr std::size_t kTitleChars = 60;

// The text members of a creation body, checked in this order when present.
struct TextMember {
  std::string_view name;
  std::size_t limit;
};
constexpr TextMember kTextMembers[] = {{"model", 256},   {"label", 256},        {"resumeId", 256},
                                       {"tabId", 256},   {"besidePaneId", 256}, {"worktreeBranch", 256},
                                       {"prompt", 131072}};

bool http_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// The member's value, or null when it is absent.
Json member(const Json& record, std::string_view name) {
  // An absent member and a stored null look the same to the caller.
  auto it = record.find(name);
  return it == record.end() ? Json(nullptr) : *it;
}

// The member when it is a string.
std::optional<std::string> text_member(const Json& record, std::string_view name) {
  // A member of another type counts as absent, so callers that must refuse it have to check the
  // body beforehand, as `validate_pane` does.
  auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The tab's "layout" as a tree: none for null or a missing member; 500 for anything else that is
// not a layout.
Result<std::optional<Layout>> stored_layout(const Json& tab) {
  // The two layers of the result differ: an empty optional lets an insertion start a new tree,
  // while an error stops the caller before it overwrites a layout it could not read.
  auto it = tab.find("layout");
  if (it == tab.end() || it->is_null()) return std::optional<Layout>();
  auto layout = Layout::read(*it);
  if (!layout) return fail(ApiError::failure("the stored layout of a tab is not a layout"));
  return layout;
}

// Null is what `stored_layout` reads back as no layout, so a tab that lost its last pane can take
// a new one.
Json layout_json(const std::optional<Layout>& layout) { return layout ? layout->json() : Json(nullptr); }

// The default label of a pane of `kind`.
std::string default_label(const std::string& kind, const std::vector<Json>& panes) {
  if (kind == "agent") return agent_label(panes);
  if (kind == "shell") return "Terminal";
  return "Browser";
}

std::string tab_title(const std::string& kind) {
  if (kind == "agent") return "Agents";
  if (kind == "shell") return "Terminal";
  return "Browser";
}

// Reads one record under a short hold of `Inner`.
Result<Json> read(const State& state, Table table, std::string_view id) {
  // The hold ends with the return, so the record is a snapshot; callers that go on to write it
  // back depend on the write lock to keep it current.
  auto inner = state.lock();
  return inner->db.get(table, id);
}

// The tab named by the body's "tabId", which must belong to the workspace.
Result<Json> given_tab(const State& state, const std::string& tab_id, const std::string& workspace_id) {
  auto tab = read(state, Table::tabs, tab_id);
  if (!tab) return fail(tab.error());
  auto owner = text_member(*tab, "workspaceId");
  // A tab record with no workspace id is refused in the same way as one of another workspace.
  if (!owner || *owner != workspace_id) return fail(ApiError::bad("Tab belongs to another workspace"));
  return tab;
}

}  // namespace

// Looks at the body alone and touches no state, so it can run before any lock is taken. The first
// member that fails decides the error.
Status validate_pane(const api::Body& body) {
  auto kind = api::choices(body, "kind", {"agent", "shell", "browser"});
  if (!kind) return fail(kind.error());
  if (*kind == "agent") {
    if (auto engine = api::choices(body, "engine", engine_table::kIds); !engine)
      return fail(engine.error());
  }
  for (const auto& m : kTextMembers) {
    if (!body.value.contains(m.name)) continue;
    if (auto ok = api::text(body, m.name, m.limit); !ok) return fail(ok.error());
  }
  if (auto url = body.value.find("url"); url != body.value.end()) {
    if (!url->is_string()) return fail(ApiError::bad("Invalid URL"));
    const auto& value = url->get_ref<const std::string&>();
    // The limit counts bytes and is inclusive: 8192 pass, 8193 do not.
    if (!http_url(value) || value.size() > kMaxUrlBytes) return fail(ApiError::bad("URL must use http or https"));
  }
  if (body.value.contains("direction")) {
    if (auto direction = api::choices(body, "direction", {"row", "column"}); !direction)
      return fail(direction.error());
  }
  return {};
}

// Uses the first line even when it is blank: a prompt of "\nFix it" gives "New agent", not "Fix
// it".
std::string initial_title(const api::Body& body) {
  std::string prompt = text_member(body.value, "prompt").value_or("");
  std::string_view line = prompt;
  if (auto end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
  line = text::trim(line);
  if (line.empty()) return "New agent";
  std::string title(text::first_chars(line, kTitleChars));
  // The ellipsis comes on top of the limit: a line of 60 characters stays whole, one of 61 becomes
  // 60 characters and the ellipsis.
  if (text::char_count(line) > kTitleChars) title += "\u2026";
  return title;
}

// A name is taken when some pane in the list has exactly that label, whatever the pane's kind.
std::string agent_label(const std::vector<Json>& panes) {
  for (auto name : kAgentNames) {
    bool taken = false;
    for (const auto& pane : panes) {
      auto it = pane.find("label");
      if (it != pane.end() && it->is_string() && it->get_ref<const std::string&>() == name) {
        taken = true;
        break;
      }
    }
    if (!taken) return std::string(name);
  }
  std::size_t labelled = 0;
  for (const auto& pane : panes)
    if (auto it = pane.find("label"); it != pane.end() && it->is_string()) ++labelled;
  // The count covers labelled panes of every kind: with all 23 names in use and two more panes
  // labelled "Terminal", the result is "Agent 26".
  return "Agent " + std::to_string(labelled + 1);
}

http::Response panes(const State& state) {
  // Only the shared pointer is fetched under the lock. It keeps the text alive afterwards, so the
  // copy into the response does not hold up other users of `Inner`.
  Result<std::shared_ptr<const std::string>> array = [&] {
    auto inner = state.lock();
    return inner->db.array_text(Table::panes);
  }();
  if (!array) return api::error_response(array.error());
  return http::Response::text(200, std::string(**array), "application/json");
}

// ---- creation ----

namespace {

// A new pane's request, checked against the stored records before anything is made for it.
struct PaneRequest {
  // Filled by `check_pane` and used up by `make_pane`, which moves the tab out. The workspace's
  // record is carried along so that its path and id need no second read.
  std::string workspace_id;
  Json workspace;
  std::optional<Json> tab;  // the tab the body names; none when the pane gets a tab of its own
  std::string kind;
};

// Goes from checks of the body to reads of the store and writes nothing, so a refusal leaves
// nothing to undo.
Result<PaneRequest> check_pane(const State& state, const api::Body& body) {
  const Json& b = body.value;
  if (auto ok = validate_pane(body); !ok) return fail(ok.error());
  auto workspace_id = api::text(body, "workspaceId", kMaxWorkspaceIdBytes);
  if (!workspace_id) return fail(workspace_id.error());
  auto workspace = read(state, Table::workspaces, *workspace_id);
  if (!workspace) return fail(workspace.error());
  // A value that starts with a dash would look like an option on a command line.
  if (auto resume = text_member(b, "resumeId"); resume && resume->starts_with('-'))
    return fail(ApiError::bad("Invalid resumeId"));
  std::optional<Json> tab;
  if (auto tab_id = text_member(b, "tabId")) {
    auto found = given_tab(state, *tab_id, *workspace_id);
    if (!found) return fail(found.error());
    tab = std::move(*found);
  }
  // The const `[]` of the JSON library must not be used on a missing member, so this read has to
  // stay behind `validate_pane`.
  std::string kind = b["kind"].get<std::string>();
  if (kind == "browser" && b.contains("worktreeBranch")) return fail(ApiError::bad("Browser panes cannot use worktrees"));
  // Refused before anything is made for it; the start checks again under its own hold.
  if (kind != "browser") {
    auto inner = state.lock();
    if (auto room = terminals::terminal_room(*inner); !room) return fail(room.error());
  }
  return PaneRequest{std::move(*workspace_id), std::move(*workspace), std::move(tab), std::move(kind)};
}

// The record of the new pane `id` in `tab`, idle and not alive; in the worktree when it has one.
Json pane_record(const State& state, const api::Body& body, const PaneRequest& request, const std::string& id,
                 const Json& tab, std::string label, const std::optional<Json>& worktree) {
  const Json& b = body.value;
  Json pane{{"id", id},
            {"workspaceId", request.workspace_id},
            {"tabId", member(tab, "id")},
            {"kind", request.kind},
            {"label", std::move(label)},
            {"title", request.kind == "agent" ? initial_title(body) : std::string()},
            {"cwd", member(request.workspace, "path")},
            {"status", "idle"},
            {"alive", false}};
  pane["createdAt"] = now();
  pane["updatedAt"] = now();
  // Members that the body lacks get no key at all in the record, rather than a null.
  for (const char* name : {"engine", "model", "url", "resumeId"})
    if (auto it = b.find(name); it != b.end()) pane[name] = *it;
  // Runs once the engine and model have been copied in, as it works on the finished record.
  threads::normalize_model(state, pane);
  if (worktree) {
    // Replaces the workspace path set above. The whole worktree object is stored too, because
    // `remove_pane` finds the folder to remove through it.
    pane["cwd"] = (*worktree)["path"];
    pane["worktree"] = *worktree;
  }
  return pane;
}

// Takes back a pane whose start failed: the pane with its worktree (a removal that git refuses
// for the worktree still takes the pane away), and its tab when the tab was made for it.
void roll_back(const State& state, const std::string& id, const Json& tab, bool made_tab) {
  // `remove_pane` asks git before it changes anything, so after a refusal the pane is still whole
  // and the second call can take it away. Results are dropped because the caller reports the error
  // of the start.
  if (!remove_pane(state, id, true)) (void)remove_pane(state, id, false);
  if (made_tab) (void)remove_tab(state, std::string(string(tab, "id")));
}

}  // namespace

// Blocks on git and on the terminal's start, and reads the tab's layout in one hold and stores it
// in another. It therefore belongs on the pool with the write lock held, as `create_pane` runs it.
Result<Made> make_pane(const State& state, const api::Body& body) {
  const Json& b = body.value;
  auto request = check_pane(state, body);
  if (!request) return fail(request.error());

  std::optional<Json> worktree;
  // Comes before the tab and the records, so a refused branch leaves neither behind, and the
  // record can be built with the worktree's path.
  if (auto branch = text_member(b, "worktreeBranch")) {
    std::filesystem::path folder(std::string(string(request->workspace, "path")));
    if (auto ok = validate_branch(folder, *branch); !ok) return fail(ok.error());
    auto path = create_worktree(folder, std::string(string(request->workspace, "id")), *branch);
    if (!path) return fail(path.error());
    worktree = Json{{"branch", *branch}, {"path", *path}};
  }
  // Remembered for `roll_back`: a tab made here goes again when the start fails, a tab named by
  // the body stays.
  const bool made_tab = !request->tab;
  Json tab;
  if (made_tab) {
    auto made = new_tab(state, request->workspace_id, tab_title(request->kind));
    if (!made) return fail(made.error());
    tab = std::move(*made);
  } else {
    tab = std::move(*request->tab);
  }

  std::string id = uid();
  // Listed before the new pane is stored, so the default label is chosen against the other panes
  // only.
  Result<std::vector<Json>> stored = [&] {
    auto inner = state.lock();
    return inner->db.list(Table::panes);
  }();
  if (!stored) return fail(stored.error());
  std::string label = text_member(b, "label").value_or(default_label(request->kind, *stored));
  Json pane = pane_record(state, body, *request, id, tab, std::move(label), worktree);

  auto layout = stored_layout(tab);
  if (!layout) return fail(layout.error());
  // An absent direction compares unequal to "column" and so means a row.
  auto direction = text_member(b, "direction") == "column" ? Direction::column : Direction::row;
  // A "besidePaneId" that this tab's tree does not hold is no error: the pane then joins the root.
  tab["layout"] = Layout::inserted(std::move(*layout), id, text_member(b, "besidePaneId"), direction).json();
  {
    // Both records change within one hold, so no other holder of the lock sees the pane stored
    // without its place in the layout. The hold ends before the start, which takes its own.
    auto inner = state.lock();
    if (auto ok = inner->updated(Table::panes, pane); !ok) return fail(ok.error());
    if (auto ok = inner->updated(Table::tabs, tab); !ok) return fail(ok.error());
  }

  // The start gets just the id, so the record must be stored by now. The prompt is passed along
  // because the record built here keeps only a title made from it.
  if (auto started = terminals::start(state, id, text_member(b, "prompt")); !started) {
    roll_back(state, id, tab, made_tab);
    return fail(started.error());
  }
  // Read again so that the answer shows the record as it stands after the start, not the idle copy
  // built above.
  auto running = read(state, Table::panes, id);
  if (!running) return fail(running.error());
  return Made{std::move(*running), std::move(tab)};
}

// State and body are taken by value because the coroutine outlives the call that made it, and
// references could dangle across a suspension.
asio::awaitable<Result<Json>> create_pane(State state, api::Body body) {
  if (auto ok = api::fields(body, {"workspaceId", "kind", "engine", "model", "prompt", "url", "label",
                                   "worktreeBranch", "resumeId", "tabId", "besidePaneId", "direction"});
      !ok)
    co_return fail(ok.error());
  // Waits for the engines before taking the write lock, so that this wait does not block other
  // writers.
  auto ready = agents::Engines::ready(state);
  co_await std::move(ready);
  // The guard lives until the coroutine ends and so covers the work on the pool as well.
  auto guard = co_await state.write_lock->lock();
  auto work = [state, body = std::move(body)] { return make_pane(state, body); };
  auto pending = api::on_pool(std::move(work));
  auto made = co_await std::move(pending);
  if (!made) co_return fail(made.error());
  co_return Json{{"pane", std::move(made->pane)}, {"tab", std::move(made->tab)}};
}

// ---- changes and restart ----

Result<Json> update_pane(const State& state, const std::string& id, const api::Body& body) {
  if (auto ok = api::fields(body, {"label", "url", "title"}); !ok) return fail(ok.error());
  for (const char* name : {"label", "url", "title"}) {
    if (!body.value.contains(name)) continue;
    if (auto ok = api::text(body, name, kMaxPatchBytes); !ok) return fail(ok.error());
  }
  if (auto url = text_member(body.value, "url"); url && !http_url(*url)) return fail(ApiError::bad("Invalid URL"));
  auto inner = state.lock();
  auto pane = inner->db.get(Table::panes, id);
  if (!pane) return fail(pane.error());
  // Copies whatever members the body has, so the `fields` check at the top is what keeps keys such
  // as "id" or "cwd" from being overwritten.
  for (auto it = body.value.begin(); it != body.value.end(); ++it) (*pane)[it.key()] = it.value();
  (*pane)["updatedAt"] = now();
  if (auto ok = inner->updated(Table::panes, *pane); !ok) return fail(ok.error());
  return std::move(*pane);
}

// Passes no prompt to the start. When the start fails the pane keeps its record, unlike in a
// creation, so a restart can be tried again.
asio::awaitable<Result<Json>> restart(State state, std::string id) {
  auto ready = agents::Engines::ready(state);
  co_await std::move(ready);
  auto guard = co_await state.write_lock->lock();
  auto work = [state, id] { return terminals::start(state, id, std::nullopt); };
  auto pending = api::on_pool(std::move(work));
  auto started = co_await std::move(pending);
  if (!started) co_return fail(started.error());
  co_return read(state, Table::panes, id);
}

// ---- removal ----

Status remove_pane(const State& state, const std::string& id, bool remove_worktree) {
  // Takes `Inner` itself, so the caller must not hold it. The worktree goes first, since git's
  // refusal is the one step that is expected to stop a removal.
  auto pane = read(state, Table::panes, id);
  if (!pane) return fail(pane.error());
  if (auto wt = pane->find("worktree"); remove_worktree && wt != pane->end() && wt->is_object()) {
    if (auto path = text_member(*wt, "path")) {
      auto workspace = read(state, Table::workspaces, string(*pane, "workspaceId"));
      if (!workspace) return fail(workspace.error());
      std::filesystem::path folder(std::string(string(*workspace, "path")));
      // Without --force: git refuses a worktree with changed or untracked files.
      if (!git::run(folder, {"worktree", "remove", "--", *path}))
        return fail(ApiError::bad("Worktree could not be removed. Commit or stash dirty and untracked files first."));
    }
  }

  auto inner = state.lock();
  if (auto it = inner->terminals.find(id); it != inner->terminals.end()) {
    // Moved out before the erase so that the terminal outlives its map entry and can be stopped
    // when lookups no longer find it.
    std::shared_ptr<terminals::Terminal> live = std::move(it->second);
    inner->terminals.erase(it);
    if (live) live->stop();
  }
  if (auto removed = inner->db.remove(Table::panes, id); !removed) return fail(removed.error());
  // The log goes once the lock is let go: its removal waits for a save that is renaming it. The
  // hook files go with it: no start registers for a pane whose record is gone, so none puts them
  // back.
  state.inner->after_unlock.emplace_back([data = state.data_dir, id] {
    terminals::remove_log(terminals::log_path(data, id));
    terminals::remove_hook_files(data, id);
  });
  // The tab's id comes from the copy read at the start, as the stored record is already gone.
  inner->publish(event::pane_deleted(id, member(*pane, "tabId")));
  auto tab = inner->db.get(Table::tabs, string(*pane, "tabId"));
  if (!tab) return fail(tab.error());
  // Removing the last pane gives no layout, which is stored as null; the tab itself stays.
  auto layout = stored_layout(*tab);
  if (!layout) return fail(layout.error());
  (*tab)["layout"] = layout_json(Layout::removed(*layout, id));
  return inner->updated(Table::tabs, *tab);
}

// Stops at the first failure with the tab still stored, so a repeated call goes on with the panes
// that are left.
Status remove_tab(const State& state, const std::string& id) {
  auto tab = read(state, Table::tabs, id);
  if (!tab) return fail(tab.error());
  // The list is taken in a hold of its own, because `remove_pane` locks `Inner` for itself.
  Result<std::vector<Json>> panes = [&] {
    auto inner = state.lock();
    return inner->db.list(Table::panes, id);
  }();
  if (!panes) return fail(panes.error());
  // Passes false, so worktree folders stay on disk when their tab goes. The tab's record must
  // outlast this loop, since `remove_pane` loads and rewrites it.
  for (const auto& pane : *panes)
    if (auto removed = remove_pane(state, std::string(string(pane, "id")), false); !removed) return removed;
  auto inner = state.lock();
  if (auto removed = inner->db.remove(Table::tabs, id); !removed) return removed;
  inner->publish(event::tab_deleted(id, member(*tab, "workspaceId")));
  return {};
}

// Removes the tabs, their panes and the watcher, but not the workspace's own record. The watcher
// comes last, so it stays in place if a tab cannot be removed.
Status delete_workspace_panes(const State& state, const std::string& workspace_id) {
  Result<std::vector<Json>> tabs = [&] {
    auto inner = state.lock();
    return inner->db.list(Table::tabs, workspace_id);
  }();
  if (!tabs) return fail(tabs.error());
  for (const auto& tab : *tabs)
    if (auto removed = remove_tab(state, std::string(string(tab, "id"))); !removed) return removed;
  // The watcher is taken out under the lock and dropped after it: its end never waits under
  // `Inner`.
  std::shared_ptr<workspaces::Watcher> watcher;
  {
    auto inner = state.lock();
    if (auto it = inner->watchers.find(workspace_id); it != inner->watchers.end()) {
      watcher = std::move(it->second);
      inner->watchers.erase(it);
    }
  }
  watcher.reset();
  return {};
}

asio::awaitable<Status> delete_pane(State state, std::string id, std::uint8_t remove_worktree) {
  auto guard = co_await state.write_lock->lock();
  // Only the value 1 asks for the worktree's removal; any other number leaves it on disk.
  auto work = [state, id, remove = remove_worktree == 1] { return remove_pane(state, id, remove); };
  auto pending = api::on_pool(std::move(work));
  co_return co_await std::move(pending);
}

// Holds the write lock over the whole tab, so no pane can be created in it between the listing of
// its panes and the removal of its record.
asio::awaitable<Status> delete_tab(State state, std::string id) {
  auto guard = co_await state.write_lock->lock();
  auto work = [state, id] { return remove_tab(state, id); };
  auto pending = api::on_pool(std::move(work));
  co_return co_await std::move(pending);
}

}  // namespace server::code

// Panes: the tiles of a tab's layout. A pane record has the members id, workspaceId, tabId, kind
// ("agent", "shell" or "browser"), label, title, cwd (text or null), status, alive, createdAt and
// updatedAt, and only when they were sent at creation engine, model, url and resumeId, plus
// worktree {branch, path} for a pane made with a git worktree of its own, and exitCode once a
// process ended. A member that is absent stays absent. The record never holds the first prompt.
// Every stored pane occurs exactly once in its tab's layout.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/api/body.hpp"
#include "server/core/error.hpp"
#include "server/core/runtime.hpp"
#include "server/http/router.hpp"

namespace server {
class State;
}

namespace server::code {

// The 23 default labels of agent panes, in the order they are handed out.
extern const std::vector<std::string_view> kAgentNames;

// Checks a pane-creation body (or a preset's seat) whose members were already limited to the
// allowed names, in this order, the first failure winning: kind, engine (agents only), the text
// members model, label, resumeId, tabId, besidePaneId, worktreeBranch and prompt (each only when
// present; null counts as present and fails), url, direction. Every failure is 400.
Status validate_pane(const api::Body& body);

// The title of a new agent pane: the first line of the prompt, trimmed, cut to 60 characters with
// "…" after a longer one; "New agent" when nothing is left or there is no prompt.
std::string initial_title(const api::Body& body);

// The default label of a new agent pane among the stored panes of every workspace and kind: the
// first agent name that no pane carries as its label, else "Agent N", N being one more than the
// number of panes whose label is text.
std::string agent_label(const std::vector<nlohmann::json>& panes);

// GET "/panes": every pane record, oldest first, as the store keeps them already joined: the
// state lock is held only to take the kept array, and nothing is parsed or serialised again.
http::Response panes(const State& state);

// A created pane and the tab that holds it, both as stored.
struct Made {
  nlohmann::json pane;
  nlohmann::json tab;
};

// Creates a pane from a creation body: checks it, finds or creates its tab, makes its worktree,
// stores the record and the grown layout (one hold of `Inner`, announcing "pane.updated" then
// "tab.updated") and starts its process. A failed start removes the pane, its worktree and a tab
// made for it, and answers the start's error. Blocking: the caller holds the write lock and not
// `Inner`, and has awaited `agents::Engines::ready`.
Result<Made> make_pane(const State& state, const api::Body& body);

// POST "/panes": the checked body's members, then `make_pane` on the blocking pool under the
// write lock. Answers {pane, tab}.
asio::awaitable<Result<nlohmann::json>> create_pane(State state, api::Body body);

// PATCH "/panes/{id}": any of label, url and title (each text of at most 8,192 bytes; a url
// beginning with "http://" or "https://"), set as sent with a new updatedAt, stored and announced
// under one hold of `Inner`.
Result<nlohmann::json> update_pane(const State& state, const std::string& id, const api::Body& body);

// POST "/panes/{id}/restart": starts the stored pane's process again without a prompt, under the
// write lock; answers the record as stored after the start.
asio::awaitable<Result<nlohmann::json>> restart(State state, std::string id);

// Removes a pane: with `remove_worktree`, first its git worktree (git refuses a worktree with
// changes; nothing else happens then); then, under one hold of `Inner`, stops its process, deletes
// its record and scrollback log, announces "pane.deleted", and stores and announces its tab with
// the pane taken out of the layout (null once empty). Blocking: the caller holds the write lock
// and not `Inner`.
Status remove_pane(const State& state, const std::string& id, bool remove_worktree);

// Removes a tab: each of its panes in storage order (worktrees kept), then the tab, announcing
// "tab.deleted". The first failure ends it; what was removed stays removed. Blocking, as
// `remove_pane`.
Status remove_tab(const State& state, const std::string& id);

// Removes every tab of a workspace, oldest first, then drops its file watcher. The first failure
// ends it. Worktrees stay on disk. Blocking, as `remove_pane`.
Status delete_workspace_panes(const State& state, const std::string& workspace_id);

// DELETE "/panes/{id}" and DELETE "/tabs/{id}": the removals on the blocking pool under the write
// lock.
asio::awaitable<Status> delete_pane(State state, std::string id, std::uint8_t remove_worktree);
asio::awaitable<Status> delete_tab(State state, std::string id);

}  // namespace server::code

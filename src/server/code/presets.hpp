// Presets: saved teams of panes. A preset record has the members id, name (text of 1 to 256 bytes),
// seats (1 to 12 seat objects, stored exactly as sent), worktreePerAgent (true or false) and
// createdAt (kept across edits). A seat is a pane body of the members kind, engine, model, prompt
// and url, plus copies (an integer from 1 to 6); the copies of all seats sum to at most 12.
// Launching a preset opens a new tab named after it holding one pane per seat copy, in a grid.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/api/body.hpp"
#include "server/core/error.hpp"
#include "server/core/runtime.hpp"

namespace server {
class State;
}

namespace server::code {

// The branch slug of a preset name: lower-cased, every Unicode scalar that is not an ASCII letter
// or digit replaced by one "-" (runs are kept), then "-" trimmed from both ends. May be empty.
std::string preset_slug(std::string_view name);

// The worktree branch of the launch's pane number `n` (1-based, counting every pane of the
// launch): "{slug}-{n}-{tag}", the tag being the first 4 hex digits of a fresh uuid.
std::string preset_branch(std::string_view slug, std::size_t n);

// Checks a POST "/presets" body, in this order, the first failure winning: its members, name,
// worktreePerAgent, seats (an array of 1 to 12), each seat (an object of the seat members, the
// pane rules, copies), then the total of copies. Every failure is 400.
Status validate_preset(const api::Body& body);

// GET "/presets": every preset record in storage order.
Result<nlohmann::json> presets(const State& state);

// POST "/presets": checks the body, then stores it under one hold of `Inner`. A text "id" edits
// that stored preset, keeping its createdAt and its place in the list (404 "Not found" when it is
// not stored, and nothing is stored); any other id is replaced by a new one. Publishes nothing.
Result<nlohmann::json> save_preset(const State& state, const api::Body& body);

// DELETE "/presets/{id}": removes the record; an unknown id succeeds too. Publishes nothing.
Status delete_preset(const State& state, const std::string& id);

// POST "/presets/{id}/launch": {workspaceId}. After `agents::Engines::ready` and under the write lock, on
// the blocking pool: a new tab titled with the preset's name, then each seat's copies through
// `make_pane` in order (with a worktree branch per agent copy when the preset asks for it), then
// the grid of the created panes stored as the tab's layout, announcing "tab.updated". A pane that
// fails removes the panes created so far with their worktrees, then the tab, and answers that
// pane's error. Answers {panes, tab}.
asio::awaitable<Result<nlohmann::json>> launch_preset(State state, std::string id, api::Body body);

}  // namespace server::code

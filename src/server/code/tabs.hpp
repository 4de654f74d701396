// The tabs of a workspace's code view. A tab record has exactly the members id, workspaceId,
// title, layout (the JSON form of a `Layout`, or null while the tab has no pane), position (its
// order among the workspace's tabs, ascending; neither distinct nor dense) and createdAt. Every
// pane of the tab occurs exactly once in its layout, and the layout names no other pane.
#pragma once
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/api/body.hpp"
#include "server/core/error.hpp"
#include "server/core/runtime.hpp"

namespace server {
class State;
}

namespace server::code {

// Every tab of every workspace, grouped by workspaceId in byte order (a missing or non-text one
// counts as empty), then by position (a missing or unusable one first); ties keep storage order.
Result<nlohmann::json> tabs(const State& state);

// POST "/tabs": {workspaceId, title?}. Checks the body, then runs `new_tab` under the write lock.
asio::awaitable<Result<nlohmann::json>> create_tab(State state, api::Body body);

// PATCH "/tabs/{id}": any of title, layout and position, stored exactly as sent. Title and position
// are checked before the write lock and the `Inner` lock are taken; the tab is looked up and the
// layout checked against the tab's panes under both. Stores and publishes "tab.updated" also for an
// empty body.
asio::awaitable<Result<nlohmann::json>> update_tab(State state, std::string id, api::Body body);

// Creates the workspace's next tab (position one past the largest usable one, 0 for the first;
// layout null), stores it and publishes "tab.updated". 404 "Not found" for an unknown workspace.
// Takes the `Inner` lock for its whole run; the caller holds the write lock.
Result<nlohmann::json> new_tab(const State& state, const std::string& workspace_id, const std::string& title);

}  // namespace server::code

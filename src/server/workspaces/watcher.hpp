// The file watcher of a workspace folder: one watch per workspace, announcing git changes made
// outside the server and keeping the workspace's branch up to date. One thread serves every
// workspace; their reports and checks run on the blocking pool, at most one per core at once.
#pragma once
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/core/error.hpp"

namespace server {
class State;
}

namespace server::workspaces {

struct Watcher;

// Starts watching the folder of a workspace record ("id" and "path" are read). A folder that
// cannot be watched is logged and skipped; only a failure of the watch service itself is an error.
Status watch(const State& state, const nlohmann::json& workspace);
// Watches every workspace of the list: all their watches are placed first, and only then do their
// first reports begin, so no report holds back the watch of a later workspace.
Status watch_all(const State& state, const std::vector<nlohmann::json>& workspaces);

// Whether a change of `path` (relative to the workspace folder) can change git state or the
// status report.
bool relevant(std::string_view path);

}  // namespace server::workspaces

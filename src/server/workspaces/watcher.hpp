// The file watcher of a workspace folder: one watch per workspace, announcing git changes made
// outside the server and keeping the workspace's branch up to date. One thread serves every
// workspace; their reports and checks run on the blocking pool, at most one per core (and at least
// two) at once. A check of a change goes before every first report, and the first reports leave
// one of those slots to the checks: a change does not wait behind other workspaces' first reports.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/core/error.hpp"

namespace server {
class State;
}

namespace server::workspaces {

struct Watcher;

// Starts watching the folder of a workspace record ("id" and "path" are read): every change made
// after it returns is seen. A folder that cannot be watched is logged and skipped; only a failure
// of the watch service itself is an error. Placing the watch walks the folder: call it on the
// blocking pool.
Status watch(const State& state, const nlohmann::json& workspace);
// Watches every workspace of the list as `watch` does: all their watches are placed first, and
// only then do their first reports begin, so no report holds back the watch of a later workspace.
Status watch_all(const State& state, const std::vector<nlohmann::json>& workspaces);

// Whether a change of `path` (relative to the workspace folder) can change git state or the
// status report.
bool relevant(std::string_view path);

namespace testing {
// Whether workspace `id` is watched, its first report is made and its watch has handed over every
// change made before that report ended (or a check ran since): a later change that alters the
// report is announced.
bool watching(const State& state, const std::string& id);
// Runs on a pool thread once each report of a workspace has ended (its first one, or a check with
// whatever it published), with the workspace's id. Empty: nothing.
void set_report_hook(std::function<void(const std::string& id)> hook);
}  // namespace testing

}  // namespace server::workspaces

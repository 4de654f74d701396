// The file watcher of a workspace folder.
#pragma once
#include <nlohmann/json.hpp>

#include "server/error.hpp"

namespace server {
class State;
}

namespace server::watcher {

struct Watcher;

// Starts watching the folder of a workspace record. A folder that cannot be watched is logged
// and skipped; only a failure of the watch service itself is an error.
Status watch(const State& state, const nlohmann::json& workspace);

}  // namespace server::watcher

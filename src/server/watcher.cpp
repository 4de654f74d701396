/*
 * Answers success for every call, without looking at the state or the workspace.
 */
#include "server/watcher.hpp"

namespace server::watcher {

struct Watcher {};

Status watch(const State&, const nlohmann::json&) { return {}; }

}  // namespace server::watcher

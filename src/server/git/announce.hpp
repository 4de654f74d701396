// Announcing git changes: every route that changes git state or workspace files calls `changed`
// once the change is made. Defined with the git routes.
#pragma once
#include <string>

namespace server {
class State;
}

namespace server::git {

// Announces "git.changed" {workspaceId} on the activity bus.
void changed(const State& state, const std::string& workspace_id);

}  // namespace server::git

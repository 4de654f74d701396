#include "server/git/routes.hpp"

#include "server/state/events.hpp"
#include "server/state/state.hpp"

namespace server::git {

void changed(const State& state, const std::string& workspace_id) {
  auto inner = state.lock();
  inner->publish(event::git_changed(workspace_id));
}

http::Router router(const State& state) {
  http::Router table;
  add_status_routes(table, state);
  add_branch_routes(table, state);
  return table;
}

}  // namespace server::git

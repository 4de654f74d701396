#include "server/code/tabs.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "server/code/layout.hpp"
#include "server/state/state.hpp"

namespace server::code {

namespace {

constexpr std::size_t kMaxWorkspaceIdBytes = 128;
constexpr std::size_t kMaxTitleBytes = 256;
constexpr const char* kDefaultTitle = "New tab";
constexpr const char* kLayoutMismatch = "Layout must contain each pane in this tab exactly once";

// The record's "position" as a position; nothing when it is missing or unusable.
std::optional<std::uint64_t> position(const Json& tab) {
  auto it = tab.find("position");
  if (it == tab.end()) return std::nullopt;
  return server::non_negative(*it);
}

// The checked members of a PATCH body, before anything is looked up.
Status check_update(const api::Body& body) {
  if (auto ok = api::fields(body, {"title", "layout", "position"}); !ok) return ok;
  if (body.value.contains("title")) {
    if (auto title = api::text(body, "title", kMaxTitleBytes); !title) return fail(title.error());
  }
  if (auto it = body.value.find("position"); it != body.value.end() && !server::non_negative(*it))
    return fail(ApiError::bad("Invalid position"));
  return {};
}

// A layout member of a PATCH body against the panes stored under the tab: null only for a tab
// without panes; otherwise a readable tree that validates against the tab's pane ids and names
// each of them.
Status check_layout(Inner& inner, const std::string& tab_id, const Json& value) {
  std::optional<Layout> layout;
  if (!value.is_null()) {
    layout = Layout::read(value);
    if (!layout) return fail(ApiError::bad("Invalid layout"));
  }
  auto panes = inner.db.list(Table::panes, tab_id);
  if (!panes) return fail(panes.error());
  std::set<std::string, std::less<>> pane_ids;
  for (const auto& pane : *panes) pane_ids.emplace(string(pane, "id"));
  if (layout && !layout->validate(pane_ids)) return fail(ApiError::bad(kLayoutMismatch));
  std::set<std::string, std::less<>> named;
  if (layout)
    for (auto& id : layout->ids()) named.insert(std::move(id));
  if (named != pane_ids) return fail(ApiError::bad(kLayoutMismatch));
  return {};
}

// The locked part of PATCH: the lookup, the layout check, the store and the announcement.
Result<Json> apply_update(const State& state, const std::string& id, const api::Body& body) {
  auto inner = state.lock();
  auto record = inner->db.get(Table::tabs, id);
  if (!record) return fail(record.error());
  if (auto it = body.value.find("layout"); it != body.value.end()) {
    if (auto ok = check_layout(*inner, id, *it); !ok) return fail(ok.error());
  }
  for (auto it = body.value.begin(); it != body.value.end(); ++it) (*record)[it.key()] = it.value();
  if (auto stored = inner->updated(Table::tabs, *record); !stored) return fail(stored.error());
  return std::move(*record);
}

}  // namespace

Result<Json> tabs(const State& state) {
  Result<std::vector<Json>> all = [&] {
    auto inner = state.lock();
    return inner->db.list(Table::tabs);
  }();
  if (!all) return fail(all.error());
  auto by_workspace_then_position = [](const Json& a, const Json& b) {
    auto wa = string(a, "workspaceId"), wb = string(b, "workspaceId");
    if (wa != wb) return wa < wb;
    // std::optional orders nothing before every value.
    return position(a) < position(b);
  };
  std::stable_sort(all->begin(), all->end(), by_workspace_then_position);
  Json answer = Json::array();
  for (auto& tab : *all) answer.push_back(std::move(tab));
  return answer;
}

Result<Json> new_tab(const State& state, const std::string& workspace_id, const std::string& title) {
  auto inner = state.lock();
  if (auto workspace = inner->db.get(Table::workspaces, workspace_id); !workspace) return fail(workspace.error());
  auto siblings = inner->db.list(Table::tabs, workspace_id);
  if (!siblings) return fail(siblings.error());
  std::optional<std::uint64_t> last;
  for (const auto& tab : *siblings)
    if (auto p = position(tab); p && (!last || *p > *last)) last = p;
  // Past the largest position the new tab shares it (ties list in creation order) instead of
  // wrapping around to 0.
  std::uint64_t next = !last ? 0 : *last == std::numeric_limits<std::uint64_t>::max() ? *last : *last + 1;
  Json record{{"id", uid()},       {"workspaceId", workspace_id}, {"title", title},
              {"layout", nullptr}, {"position", next},            {"createdAt", now()}};
  if (auto stored = inner->updated(Table::tabs, record); !stored) return fail(stored.error());
  return record;
}

asio::awaitable<Result<Json>> create_tab(State state, api::Body body) {
  if (auto ok = api::fields(body, {"workspaceId", "title"}); !ok) co_return fail(ok.error());
  auto workspace_id = api::text(body, "workspaceId", kMaxWorkspaceIdBytes);
  if (!workspace_id) co_return fail(workspace_id.error());
  std::string title = kDefaultTitle;
  if (body.value.contains("title")) {
    auto checked = api::text(body, "title", kMaxTitleBytes);
    if (!checked) co_return fail(checked.error());
    title = std::move(*checked);
  }
  auto guard = co_await state.write_lock->lock();
  co_return new_tab(state, *workspace_id, title);
}

asio::awaitable<Result<Json>> update_tab(State state, std::string id, api::Body body) {
  if (auto ok = check_update(body); !ok) co_return fail(ok.error());
  auto guard = co_await state.write_lock->lock();
  co_return apply_update(state, id, body);
}

}  // namespace server::code

/*
 * Checks, stores and launches saved sets of pane bodies. Saving runs validate_preset first and
 * then reads and writes the record under one hold of the state lock. Launching awaits the engines
 * and the write lock, then hands the work to the blocking pool: a new tab, one make_pane call per
 * seat copy, and last the grid over all pane ids. new_tab, make_pane, remove_pane and remove_tab
 * take the state lock themselves, so the launch holds it just for its own short reads and writes.
 */
#include "server/code/presets.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "server/agents/engines.hpp"
#include "server/api/answer.hpp"
#include "server/code/layout.hpp"
#include "server/code/panes.hpp"
#include "server/code/tabs.hpp"
#include "server/code/worktree.hpp"
#include "server/core/text.hpp"
#include "server/state/state.hpp"

namespace server::code {

namespace {

constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxSeats = 12;
// Bounds the sum over all seats, apart from the per-seat bound: two seats of 6 copies already
// reach it.
constexpr std::size_t kMaxPanes = 12;
constexpr std::uint64_t kMaxCopies = 6;
constexpr std::size_t kMaxWorkspaceIdBytes = 128;
constexpr std::size_t kTagDigits = 4;

// A seat's copies when they are valid: an integer from 1 to 6.
std::optional<std::uint64_t> valid_copies(const Json& seat) {
  auto it = seat.find("copies");
  if (it == seat.end()) return std::nullopt;
  // A missing count and one out of range both end as nothing, so validate_seat refuses a seat that
  // leaves copies out.
  auto copies = server::non_negative(*it);
  if (!copies || *copies < 1 || *copies > kMaxCopies) return std::nullopt;
  return copies;
}

// Checks one seat; answers its copies.
Result<std::uint64_t> validate_seat(const Json& seat) {
  if (!seat.is_object()) return fail(ApiError::bad("Unknown field"));
  api::Body body{seat};
  // tabId, workspaceId and worktreeBranch are not among the allowed members, so a stored seat
  // cannot carry them; launch sets them itself for every pane.
  if (auto ok = api::fields(body, {"kind", "engine", "model", "prompt", "url", "copies"}); !ok)
    return fail(ok.error());
  if (auto ok = validate_pane(body); !ok) return fail(ok.error());
  auto copies = valid_copies(seat);
  if (!copies) return fail(ApiError::bad("Copies must be 1 to 6"));
  return *copies;
}

// The panes of a launch so far, removed with their worktrees, then the launch's tab. Each outcome
// is ignored: what can be removed is.
void roll_back(const State& state, const std::vector<Json>& made, const std::string& tab_id) {
  // The panes go first because remove_tab keeps worktrees on disk. A pane whose worktree git
  // refuses to drop stays stored here, and remove_tab then takes it out with its worktree kept.
  for (const auto& pane : made) (void)remove_pane(state, std::string(string(pane, "id")), true);
  (void)remove_tab(state, tab_id);
}

// The blocking part of a launch; the caller holds the write lock.
Result<Json> launch(const State& state, const std::string& id, const std::string& workspace_id) {
  // The lambda ends the hold of the state lock before new_tab, which takes the same lock.
  Result<Json> preset = [&] {
    auto inner = state.lock();
    return inner->db.get(Table::presets, id);
  }();
  if (!preset) return fail(preset.error());
  // Only a hand-edited database holds seats that are not an array; such a preset is refused with
  // the save rule's answer before anything is created.
  auto seats = preset->find("seats");
  if (seats == preset->end() || !seats->is_array()) return fail(ApiError::bad("Preset requires seats"));
  std::string name(string(*preset, "name"));
  auto tab = new_tab(state, workspace_id, name);
  if (!tab) return fail(tab.error());
  std::string tab_id(string(*tab, "id"));
  auto per_agent = preset->find("worktreePerAgent");
  // The type is tested before get<bool>, which throws on a value that is not a boolean; such a
  // stored value counts as false.
  bool worktrees = per_agent != preset->end() && per_agent->is_boolean() && per_agent->get<bool>();
  std::string slug = preset_slug(name);

  std::vector<Json> made;
  std::vector<std::string> ids;
  for (const auto& seat : *seats) {
    // A stored count that cannot be read falls back to 1, so a damaged seat still reaches
    // make_pane and its checks.
    std::uint64_t copies = 1;
    if (auto it = seat.find("copies"); seat.is_object() && it != seat.end())
      copies = server::non_negative(*it).value_or(1);
    for (std::uint64_t copy = 0; copy < copies; ++copy) {
      // A seat that is not an object is replaced by an empty one, because assigning a member by
      // text key to another JSON type throws. Without a kind, the pane check then refuses it.
      api::Body body{seat.is_object() ? seat : Json::object()};
      body.value["workspaceId"] = workspace_id;
      body.value["tabId"] = tab_id;
      // The number counts every pane made so far, not just agents: one shell seat followed by an
      // agent seat of 2 copies gives branches numbered 2 and 3.
      if (worktrees && string(body.value, "kind") == "agent")
        body.value["worktreeBranch"] = preset_branch(slug, made.size() + 1);
      auto pane = make_pane(state, body);
      if (!pane) {
        // The failed pane is not in `made`; make_pane has already cleaned up after itself, so just
        // the earlier panes are left to remove.
        roll_back(state, made, tab_id);
        return fail(pane.error());
      }
      // The id is copied out before the next line moves the record away.
      ids.emplace_back(string(pane->pane, "id"));
      made.push_back(std::move(pane->pane));
    }
  }

  // Replaces the layout that grew pane by pane in make_pane. The other members of `tab` date from
  // new_tab and are still current, since update_tab needs the write lock that the caller holds.
  auto grid = Layout::grid(ids);
  (*tab)["layout"] = grid ? grid->json() : Json(nullptr);
  {
    auto inner = state.lock();
    if (auto ok = inner->updated(Table::tabs, *tab); !ok) return fail(ok.error());
  }
  Json answer{{"panes", Json::array()}, {"tab", std::move(*tab)}};
  for (auto& pane : made) answer["panes"].push_back(std::move(pane));
  return answer;
}

}  // namespace

std::string preset_slug(std::string_view name) {
  // The folder name of a branch keeps only "_" besides ASCII letters and digits.
  std::string slug = text::ascii_lower(worktree_name(name));
  // worktree_name lets "_" through, so it is replaced here: "My_Team 2!" becomes "my_team-2-"
  // above, then "my-team-2-", and "my-team-2" after the trim.
  for (char& c : slug)
    if (c == '_') c = '-';
  return std::string(text::trim_bytes(slug, "-"));
}

std::string preset_branch(std::string_view slug, std::size_t n) {
  // The number keeps the branches of one launch apart, and the fresh tag keeps a second launch of
  // the same preset from asking for the same names, as in "my-team-1-3f2a".
  return std::string(slug) + "-" + std::to_string(n) + "-" + uid().substr(0, kTagDigits);
}

Status validate_preset(const api::Body& body) {
  if (auto ok = api::fields(body, {"id", "name", "seats", "worktreePerAgent"}); !ok) return ok;
  if (auto name = api::text(body, "name", kMaxNameBytes); !name) return fail(name.error());
  // Required, unlike in launch, which reads a missing member as false.
  if (auto it = body.value.find("worktreePerAgent"); it == body.value.end() || !it->is_boolean())
    return fail(ApiError::bad("Invalid worktreePerAgent"));
  auto seats = body.value.find("seats");
  if (seats == body.value.end() || !seats->is_array() || seats->empty() || seats->size() > kMaxSeats)
    return fail(ApiError::bad("Preset requires seats"));
  // Cannot overflow: at most 12 seats of at most 6 copies give 72. Seats of 6, 4 and 3 copies are
  // each valid but sum to 13 and are refused.
  std::uint64_t total = 0;
  for (const auto& seat : *seats) {
    auto copies = validate_seat(seat);
    if (!copies) return fail(copies.error());
    total += *copies;
  }
  if (total > kMaxPanes) return fail(ApiError::bad("Preset is limited to 12 panes"));
  return {};
}

Result<Json> presets(const State& state) {
  auto inner = state.lock();
  auto all = inner->db.list(Table::presets);
  if (!all) return fail(all.error());
  Json answer = Json::array();
  for (auto& preset : *all) answer.push_back(std::move(preset));
  return answer;
}

Result<Json> save_preset(const State& state, const api::Body& body) {
  if (auto ok = validate_preset(body); !ok) return fail(ok.error());
  Json record = body.value;
  // Held from the lookup to the put, so the preset cannot be deleted in between and then stored
  // again by the edit.
  auto inner = state.lock();
  if (auto id = record.find("id"); id != record.end() && id->is_string()) {
    auto stored = inner->db.get(Table::presets, id->get_ref<const std::string&>());
    if (!stored) return fail(stored.error());
    auto created = stored->find("createdAt");
    // The body check refuses a sent createdAt, so the stored one is the only source; a stored
    // record without it gets null.
    record["createdAt"] = created == stored->end() ? Json(nullptr) : *created;
  } else {
    record["id"] = uid();
    record["createdAt"] = now();
  }
  if (auto ok = inner->db.put(Table::presets, record, std::nullopt); !ok) return fail(ok.error());
  return record;
}

Status delete_preset(const State& state, const std::string& id) {
  auto inner = state.lock();
  return inner->db.remove(Table::presets, id);
}

asio::awaitable<Result<Json>> launch_preset(State state, std::string id, api::Body body) {
  if (auto ok = api::fields(body, {"workspaceId"}); !ok) co_return fail(ok.error());
  auto workspace_id = api::text(body, "workspaceId", kMaxWorkspaceIdBytes);
  if (!workspace_id) co_return fail(workspace_id.error());
  // Awaited before the write lock is taken, so other writers are not held up while the engines
  // become ready.
  auto ready = agents::Engines::ready(state);
  co_await std::move(ready);
  // The guard lives in the coroutine frame, so the write lock stays held until the pool work has
  // finished.
  auto guard = co_await state.write_lock->lock();
  auto work = [state, id = std::move(id), workspace = std::move(*workspace_id)] {
    return launch(state, id, workspace);
  };
  auto pending = api::on_pool(std::move(work));
  co_return co_await std::move(pending);
}

}  // namespace server::code

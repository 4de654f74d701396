#include "server/state/state.hpp"

#include <signal.h>

#include "server/state/events.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <vector>

#include "server/core/text.hpp"

namespace server {

EventBus Inner::bus(const std::string& thread_id) {
  auto it = buses.find(thread_id);
  if (it == buses.end()) it = buses.emplace(thread_id, EventBus(kBusCapacity)).first;
  return it->second;
}

void Inner::cancel(const std::string& thread_id) {
  auto it = active.find(thread_id);
  if (it == active.end()) return;
  Active run = std::move(it->second);
  active.erase(it);
  run.token.cancel();
  if (run.pid && *run.pid > 0) ::kill(-*run.pid, SIGKILL);
}

void Inner::publish(Json event) { activity.send(std::make_shared<const Json>(std::move(event))); }

Status Inner::updated(Table table, const Json& record) {
  auto parent_member = table == Table::panes ? "tabId" : "workspaceId";
  std::optional<std::string> parent;
  if (auto it = record.find(parent_member); it != record.end() && it->is_string()) parent = it->get<std::string>();
  if (auto stored = db.put(table, record, parent); !stored) return fail(stored.error());
  if (auto kind = event::kind(table)) publish(event::updated(*kind, record));
  return {};
}

Result<Json> Inner::status(Table table, const std::string& id, const std::string& status) {
  auto record = db.get(table, id);
  if (!record) return fail(record.error());
  Json changed = std::move(*record);
  changed["status"] = status;
  changed["updatedAt"] = now();
  if (auto stored = updated(table, changed); !stored) return fail(stored.error());
  bus(id).send(std::make_shared<const Json>(event::status(id, status)));
  return changed;
}

Status Inner::message(const std::string& thread_id, const Json& message) {
  if (auto stored = db.put(Table::messages, message, thread_id); !stored) return fail(stored.error());
  bus(thread_id).send(std::make_shared<const Json>(event::message(thread_id, message)));
  return {};
}

Result<std::vector<Json>> Inner::messages(const std::string& thread_id) {
  auto list = db.list(Table::messages, thread_id);
  if (!list) return fail(list.error());
  for (const auto& [id, pending] : unsaved) {
    if (pending.thread_id != thread_id) continue;
    const Json& published = pending.event->at("message");
    auto row = std::find_if(list->begin(), list->end(), [&](const Json& m) { return string(m, "id") == id; });
    if (row != list->end()) *row = published;
    else list->push_back(published);
  }
  return list;
}

Status Inner::notify(Table table, const Json& record, const std::string& status) {
  std::string label;
  std::string target_type;
  if (table == Table::panes) {
    label = std::string(string(record, "label"));
    target_type = "pane";
  } else {
    label = "Thread";
    target_type = "thread";
  }
  std::string words = status == "waiting" ? "needs you" : status == "done" ? "finished" : "failed";
  Json body = nullptr;
  if (auto it = record.find("title"); it != record.end()) body = *it;
  Json target_id = nullptr;
  if (auto it = record.find("id"); it != record.end()) target_id = *it;
  Json notification{{"id", uid()},        {"kind", status},
                    {"title", label + " " + words},
                    {"body", body},       {"at", now()},
                    {"read", false},      {"target", Json{{"type", target_type}, {"id", target_id}}}};
  std::optional<std::string> parent;
  if (target_id.is_string()) parent = target_id.get<std::string>();
  if (auto stored = db.put(Table::notifications, notification, parent); !stored) return fail(stored.error());
  publish(event::notification(notification));
  return {};
}

namespace {
// The cells whose lock the calling thread holds, in the order taken.
thread_local std::vector<const State::Cell*> held_cells;
}  // namespace

State::Guard::Guard(Cell& cell) : lock_(cell.mutex), cell_(&cell) { held_cells.push_back(&cell); }

State::Guard::~Guard() {
  if (!lock_.owns_lock()) return;
  Cell* cell = cell_;
  std::vector<std::function<void()>> after = std::move(cell->after_unlock);
  cell->after_unlock.clear();
  lock_.unlock();
  for (auto it = held_cells.rbegin(); it != held_cells.rend(); ++it) {
    if (*it == cell) {
      held_cells.erase(std::next(it).base());
      break;
    }
  }
  for (auto& work : after) work();
}

bool State::held(const Cell& cell) {
  return std::find(held_cells.begin(), held_cells.end(), &cell) != held_cells.end();
}

std::uint16_t port() {
  const char* fake = std::getenv("CORVELANE_FAKE_ENGINE");
  if (!fake || std::string_view(fake) != "1") return 8787;
  const char* value = std::getenv("CORVELANE_TEST_PORT");
  if (!value) return 8787;
  auto n = text::parse_unsigned(value, 65535);
  return !n || *n == 0 ? 8787 : static_cast<std::uint16_t>(*n);
}

}  // namespace server

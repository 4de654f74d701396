/*
 * Builds the JSON objects that go out on the event buses, each with a "type" member that tells a
 * receiver how to read the rest. Nothing here stores or sends: the caller decides when a change
 * counts as published. Records and other JSON values are taken by value and moved into the event,
 * so a large record is not copied again.
 */
#include "server/state/events.hpp"

#include <utility>

namespace server::event {

std::optional<std::string_view> kind(Table table) {
  switch (table) {
    case Table::workspaces: return "workspace";
    case Table::tabs: return "tab";
    case Table::panes: return "pane";
    case Table::threads: return "thread";
    // A table without a kind is still stored, but its callers publish no event for it.
    default: return std::nullopt;
  }
}

Json updated(std::string_view kind, Json record) {
  std::string name(kind);
  return Json{{"type", name + ".updated"}, {name, std::move(record)}};
}

Json status(std::string_view thread_id, Json status) {
  return Json{{"type", "status"}, {"threadId", thread_id}, {"status", std::move(status)}};
}

Json message(std::string_view thread_id, Json message) {
  return Json{{"type", "message"}, {"threadId", thread_id}, {"message", std::move(message)}};
}

Json notification(Json notification) { return Json{{"type", "notification"}, {"notification", std::move(notification)}}; }

Json engines_updated(Json engines) { return Json{{"type", "engines.updated"}, {"engines", std::move(engines)}}; }

Json git_changed(std::string_view workspace_id) { return Json{{"type", "git.changed"}, {"workspaceId", workspace_id}}; }

Json pane_deleted(std::string_view pane_id, Json tab_id) {
  return Json{{"type", "pane.deleted"}, {"paneId", pane_id}, {"tabId", std::move(tab_id)}};
}

Json tab_deleted(std::string_view tab_id, Json workspace_id) {
  return Json{{"type", "tab.deleted"}, {"tabId", tab_id}, {"workspaceId", std::move(workspace_id)}};
}

}  // namespace server::event

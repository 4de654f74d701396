// Every event the server publishes, built in one place: where a change is published and where a
// stream's snapshot renders the stored state as the same events.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "server/core/record.hpp"
#include "server/store/db.hpp"

namespace server::event {

// The kind of the records of a table that are published as "{kind}.updated": "workspace",
// "tab", "pane" or "thread". None for the other tables.
std::optional<std::string_view> kind(Table table);

// {"type": "{kind}.updated", kind: record}.
Json updated(std::string_view kind, Json record);
// {"type": "status", "threadId", "status"}: a thread's status on its bus.
Json status(std::string_view thread_id, Json status);
// {"type": "message", "threadId", "message"}: a stored message on its thread's bus.
Json message(std::string_view thread_id, Json message);
// {"type": "notification", "notification"}.
Json notification(Json notification);
// {"type": "engines.updated", "engines": list}.
Json engines_updated(Json engines);
// {"type": "git.changed", "workspaceId"}.
Json git_changed(std::string_view workspace_id);
// {"type": "pane.deleted", "paneId", "tabId"}: the removed pane's record's tabId value (null when
// it has none).
Json pane_deleted(std::string_view pane_id, Json tab_id);
// {"type": "tab.deleted", "tabId", "workspaceId"}: the removed tab's record's workspaceId value
// (null when it has none).
Json tab_deleted(std::string_view tab_id, Json workspace_id);

}  // namespace server::event

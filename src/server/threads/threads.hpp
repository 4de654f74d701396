// The thread records: the checks of their bodies, the model rule, and the operations behind the
// thread routes. Pane creation and the message route share the checks and the model rule.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "server/api/body.hpp"
#include "server/core/error.hpp"
#include "server/store/db.hpp"

namespace server {
class State;
}

namespace server::threads {

// The members of a thread body, checked in order: engine, effort, mode, model, title. With
// `partial` false engine, effort, mode and model are required; with `partial` true each is
// checked only when present (a null value is present and fails). 400 "Invalid {name}".
Status validate_thread(const api::Body& body, bool partial);

// Rewrites a claude record's full model id to its alias ("opus", "haiku", "sonnet") when the
// detected claude models do not offer that id themselves. Takes the registry's cache lock.
void normalize_model(const State& state, Json& record);

// A new thread from the body of POST "/threads".
Result<Json> create_thread(const State& state, const api::Body& body, Table table);
// The changed thread of PATCH "/threads/{id}".
Result<Json> update_thread(const State& state, const std::string& id, const api::Body& body, Table table);
// Cancels a running turn, removes the thread with its messages and drops its bus.
Status delete_thread(const State& state, const std::string& id, Table table);
// Cancels a running turn and sets the thread "idle"; an "idle" that the store refuses is published
// and kept until the store takes it, retried by a task on the state's executor or else on `ex`.
Status stop_thread(const State& state, const std::string& id, Table table, const asio::any_io_executor& ex);

// Every thread, newest first, as the JSON array text that the store keeps until the next change
// of a thread (`Db::listing`): the state's lock is held only to take it.
Result<std::shared_ptr<const std::string>> list_threads(const State& state);
// The messages of a thread, oldest first: every one, or only the newest `last` (the page draws the
// end of a long thread from those before the thread stream's snapshot brings the rest).
// Answered as the JSON array text of the messages' compact texts: nothing is parsed.
Result<std::string> messages(const State& state, const std::string& id, std::optional<std::size_t> last);

// The checked body of a sent message.
struct MessageInput {
  std::string text;
  std::vector<std::string> attachments;  // kept exactly as sent, in order
};
// Only "text" (at most 131,072 bytes) and "attachments" (absent, or an array of at most 32 paths of
// 1 to 4,096 bytes without NUL, line feed or carriage return).
Result<MessageInput> message_input(const api::Body& body);

}  // namespace server::threads

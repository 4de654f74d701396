// The first half of a thread turn: the checks, the title, the user message, the "working" status
// and the registration of the run, all under one hold of the Inner lock; and the test that a
// registered run may still write.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/core/error.hpp"
#include "server/core/runtime.hpp"
#include "server/store/db.hpp"

namespace server {
struct Inner;
}

namespace server::agents {

using Json = nlohmann::json;

// One prepared thread turn, owned by its turn task.
struct Turn {
  std::string thread_id;
  std::string run_id;  // the same text as the run's `Active` entry
  std::string prompt;  // the message text, then the attachment paths, if any
  std::vector<std::string> allowed;  // the workspace's allowed tools, sorted by name
  std::optional<std::string> resume;  // the resume id stored for the thread's engine
  Json thread;     // the thread record as changed by `prepare` (title, "working", updatedAt)
  Json workspace;  // the thread's workspace record
  runtime::Token token;  // cancelled by a stop; a copy sits in the `Active` entry
};

// The title a thread still titled "New thread" takes from its first message: the text unchanged
// up to 42 characters, else its first 42 characters without trailing white space and "…".
std::string title(std::string_view text);

// The prompt of a turn: the text alone, or the text, a blank line, "Attached files (paths; read
// them as needed):" and one path per line.
std::string prompt(const std::string& text, const std::vector<std::string>& attachments);

// Prepares a turn of thread `thread_id` of `table` for a checked message. The caller holds the
// Inner lock for the whole call. Refuses with 404 "Not found" (thread or workspace missing) or
// 409 "Stop or finish the current turn first" (stored status "working" or "waiting", or a run
// registered). Otherwise titles a "New thread", stores and publishes the user message, marks the
// thread "working" and registers a new run; answers the turn and the stored user message. A
// failed store returns its error with what was stored before it kept and no run registered.
server::Result<std::pair<Turn, Json>> prepare(server::Inner& inner, server::Table table, const std::string& thread_id,
                                              const std::string& text, const std::vector<std::string>& attachments);

// Whether the run of `turn` may still write: it is the thread's registered run and its token is
// not cancelled. The caller holds the Inner lock.
bool current(const server::Inner& inner, const Turn& turn);

}  // namespace server::agents

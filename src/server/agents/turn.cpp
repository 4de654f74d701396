/*
 * Turns a checked message into a registered run. `prepare` retries an earlier turn's unstored end,
 * makes its checks before it writes anything of the new turn, and registers the run only after the
 * last write succeeded. The `Active` entry shares its run id and token with the returned Turn, and
 * `current` compares the two to tell a live run from a stopped, removed or replaced one. Nothing
 * here takes the lock itself.
 */
#include "server/agents/turn.hpp"

#include "server/agents/output.hpp"
#include "server/core/record.hpp"
#include "server/core/text.hpp"
#include "server/state/state.hpp"

namespace server::agents {


namespace {
constexpr std::size_t kTitleChars = 42;
}

std::string title(std::string_view text) {
  if (text::char_count(text) <= kTitleChars) return std::string(text);
  // Trimming follows the cut, so the result can be shorter than the limit: 50 characters whose
  // 42nd is a space give 41 characters and the ellipsis.
  std::string cut(text::trim_end(text::first_chars(text, kTitleChars)));
  return cut + "\u2026";
}

std::string prompt(const std::string& text, const std::vector<std::string>& attachments) {
  if (attachments.empty()) return text;
  std::string out = text + "\n\nAttached files (paths; read them as needed):\n";
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    if (i > 0) out += '\n';
    out += attachments[i];
  }
  return out;
}

server::Result<std::pair<Turn, Json>> prepare(server::Inner& inner, Table table, const std::string& thread_id,
                                              const std::string& text, const std::vector<std::string>& attachments) {
  // The end of an earlier turn that the store refused is stored first, when it can be. Its
  // stored "working" is stale either way: that turn is over.
  bool ended = !settle(inner, thread_id) && inner.endings.contains(thread_id);
  auto found = inner.db.get(table, thread_id);
  if (!found) return fail(found.error());
  Json thread = std::move(*found);
  auto status = server::string(thread, "status");
  // `ended` excuses only the stored status; a registered run refuses the message regardless.
  if (((status == "working" || status == "waiting") && !ended) || inner.active.contains(thread_id))
    return fail(ApiError{"Stop or finish the current turn first", 409});
  auto workspace = inner.db.get(Table::workspaces, server::string(thread, "workspaceId"));
  if (!workspace) return fail(workspace.error());
  auto resume = inner.db.resume(thread_id, server::string(thread, "engine"));
  if (!resume) return fail(resume.error());
  auto allowed = inner.db.allowed(server::string(*workspace, "id"));
  if (!allowed) return fail(allowed.error());

  if (auto it = thread.find("title"); it != thread.end() && it->is_string() && *it == "New thread")
    thread["title"] = title(text);
  // One timestamp serves both the thread's `updatedAt` and the message's `createdAt`, so the two
  // agree.
  std::string at = server::now();
  thread["status"] = "working";
  thread["updatedAt"] = at;
  Json message{{"id", server::uid()},
               {"threadId", thread_id},
               {"role", "user"},
               {"parts", Json::array({Json{{"type", "text"}, {"text", text}}})},
               {"attachments", attachments},
               {"createdAt", at}};

  // Not atomic: a failure here keeps what was stored before it, and a stop recovers the status.
  if (auto stored = inner.message(thread_id, message); !stored) return fail(stored.error());
  if (auto stored = inner.updated(table, thread); !stored) return fail(stored.error());
  if (auto working = inner.status(table, thread_id, "working"); !working) return fail(working.error());
  // The new turn's status replaces the one the earlier turn could not store.
  inner.forget_ending(thread_id);

  // `thread` and `workspace` are moved from here and must not be read below.
  Turn turn{thread_id, server::uid(), prompt(text, attachments), std::move(*allowed), std::move(*resume),
            std::move(thread), std::move(*workspace), runtime::Token()};
  // Registering last means that an error return above leaves no entry behind, which would
  // otherwise refuse the thread's later messages with 409.
  inner.active[thread_id] = server::Active{turn.run_id, std::nullopt, turn.token};
  return std::pair<Turn, Json>(std::move(turn), std::move(message));
}

bool current(const server::Inner& inner, const Turn& turn) {
  auto it = inner.active.find(turn.thread_id);
  // The run id matters because a later turn of the same thread registers under the same key: the
  // old run then finds an entry, but not its own.
  return it != inner.active.end() && it->second.run_id == turn.run_id && !turn.token.cancelled();
}

}  // namespace server::agents

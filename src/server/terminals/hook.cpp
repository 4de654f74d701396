#include "server/terminals/hook.hpp"

#include <algorithm>
#include <optional>

#include "server/core/text.hpp"
#include "server/terminals/status.hpp"
#include "server/terminals/terminal.hpp"

namespace server::terminals {

namespace {

constexpr std::string_view kEvents[] = {"SessionStart", "UserPromptSubmit", "PreToolUse",
                                        "Notification", "Stop",             "agent-turn-complete"};

// The member as text; the empty text when it is missing or not a string.
std::string member_text(const Json& payload, std::string_view name) {
  auto it = payload.find(name);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The resume id the payload carries: the first of the three members that is a string, when it
// may be stored. One that begins with "-" would be read as an option of the agent.
std::optional<std::string> resume_id_of(const Json& payload) {
  for (std::string_view name : {"session_id", "thread-id", "thread_id"}) {
    auto it = payload.find(name);
    if (it == payload.end() || !it->is_string()) continue;
    const auto& id = it->get_ref<const std::string&>();
    if (id.empty() || id.size() > kResumeIdLimit || id.find('\0') != std::string::npos || id.starts_with('-'))
      return std::nullopt;
    return id;
  }
  return std::nullopt;
}

// True when a "Notification" asks for the user.
bool asks_user(const Json& payload) {
  std::string message = text::ascii_lower(member_text(payload, "message"));
  return message.find("permission") != std::string::npos ||
         message.find("waiting for your input") != std::string::npos ||
         member_text(payload, "notification_type") == "permission_prompt" ||
         member_text(payload, "hook_event_name") == "PermissionRequest";
}

// The title a prompt gives: its first line, cut to its first 60 characters.
std::string prompt_title(const std::string& prompt) {
  std::string_view line(prompt);
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return std::string(text::first_chars(line, kPromptTitleChars));
}

}  // namespace

Status hook(const State& state, const std::string& id, std::string_view event, const Json& payload,
            std::string_view token) {
  if (std::find(std::begin(kEvents), std::end(kEvents), event) == std::end(kEvents))
    return fail(ApiError::bad("Unknown hook event"));
  auto inner = state.lock();
  auto stored = inner->db.get(Table::panes, id);
  if (!stored) return fail(stored.error());
  Json record = std::move(*stored);
  if (record.value("kind", Json()) != "agent") return fail(ApiError::bad("Hooks require an agent pane"));
  auto found = inner->terminals.find(id);
  Terminal* t = found != inner->terminals.end() ? found->second.get() : nullptr;
  if (!t || t->hook_token.empty() || !text::same_secret(t->hook_token, token)) return fail(ApiError::not_found());
  if (record.value("alive", Json()) != true) return {};

  if (auto resume = resume_id_of(payload)) record["resumeId"] = *resume;
  std::optional<std::string> status;
  if (event == "Stop" || event == "agent-turn-complete") {
    status = "done";
  } else if (event == "PreToolUse") {
    t->hooks_seen = true;
    status = "working";
  } else if (event == "UserPromptSubmit") {
    if (record.value("title", Json()) == "New agent") {
      std::string title = prompt_title(member_text(payload, "prompt"));
      if (!title.empty()) record["title"] = std::move(title);
    }
    t->hooks_seen = true;
    t->last_output = Clock::now();
    status = "working";
  } else if (event == "Notification" && asks_user(payload)) {
    t->hooks_seen = true;
    status = "waiting";
  }
  record["updatedAt"] = now();
  if (auto saved = inner->updated(Table::panes, record); !saved) return saved;
  if (status) return transition(*inner, record, *status);
  return {};
}

}  // namespace server::terminals

// The codex exec JSON-lines dialect: every engine other than claude.
#include <cstdint>
#include <limits>

#include "server/agents/members.hpp"
#include "server/agents/parsing.hpp"
#include "server/state/state.hpp"

namespace server::agents {


namespace {

std::string text_of(const Json& value, std::string_view key) { return std::string(server::string(value, key)); }

// The tool name of a tool item type; nothing for any other item type.
std::optional<std::string> tool_name(std::string_view type, const Json& item) {
  if (type == "command_execution") return "Bash";
  if (type == "file_change") return "Edit";
  if (type == "web_search") return "WebSearch";
  if (type == "mcp_tool_call") return text_of(item, "tool");
  return std::nullopt;
}

// An exit code fails an item only as an integer of the signed 64-bit range other than 0.
bool failing_exit_code(const Json& code) {
  // The JSON library stores non-negative parsed integers as unsigned, so they are tested first;
  // reading one above the signed maximum as int64 would change its value. Thus 1 fails the item,
  // while 9223372036854775808 and 1.0 do not.
  if (code.is_number_unsigned()) {
    auto value = code.get<std::uint64_t>();
    return value != 0 && value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return code.is_number_integer() && code.get<std::int64_t>() != 0;
}

// One sign is enough: a non-null error fails the item even when its status is "completed" and its
// exit code 0.
bool item_failed(const Json& item) {
  auto status = server::string(item, "status");
  return status == "failed" || status == "error" || failing_exit_code(member(item, "exit_code")) ||
         !member(item, "error").is_null();
}

// item.started, item.updated and item.completed (`finished`).
void item_event(Parser& parser, const Json& line, bool finished, std::vector<Update>& out) {
  const Json& item = member(line, "item");
  // Only completions are checked against parser.seen, so started and updated events may repeat an
  // id freely, while a second completion is dropped.
  std::string id = text_of(item, "id");
  // Every completed id is recorded, whatever its item type.
  if (finished && !parser.seen.insert(id).second) return;
  auto type = server::string(item, "type");
  if (type == "error") {
    out.push_back(NoteUpdate{text_of(item, "message")});
    return;
  }
  if (type == "agent_message") {
    // Started and updated messages give nothing, so the text is reported once, when it is final.
    if (finished) out.push_back(TextUpdate{text_of(item, "text")});
    return;
  }
  auto name = tool_name(type, item);
  if (!name) return;
  bool failed = item_failed(item);
  std::string described = type == "mcp_tool_call" ? summary(member(item, "arguments")) : summary(item);
  // Stays empty until the item completes, so running updates carry no output.
  std::optional<std::string> output;
  if (finished) {
    if (type == "command_execution")
      output = text(member(item, "aggregated_output"));
    else
      output = text(member(item, failed ? "error" : "result"));
  }
  // Failure outranks progress: an item already failing when started or updated shows "error" at
  // once, but its note waits for the completion.
  std::string status = failed ? "error" : finished ? "done" : "running";
  out.push_back(ToolUpdate{std::move(id), *name, std::move(described), std::move(status), std::move(output)});
  if (!finished) return;
  if (failed) {
    out.push_back(NoteUpdate{*name + " failed"});
    return;
  }
  // Reached only by completed items that did not fail, so a failed edit reports no files.
  const Json& changes = member(item, "changes");
  if (!changes.is_array()) return;
  for (const Json& change : changes) {
    auto [added, removed] = diff_counts(server::string(change, "diff"));
    out.push_back(FileUpdate{text_of(change, "path"), added, removed});
  }
}

}  // namespace

std::vector<Update> Parser::codex(const Json& line) {
  std::vector<Update> out;
  auto type = server::string(line, "type");
  if (type == "thread.started") {
    out.push_back(SessionUpdate{text_of(line, "thread_id")});
  } else if (type == "turn.completed") {
    // A repeated completion would report the tokens a second time.
    if (completed) return out;
    completed = true;
    const Json& usage = member(line, "usage");
    // Cached input is not added: a usage of 100 input, 30 output and 20 cached_input_tokens gives
    // 130.
    out.push_back(TokensUpdate{add_counts(count(usage, "input_tokens"), count(usage, "output_tokens"))});
  } else if (type == "error" || type == "turn.failed") {
    failed = true;
    // The nested error.message is preferred, then the line's own message, then the fixed text. An
    // empty string still counts as a message.
    const Json& nested = member(member(line, "error"), "message");
    const Json& message = member(line, "message");
    std::string failure = nested.is_string()    ? nested.get<std::string>()
                          : message.is_string() ? message.get<std::string>()
                                                : std::string("Codex turn failed");
    out.push_back(FailedUpdate{std::move(failure)});
  } else if (type == "item.started" || type == "item.updated" || type == "item.completed") {
    item_event(*this, line, type == "item.completed", out);
  }
  return out;
}

}  // namespace server::agents

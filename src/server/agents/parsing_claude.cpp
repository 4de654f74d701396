// The claude stream-json dialect.
#include "server/agents/limits.hpp"
#include "server/agents/members.hpp"
#include "server/agents/parsing.hpp"
#include "server/state/state.hpp"

namespace server::agents {


namespace {

std::string text_of(const Json& value, std::string_view key) { return std::string(server::string(value, key)); }

// Checks the type first because get<bool>() throws on anything but a boolean, so the number 1 or
// the text "true" counts as false.
bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

// The dedupe key of an assistant line: its uuid, else message.id, ":" and the content element
// types joined by ","; nothing without either.
std::optional<std::string> message_key(const Json& line, const Json& message) {
  const Json& uuid = member(line, "uuid");
  if (uuid.is_string()) return uuid.get<std::string>();
  const Json& id = member(message, "id");
  if (!id.is_string()) return std::nullopt;
  // An id of "a1" with a text and a tool_use element gives "a1:text,tool_use". A later line with
  // the same id but other element types therefore gets another key and is still read.
  std::string key = id.get<std::string>() + ":";
  const Json& content = member(message, "content");
  if (content.is_array()) {
    bool first = true;
    for (const Json& element : content) {
      if (!first) key += ',';
      key += server::string(element, "type");
      first = false;
    }
  }
  return key;
}

// Turns text elements into updates at once and remembers each tool use in parser.tools, where
// user() looks it up when the result arrives.
void assistant(Parser& parser, const Json& line, std::vector<Update>& out) {
  const Json& message = member(line, "message");
  // insert().second is false for a key already recorded, which drops the repeated line. A line
  // without a key is never taken for a repeat.
  if (auto key = message_key(line, message); key && !parser.seen.insert(std::move(*key)).second) return;
  const Json& content = member(message, "content");
  if (!content.is_array()) return;
  for (const Json& element : content) {
    auto type = server::string(element, "type");
    if (type == "text") {
      out.push_back(TextUpdate{text_of(element, "text")});
    } else if (type == "tool_use") {
      std::string id = text_of(element, "id");
      Parser::ToolUse use{text_of(element, "name"), member(element, "input"), {}};
      // Kept with the tool use, so that the closing update in user() shows the same summary as the
      // running one.
      use.summary = summary(use.input);
      out.push_back(ToolUpdate{id, use.name, use.summary, "running", std::nullopt});
      // Moving comes last, since the update above still copies from both values. A reused id
      // replaces the earlier tool use.
      parser.tools.insert_or_assign(std::move(id), std::move(use));
    }
  }
}

// The file change of a successful Edit, Write or MultiEdit: counted from the result's diff when
// it carries one, else from the tool input.
FileUpdate file_change(const Json& line, const Parser::ToolUse& use) {
  FileUpdate file{text_of(use.input, "file_path"), 0, 0};
  const Json& diff = member(member(line, "tool_use_result"), "diff");
  if (diff.is_string()) {
    // A diff takes precedence whatever the tool's name; the pair is read as added first, removed
    // second.
    std::tie(file.added, file.removed) = diff_counts(diff.get_ref<const std::string&>());
  } else if (use.name == "Edit") {
    file.added = line_count(server::string(use.input, "new_string"));
    file.removed = line_count(server::string(use.input, "old_string"));
  } else if (use.name == "Write") {
    file.added = line_count(server::string(use.input, "content"));
  }
  return file;
}

void user(Parser& parser, const Json& line, std::vector<Update>& out) {
  const Json& content = member(member(line, "message"), "content");
  if (!content.is_array()) return;
  for (const Json& element : content) {
    if (server::string(element, "type") != "tool_result") continue;
    auto found = parser.tools.find(text_of(element, "tool_use_id"));
    // The result element gives only the id, so without the stored tool use there is no name or
    // summary to report.
    if (found == parser.tools.end()) continue;
    const auto& [id, use] = *found;
    bool failed = is_true(member(element, "is_error"));
    out.push_back(ToolUpdate{id, use.name, use.summary, failed ? "error" : "done", text(member(element, "content"))});
    // A failed tool yields a note and no file change, so edits that did not succeed are not
    // counted.
    if (failed)
      out.push_back(NoteUpdate{use.name + " failed"});
    else if (use.name == "Edit" || use.name == "Write" || use.name == "MultiEdit")
      out.push_back(file_change(line, use));
  }
}

void result(Parser& parser, const Json& line, std::vector<Update>& out) {
  // Only the first result line of a parser counts; a second one would report the tokens, denials
  // or failure again.
  if (parser.completed) return;
  parser.completed = true;
  const Json& usage = member(line, "usage");
  // One total over four counters, cache writes and reads included. It goes out before the checks
  // below, so denied and failed turns report their tokens too.
  std::uint64_t tokens = 0;
  for (std::string_view key : {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"})
    tokens = add_counts(tokens, count(usage, key));
  out.push_back(TokensUpdate{tokens});

  const Json& denials = member(line, "permission_denials");
  // Denials take precedence over is_error: the return after the loop leaves parser.failed
  // untouched and sends no failure.
  if (denials.is_array() && !denials.empty()) {
    for (const Json& denial : denials) {
      const Json& input = member(denial, "tool_input");
      // The first key holding a string wins, in the order file_path, path, command. An input of
      // {"command":"git status"} gives "git status"; one with none of them keeps "workspace".
      std::string target = "workspace";
      for (std::string_view key : {"file_path", "path", "command"}) {
        const Json& value = member(input, key);
        if (value.is_string()) {
          target = value.get<std::string>();
          break;
        }
      }
      out.push_back(DeniedUpdate{text_of(denial, "tool_name"), std::move(target)});
    }
    return;
  }

  if (!is_true(member(line, "is_error"))) return;
  parser.failed = true;
  std::string failure;
  const Json& errors = member(line, "errors");
  if (errors.is_array()) {
    bool first = true;
    for (const Json& error : errors) {
      if (!first) failure += '\n';
      failure += text(error);
      first = false;
    }
  } else {
    failure = text(member(line, "result"));
  }
  // Also reached when "errors" is an empty array, because "result" is read only if "errors" is not
  // an array.
  if (failure.empty()) failure = "Claude turn failed";
  out.push_back(FailedUpdate{std::move(failure)});
}

}  // namespace

std::vector<Update> Parser::claude(const Json& line) {
  std::vector<Update> out;
  const Json& session = member(line, "session_id");
  // Checked before the type, so any kind of line can carry the session id, and the same id may be
  // reported more than once in a run.
  if (session.is_string()) out.push_back(SessionUpdate{session.get<std::string>()});
  auto type = server::string(line, "type");
  if (type == "assistant") {
    assistant(*this, line, out);
  } else if (type == "user") {
    user(*this, line, out);
  } else if (type == "result") {
    result(*this, line, out);
  } else if (type == "error") {
    // Leaves completed alone, so a result line that follows still reports its tokens.
    failed = true;
    out.push_back(FailedUpdate{text(member(line, "error"))});
  } else if (type == "system") {
    if (server::string(line, "subtype") == "warning") out.push_back(NoteUpdate{text(member(line, "message"))});
  } else if (type == "rate_limit_event") {
    const Json& unified = member(member(line, "rate_limit_info"), "unifiedWindows");
    if (unified.is_object() || unified.is_array()) out.push_back(LimitsUpdate{claude_windows(unified)});
  }
  return out;
}

}  // namespace server::agents

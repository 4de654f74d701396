// The agents' JSON-lines output turned into normalized updates. One `Parser` per turn is fed
// every output line in order; "claude" lines are read in the stream-json dialect, every other
// engine's in the codex exec dialect. Parsing is pure: no input or output, no lock, no clock.
// Agent output is read leniently: a missing or ill-typed member reads as null, the empty text or
// 0; only a line that is not one JSON value is an error, and it leaves the parser unchanged.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace server::agents {

using Json = nlohmann::json;

// The kinds of update, in the order of the `Update` variant.

// The agent's resume id of this conversation (possibly empty).
struct SessionUpdate {
  std::string id;
  bool operator==(const SessionUpdate&) const = default;
};
// Assistant text, appended as a text part.
struct TextUpdate {
  std::string text;
  bool operator==(const TextUpdate&) const = default;
};
// A tool call that started, progressed or finished; the same id comes again with a later status.
struct ToolUpdate {
  std::string id;
  std::string name;
  std::string summary;  // one line of at most 300 characters
  std::string status;   // "running", "done" or "error"
  std::optional<std::string> output;
  bool operator==(const ToolUpdate&) const = default;
};
// A file the agent changed, with its added and removed line counts.
struct FileUpdate {
  std::string path;
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  bool operator==(const FileUpdate&) const = default;
};
// A tool use the agent was not permitted to run.
struct DeniedUpdate {
  std::string tool;
  std::string target;
  bool operator==(const DeniedUpdate&) const = default;
};
// The tokens the turn used; at most once per turn.
struct TokensUpdate {
  std::uint64_t count = 0;
  bool operator==(const TokensUpdate&) const = default;
};
// The engine's current rate-limit window records.
struct LimitsUpdate {
  std::vector<Json> windows;
  bool operator==(const LimitsUpdate&) const = default;
};
// A warning; it changes no message part.
struct NoteUpdate {
  std::string text;
  bool operator==(const NoteUpdate&) const = default;
};
// A failure text, appended as a text part.
struct FailedUpdate {
  std::string text;
  bool operator==(const FailedUpdate&) const = default;
};

using Update = std::variant<SessionUpdate, TextUpdate, ToolUpdate, FileUpdate, DeniedUpdate, TokensUpdate, LimitsUpdate,
                            NoteUpdate, FailedUpdate>;

// A line that is not one well-formed JSON value; `message` is the JSON reader's own description.
struct SyntaxError {
  std::string message;
};

// The state of one turn's output. `completed` and `failed` only turn from false to true; `tools`
// and `seen` only grow.
class Parser {
 public:
  // A claude tool use announced in this turn: its name, a copy of its input, and the summary of
  // that input (kept so that each result of the tool does not have to describe it again).
  struct ToolUse {
    std::string name;
    Json input;
    std::string summary;
  };

  // The updates of one output line (without its line end), in order; an empty list for a value
  // the dialect does not name. `engine` "claude" selects the stream-json dialect, any other id
  // the codex one. On a SyntaxError nothing changes.
  std::expected<std::vector<Update>, SyntaxError> line(std::string_view engine, std::string_view line);

  std::unordered_map<std::string, ToolUse> tools;  // by tool-use id
  std::unordered_set<std::string> seen;           // claude message keys, codex completed item ids
  bool completed = false;  // a claude result or codex turn.completed was handled
  bool failed = false;     // an error line or a failed result was handled

 private:
  // The two dialects, for a line that is already parsed.
  std::vector<Update> claude(const Json& line);
  std::vector<Update> codex(const Json& line);
};

// The text of a JSON value: "" for null, a string as it is, the "text" strings of an array's
// elements joined by line feeds, and any other value as compact JSON.
std::string text(const Json& value);
// The one-line description of a tool input: its command, file_path, path, pattern or query
// (the first that is a string), else its `text`; the first line, cut to 300 characters.
std::string summary(const Json& input);
// Added and removed lines of a unified diff: lines starting with "+" but not "+++", and with "-"
// but not "---".
std::pair<std::uint64_t, std::uint64_t> diff_counts(std::string_view diff);
// The number of lines of a text, as `text::lines` cuts them.
std::uint64_t line_count(std::string_view s);

// The scripted output of the test engine: the claude script for "claude", the codex script for
// any other engine. `deny` adds a permission denial to the claude script; `plan` leaves out the
// edit and, for claude, gives the plan text. One compact JSON object per line, no line ends.
std::vector<std::string> fake_lines(std::string_view engine, bool deny, bool plan);

}  // namespace server::agents

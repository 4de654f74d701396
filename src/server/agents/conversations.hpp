// Earlier sessions of the `claude` and `codex` programs, read from the transcript files that they
// keep under the home folder. Nothing is stored: every listing reads every session file again.
//
// A session is listed when its recorded working folder names the workspace's folder or one of
// the repository's worktrees, it has an id, and one of its user messages is a prompt that the
// user typed (its first line is the title). Nothing in the agents' files is an error: a file that
// cannot be opened, read or decoded as UTF-8 is passed over, and so is a line that is too long or
// not JSON.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/core/error.hpp"
#include "server/core/runtime.hpp"

namespace server {
class State;
}

namespace server::agents {

enum class ConversationEngine { codex, claude };

// "codex" or "claude".
std::string_view engine_id(ConversationEngine engine);

// The longest line that is parsed, its line feed counted; a longer one is read and passed over.
inline constexpr std::size_t kConversationLineBytes = 4 * 1024 * 1024;
// The most entries of one answer.
inline constexpr std::size_t kMaxConversations = 50;

// One listed session.
struct ConversationEntry {
  ConversationEngine engine = ConversationEngine::claude;
  std::string id;          // never empty
  std::string title;       // the prompt's first line, at most 60 characters; may be empty
  std::string updated_at;  // the file's modification time, RFC 3339 UTC, milliseconds cut
  std::uint64_t messages = 0;

  // {"engine","id","messages","title","updatedAt"}.
  nlohmann::json to_json() const;
};

// The folders that a session may have run in, and the test of a recorded working folder against
// them. A recorded folder matches a folder when the two are equal component by component (a
// doubled or trailing slash, or a "." inside the path, makes no difference), or when both
// resolve, links followed, to the same absolute path. A subfolder never matches. Each distinct
// recorded folder is resolved at most once in the life of the value.
class ConversationFolders {
 public:
  explicit ConversationFolders(std::vector<std::filesystem::path> folders);
  bool empty() const { return folders_.empty(); }
  bool matches(const std::string& recorded);

 private:
  struct Folder {
    std::vector<std::string> parts;
    std::optional<std::filesystem::path> resolved;
  };
  std::vector<Folder> folders_;
  std::map<std::string, bool, std::less<>> seen_;
};

// GET "/workspaces/{id}/conversations": the sessions of the workspace's folder and of the
// worktrees that `git worktree list` names for it (the folder alone when git fails), newest first.
// Reads the workspace under the `Inner` lock, then runs the git command, the walk and the parsing
// as one job on the blocking pool. 404 "Not found" for an unknown workspace; 500 "Internal server
// error" when the job fails.
asio::awaitable<server::Result<nlohmann::json>> list_conversations(server::State state, std::string id);

// The folders to match for a workspace folder: the folder itself and each worktree of
// `git worktree list --porcelain -z` run there, in component order without repeats.
std::vector<std::filesystem::path> workspace_folders(const std::filesystem::path& folder);

// The answer for a home folder (the empty path: relative to the working folder) and a list of
// folders: ".codex/sessions" (files named "rollout-*.jsonl", down to level 16) then
// ".claude/projects" ("*.jsonl", down to level 2), each walked depth first in directory order,
// hidden entries included and no link followed; the entries sorted by "updatedAt", newest first
// (ties keep walk order), the first of each engine and id kept, at most 50.
nlohmann::json scan_conversations(const std::filesystem::path& home, const std::vector<std::filesystem::path>& folders);

// One session file, read through a buffer of 8,192 bytes. Gives the entry, nothing when the file
// is not one to list (no working folder, one that matches no folder, no id or no title), or the
// error of a file that cannot be opened (a link is not followed), read, or decoded as UTF-8 (one
// invalid line is enough). Reading stops at the first working folder that matches none of
// `folders`.
std::expected<std::optional<ConversationEntry>, std::error_code> parse_conversation(ConversationEngine engine,
                                                                                    const std::filesystem::path& file,
                                                                                    ConversationFolders& folders);

// The text of a message content: a text gives itself; an array gives the "text" texts of its
// elements whose "type" is "input_text" or "text", joined by line feeds; anything else "".
std::string content_text(const nlohmann::json& value);

// Whether a user text was typed by the user rather than injected by the agent program: once
// trimmed of white space it is not empty and does not begin with one of the injected markers
// ("<environment_context>", "<system-reminder>", "Caveat:", ...), compared case-sensitively.
bool real_prompt(std::string_view text);

}  // namespace server::agents

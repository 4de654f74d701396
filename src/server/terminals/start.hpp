// The start of a pane's process: its command line, environment and hook settings, the
// pseudo-terminal child, and the loop that serves it until it ends.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "server/agents/engines.hpp"
#include "server/core/error.hpp"
#include "server/core/process.hpp"
#include "server/core/record.hpp"
#include "server/state/state.hpp"

namespace server::terminals {

// The rows and columns of a new pane's pseudo-terminal.
inline constexpr unsigned short kStartRows = 32;
inline constexpr unsigned short kStartCols = 120;
// The most bytes of a process's output the terminal's reader gathers into one batch.
inline constexpr std::size_t kReadBatch = 64 * 1024;
// The kernel refuses a single argument (with its terminating NUL) longer than this.
inline constexpr std::size_t kArgLimit = 128 * 1024;

// The status of a start refused because too many terminals run.
inline constexpr std::uint16_t kTooMany = 429;
// The most terminals whose process runs at once, panes and set-up terminals together, unless
// CORVELANE_MAX_TERMINALS says otherwise.
inline constexpr std::size_t kTerminalLimit = 256;

// The most terminals whose process runs at once: CORVELANE_MAX_TERMINALS when it is a whole
// decimal number from 1 to 1,000,000 (digits only), else `kTerminalLimit`. Read at every call.
std::size_t terminal_limit();
// Success while fewer terminals than `terminal_limit()` have a running process (a master side);
// else 429 "At most {limit} terminals can run at once". The caller holds the `Inner` lock.
Status terminal_room(const Inner& inner);

// The five events a claude pane's hook settings name.
inline constexpr std::string_view kClaudeHookEvents[] = {"SessionStart", "UserPromptSubmit", "PreToolUse",
                                                         "Notification", "Stop"};

// Every event an agent's hook posts: the claude events and codex's "agent-turn-complete".
inline constexpr std::string_view kHookEvents[] = {"SessionStart", "UserPromptSubmit", "PreToolUse",
                                                   "Notification", "Stop",             "agent-turn-complete"};

// Where an agent's hook posts `event` of pane `id`, carrying the start's `token`.
std::string hook_url(std::uint16_t port, std::string_view id, std::string_view event, std::string_view token);
// The folder of a pane's hook configurations: "<data folder>/hooks/<pane id>".
std::filesystem::path hook_folder(const std::filesystem::path& data_dir, std::string_view id);
// A claude pane's hook settings file: "<data folder>/hooks/<pane id>.json".
std::filesystem::path hook_settings_path(const std::filesystem::path& data_dir, std::string_view id);
// The curl configuration of one hook: its `hook_url`, token included, as curl's "url" option. A
// token on a command line is readable by every local user (/proc/<pid>/cmdline): the URL reaches
// curl only through this file, which only the user can read.
std::string hook_config(std::uint16_t port, std::string_view id, std::string_view event, std::string_view token);

// The hook files of one start of an agent pane: the configuration of every event of
// `kHookEvents` ("<event>.curl" in `hook_folder`) and, for claude, the hook settings file. They
// are written whole, with mode 0600 from their creation, under names of their own in the hooks
// folder, and renamed into place by `commit` as the start is registered: the files in place always
// name the token of the start registered last, never that of a start refused meanwhile. Dropped
// before their commit, they are removed.
class HookFiles {
 public:
  // Writes the files of the start of pane `id` (engine `engine`) with `token`; the hooks folder is
  // created with its parents. The file-system error of the first step that failed; nothing is
  // left of the files then.
  static Result<HookFiles> stage(const std::filesystem::path& data_dir, std::string_view engine, std::uint16_t port,
                                 std::string_view id, std::string_view token);
  // Creates the pane's folder of configurations and renames every file into place. The
  // file-system error of the first step that failed; a file that was not put in place is removed.
  Status commit();

 private:
  std::filesystem::path folder_;
  std::vector<platform::StagedFile> files_;
};
// Removes the hook files of pane `id`. What cannot be removed is left.
void remove_hook_files(const std::filesystem::path& data_dir, std::string_view id);
// Removes every pane's hook files, and what a start that never ended left of them, from the
// hooks folder: at the server's start no token in them is accepted. Only the names that the hook
// files of a pane take are touched.
void clear_hook_files(const std::filesystem::path& data_dir);
// The shell command of a hook: curl posts its standard input to the URL of the configuration of
// `event` in `folder`, whose path is single-quoted (a quote inside it is closed, escaped and reopened).
std::string hook_command(const std::filesystem::path& folder, std::string_view event);
// The claude hook settings object: one command hook for each of the five events.
Json hook_settings(const std::filesystem::path& folder);
// The codex "notify=[...]" setting: curl posting the notification payload to "agent-turn-complete".
std::string codex_notify(const std::filesystem::path& folder);
// The ten codex hook arguments: "-c" and a hooks.<event> setting for five events.
std::vector<std::string> codex_hook_args(const std::filesystem::path& folder);

// The record's "resumeId" when it may reach a command line: a string that does not begin with "-".
std::optional<std::string> resume_id(const Json& pane);

// What an agent pane's command line is built from.
struct AgentLine {
  std::string engine;
  const Json* pane = nullptr;                // the pane record ("model", "resumeId", "id")
  const agents::Runtime* runtime = nullptr;  // the flags
  bool codex_hooks = false;                  // CORVELANE_CODEX_HOOKS is set in the server's environment
  std::filesystem::path settings;            // claude: the hook settings file
  std::optional<std::string> prompt;         // given to this start only
  std::filesystem::path hooks;               // the hook configurations (`hook_folder`)
};
// The arguments after the agent's program, in order.
std::vector<std::string> agent_args(const AgentLine& line);

// The environment changes of a pane's or set-up terminal's child, applied in order to the
// server's environment: PATH, TERM, COLORTERM, LANG (only when the server has none), the
// inherited agent variables removed, and CORVELANE_PANE_ID set to the pane or set-up id.
void child_environment(process::Command& command, const std::string& path, std::string_view id);
// `child_environment`, then an empty PROMPT_EOL_MARK: a pane's child only.
void pane_environment(process::Command& command, const std::string& path, std::string_view pane_id);

// Starts the process of the stored pane `id`, with `prompt` for its first turn. Blocking: takes
// the `Inner` lock itself, only to read the record and (in `spawn`) to check and register; the
// hook files are written and the child starts outside it, and the hook files are put in place
// under it as the start is registered. A browser pane starts nothing.
Status start(const State& state, const std::string& id, const std::optional<std::string>& prompt);

// What `spawn` starts, and for whom.
struct Spawn {
  std::string id{};                     // the pane or set-up terminal
  process::Command command{};
  std::optional<Json> pane{};           // the pane record, marked alive and stored; none for set-up terminals
  std::optional<std::string> prompt{};  // given to this start only
  std::optional<std::string> setup{};   // a set-up terminal's engine
  std::string token{};                  // the start's hook token; empty for set-up terminals
  std::optional<HookFiles> hooks{};     // the start's hook files, put in place as it is registered
  // A further refusal of the caller's, under the `Inner` lock; none: nothing more.
  std::function<Status(const Inner&)> admit{};
};

// Starts `how.command` on a new pseudo-terminal for the pane or set-up terminal `how.id`, unless
// the server is stopping, `terminal_room` or `how.admit` refuses, and registers a new `Terminal`
// for it that takes over the history and viewers of the one registered before, with `how.hooks`
// put in place as it registers; marks the pane record (read again at registration) alive and
// stores it. The terminal's output, input and the
// end of its child are then served by the terminals' one loop thread. Blocking: the child, its
// pseudo-terminal and the history read from the log are made outside the `Inner` lock, which is
// taken once before them and once to register. The refusals are looked at both times; a pane
// that is gone by then is its error, one found alive or with a running terminal "Pane is already
// running". A child that is not registered, or whose pane cannot be stored, is stopped with its
// processes before the error is returned (the latter's terminal stays registered, stopped).
Status spawn(const State& state, Spawn how);

// Blocks until every terminal's waiter started so far (and the reader it waits for) has ended.
// A waiter reaps its child on the blocking pool, so the pool must not go while one runs: the
// server calls this after stopping its terminals and before the pool goes. A stopped terminal's
// waiter ends within the reader's grace. Never call it under the `Inner` lock.
void wait_threads();

}  // namespace server::terminals

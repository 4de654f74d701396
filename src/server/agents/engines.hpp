// The engine registry: the server's one record of the agent programs. It keeps the engine list
// that clients see and the facts that every start of an agent process needs, and fixes once
// whether the server runs in test mode.
#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/core/runtime.hpp"

namespace server {
class State;
}

namespace server::agents {

// What an agent process start needs, copied out of the registry.
struct Runtime {
  // The login-shell PATH given to agent turns, pane processes, set-up terminals, the
  // commit-message engine and the branch probe of a new workspace.
  std::string path;
  // The program of each installed engine, by engine id; a missing engine is not installed.
  std::map<std::string, std::filesystem::path> binaries;
  bool claude_effort = false;     // `claude --help` mentions "--effort"
  bool codex_hook_trust = false;  // `codex --help` mentions "--dangerously-bypass-hook-trust"
  bool codex_no_daemon = false;   // `codex --help` mentions "--no-daemon"

  bool operator==(const Runtime&) const = default;
};

class Engines {
 public:
  // The detected facts. Only a refresh writes them, all three in one store.
  struct Cache {
    Runtime runtime;
    // End of the last completed refresh; absent until the first one completes.
    std::optional<std::chrono::steady_clock::time_point> refreshed_at;
    // The engine descriptors (claude, codex, gemini, opencode) after a refresh; empty before.
    nlohmann::json list = nlohmann::json::array();
  };

  // A registry with the start values: the user name from USER, the PATH from PATH and the
  // test-mode flag from `agents::test_mode`, read from the environment. In test mode it logs one
  // warning naming the rule that turned it on. Called once per server. Cannot fail.
  static std::shared_ptr<Engines> create();

  // Detects the agent programs again and stores the result, unless the facts are fresh: another
  // refresh completed after this call began (unless `announce`), or the last one is younger than
  // 60 s (unless `force`). Runs one at a time under `refresh_lock`. A completed detection renews
  // `refreshed_at`, the cache and the `engine_list` mirror of `Inner`, and publishes
  // "engines.updated" under the Inner lock and the cache mutex when the list changed or
  // `announce` is set; fresh facts with `announce` publish the cached list alone. Never fails:
  // every failure inside keeps the earlier fact and logs nothing. Answers cancellation at each of
  // its waits (the lock, the login-shell probe, the descriptor checks, the catalogue job): an
  // abandoned refresh stores and publishes nothing and its probe children are killed.
  static asio::awaitable<void> refresh(State state, bool force, bool announce);
  // Runs `refresh` until it ends or the server's shutdown token is cancelled, which abandons it;
  // starts nothing when the token already is. True when the refresh ran to its end.
  static asio::awaitable<bool> refresh_until_stop(State state, bool force, bool announce);
  // For the server's end, once its shutdown token is cancelled: waits until no refresh runs (every
  // one started through `refresh_until_stop` has then been abandoned and killed its probes), for at
  // most 5 s.
  static asio::awaitable<void> drain(State state);
  // Runs a refresh to its end when the registry was never refreshed; returns at once otherwise.
  static asio::awaitable<void> ready(State state);
  // The engine monitor: a refresh, then 60 s of sleep, over and over until the server's shutdown
  // token is cancelled, which abandons a running refresh.
  static asio::awaitable<void> monitor(State state);

  // A registry with the given start values and an empty, never refreshed cache.
  Engines(std::string user, std::string path, bool test_mode);
  Engines(const Engines&) = delete;
  Engines& operator=(const Engines&) = delete;

  // A copy of the cached engine list. Never waits for a refresh.
  nlohmann::json list() const;
  // A copy of the cached runtime facts. Never waits for a refresh.
  Runtime runtime() const;

  // The local user's name; fixed at creation, read without a lock.
  const std::string user;
  // Whether the server runs in test mode; fixed at creation, read without a lock.
  const bool test_mode;

  // The cache and its mutex. Where both are held, the Inner lock is taken first; the mutex is
  // never held across a wait.
  mutable std::mutex cache_mutex;
  Cache cache;
  // Held for the whole of one refresh, so that refreshes run one at a time.
  runtime::AsyncLock refresh_lock;
};

// The search path used when the server's own PATH is unset or not valid UTF-8.
inline constexpr const char* kDefaultPath = "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin";
// The user name used when USER is unset or not valid UTF-8.
inline constexpr const char* kDefaultUser = "Local user";

// True when CORVELANE_FAKE_ENGINE is exactly "1", or when the home folder (links resolved) lies
// under the system's temporary folder, "/tmp" or "/private/tmp" (each with links resolved).
bool test_mode();
// The rule that turns test mode on, as a phrase for the log: "CORVELANE_FAKE_ENGINE=1", or the
// home folder and the temporary folder it lies under; nothing when test mode is off.
std::optional<std::string> test_mode_reason();

// The program of engine `id`: what CORVELANE_{ID}_BIN names (links followed) when that is a
// regular file with an execute bit; else, outside test mode, the first entry named `id` that is
// such a file in the absolute folders of `path` (relative ones, "." among them, are skipped).
// Given with all links resolved; nothing when none is found or the resolution fails.
std::optional<std::filesystem::path> find_binary(std::string_view path, std::string_view id, bool test_mode);

// The PATH that the user's login shell sets up: the last line of what the shell printed on
// standard output for `printf '\n%s' "$PATH"` run with "-ilc", when it exited with success and
// that line is not empty. The shell runs through `probe` in a session of its own (no terminal
// that could stop it), so its standard error never counts.
asio::awaitable<std::optional<std::string>> login_path();

// True when `path` lies under `root` by whole components (equal paths count).
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace server::agents

// Live pseudo-terminal sessions of panes and set-up terminals, and replay-only terminals built
// from a stored log. Every `Terminal` is registered in `Inner::terminals` under its pane or
// set-up id and is read and written only under the `Inner` lock.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/pty.hpp"
#include "server/state/state.hpp"
#include "server/terminals/input.hpp"
#include "server/terminals/screen.hpp"
#include "server/terminals/stream.hpp"

namespace server::terminal {

using Clock = std::chrono::steady_clock;

// How long a resumed agent's earlier history is held aside, and the most output after which a
// failed resume still gets it back.
inline constexpr std::chrono::seconds kResumeGuard{15};
inline constexpr std::size_t kResumeOutput = 4096;

// A set-up terminal's run.
struct Setup {
  std::optional<std::int64_t> code;  // the exit code; none while it runs
  std::string engine;                // the engine it was started for
  std::optional<Clock::time_point> ended;
};

// Who asked for a save; names the log line of a failure.
enum class SaveBy {
  Pass,  // the housekeeping pass: "Scrollback save failed: {}"
  Stop,  // `Terminal::stop`: "Scrollback persistence: {}"
};

// The scrollback log of the terminal registered under `id`: <data folder>/scrollback/<id>.log.
std::filesystem::path log_path(const std::filesystem::path& data_dir, std::string_view id);

class Sweep;

struct Terminal {
  // A terminal without a process: a new generation id, the scrollback read from `log` (a log
  // that is missing, unreadable or not valid UTF-8 gives none) cut to its cap, a new output
  // broadcast, a blank screen, both time stamps at `now`. Its saves rename into `log` only while
  // a terminal is registered under the log's name in `owner`'s terminals.
  Terminal(std::filesystem::path log, std::weak_ptr<State::Cell> owner, Clock::time_point now = Clock::now());
  // Runs `stop`.
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  std::optional<platform::pty::Master> master;  // while a process runs
  std::optional<InputSender> input;             // while a process runs; the writer thread reads it
  std::string id;                               // the generation id
  Scrollback scrollback;
  EventBus output{kBusCapacity};  // terminal frames for the viewers
  Screen screen;
  Osc osc;
  std::filesystem::path log;
  std::string pending;                 // input typed before the first output
  std::optional<std::string> startup;  // a shell pane's startup input
  std::optional<Setup> setup;          // set-up terminals only
  // The history set aside by a resumed start, and when.
  std::optional<std::pair<std::string, Clock::time_point>> resume_guard;
  std::optional<std::int32_t> pid;  // the child, the leader of its own session and group
  // The secret that the agent's hook calls carry; made at every start, kept here only.
  std::string hook_token;
  Clock::time_point last_output;
  Clock::time_point saved_at;  // the last save that reached the log
  bool dirty = false;          // the scrollback changed since it was last copied for a save
  bool hooks_seen = false;
  bool output_seen = false;

  // Saves the scrollback to the log unless this is a set-up terminal, a resume guard is held or
  // nothing changed. The text is copied now and `dirty` cleared; the write and sync of
  // "<id>.tmp" (mode 0600) run on the blocking pool, one save of a log at a time in the order
  // they were copied, and the rename over the log happens under the `Inner` lock only while a
  // terminal is registered under the id (else the temporary file is removed). A failed save
  // leaves the previous log whole, sets `dirty` of the registered terminal again and is logged
  // as `by` names it.
  void persist(SaveBy by = SaveBy::Pass);
  // Ends the process: kills its descendants, the terminal's foreground group and the child's
  // group, and, while a process runs, every process of the child's session (background jobs that
  // left the group and were reparented) and every process whose environment names the id the
  // terminal is registered under (those that left the session too); then closes the master side
  // and the input queue and saves the log. With a `sweep`, those last two kills are added to it
  // for the caller to run once for many terminals. The terminal stays usable as a replay
  // source; a second call only saves again when something changed.
  void stop(Sweep* sweep = nullptr);
  // Drops the resume guard. After a failed run that ended less than 15 s after the guard was
  // set, having printed less than 4 KiB, the set-aside history goes back in front of the output.
  void settle_resume(bool failed, Clock::time_point now = Clock::now());

 private:
  std::weak_ptr<State::Cell> owner_;
};

// Blocks until every save queued so far has finished. Never call it under the `Inner` lock.
void wait_saves();

namespace testing {
// Runs on the saving thread between the synced write of a temporary file and the rename, with
// the log's path. Empty: nothing.
void set_save_hook(std::function<void(const std::filesystem::path& log)> hook);
}  // namespace testing

}  // namespace server::terminal

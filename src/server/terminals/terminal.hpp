// Live pseudo-terminal sessions of panes and set-up terminals, and replay-only terminals built
// from a stored log. Every `Terminal` is registered in `Inner::terminals` under its pane or
// set-up id. Its output side (scrollback, screen, title parser, output sends, replay frame and
// the save marks) has a lock of its own, `out`, so that output never waits for the `Inner` lock;
// the activity mark is atomic; everything else is read and written under the `Inner` lock.
// Whoever takes both takes `Inner` first, and only where the output side must change with a
// record (a start's hand-over, a stop, a viewer's attach, a resize).
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/pty.hpp"
#include "server/state/state.hpp"
#include "server/terminals/input.hpp"
#include "server/terminals/screen.hpp"
#include "server/terminals/stream.hpp"

namespace server::terminals {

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

// Deletes the log of a terminal that its caller took out of the terminals map (and that no
// terminal registered again under the same id since). A save of that log that found its terminal
// still registered renames first; every later save finds it gone and renames nothing. Waits for
// such a rename: never call it under the `Inner` lock.
void remove_log(const std::filesystem::path& log);

// The most bytes of output frames a terminal's broadcast holds for its slowest viewer, besides
// its 512 frames: a viewer further behind has lagged.
inline constexpr std::size_t kOutputBytes = 8 * 1024 * 1024;

// A new output broadcast: 512 frames, bounded in bytes by `kOutputBytes` of output text.
EventBus output_bus();

// Flow control of a terminal's output. The reader of a running process stops reading while a
// viewer that read within the last `kFlowPatience` has more than `kFlowEvents` frames or
// `kFlowBytes` of output text unread: the process then waits on its full terminal, as it would
// on a slow one, and a viewer that reads slowly is slowed down instead of falling behind. A
// viewer that stopped reading holds nothing back after `kFlowPatience` and lags as before.
inline constexpr std::size_t kFlowEvents = kBusCapacity / 2;
inline constexpr std::size_t kFlowBytes = kOutputBytes / 8;
inline constexpr std::chrono::seconds kFlowPatience{2};

// Brings a terminal that an earlier process left in any state back to its initial modes, where
// the cursor is: the main screen (the alternate screen is entered and left, so that the cursor
// comes back where it was on the main screen, whichever screen was shown), no scroll region or
// origin mode, no focus, mouse or bracketed-paste reports, normal cursor keys and keypad, insert
// mode, reverse wrap and synchronized output off, wrapping on, a visible steady default cursor,
// the ASCII character set and default colours and attributes. It asks nothing of the terminal.
// The page knows a process's start by these very bytes (`PROCESS_START`, web/src/terminal/replay.ts).
inline constexpr std::string_view kInitialModes =
    "\x1b[?1049h\x1b[?1049l"
    "\x1b" "7\x1b[?6l\x1b[r\x1b" "8"
    "\x1b[?1004l"
    "\x1b[?9l\x1b[?1000l\x1b[?1001l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b[?1016l"
    "\x1b[?2004l"
    "\x1b[?1l\x1b[?66l\x1b>"
    "\x1b[4l\x1b[?45l\x1b[?2026l\x1b[?7h"
    "\x1b[?25h\x1b[?12l\x1b[0 q"
    "\x1b(B\x1b[0m";

// The first frame of a viewer, {"d": <scrollback>,"t":"o"}, of one moment. Every viewer that
// attaches before the scrollback next changes shares it; the frame's text is built once, by the
// first viewer that sends it and outside every lock, and then the copied scrollback is let go.
class Replay {
 public:
  explicit Replay(std::string text) : text_(std::move(text)) {}
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;
  // Safe from any thread.
  const std::string& frame() const;

 private:
  mutable std::once_flag once_;
  mutable std::string text_;
  mutable std::string frame_;
};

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
  std::optional<InputSender> input;             // while a process runs
  std::string id;                               // the generation id
  // The output lock: guards `scrollback`, `screen`, `osc`, `saved_at`, `dirty`, `stopped` and
  // the replay frame, and orders the sends of output frames with the scrollback.
  mutable std::mutex out;
  Scrollback scrollback;
  EventBus output = output_bus();  // terminal frames for the viewers
  // Which viewer's answers to the program's queries reach it; like `output`, kept by the viewers
  // across the processes of the terminal.
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
  // Fed only while its text can decide a status: an agent pane's before its first hook.
  Screen screen;
  Osc osc;
  std::filesystem::path log;
  // Input typed before the first output, in order, each text as its writer gave it; at most
  // `kInputLimit` bytes of text in all.
  std::vector<Typed> pending;
  std::optional<std::string> startup;  // a shell pane's startup input
  std::optional<Setup> setup;          // set-up terminals only
  // The history set aside by a resumed start, and when.
  std::optional<std::pair<std::string, Clock::time_point>> resume_guard;
  std::optional<std::int32_t> pid;  // the child, the leader of its own session and group
  // The secret that the agent's hook calls carry; made at every start, kept here only.
  std::string hook_token;
  // The last output or activity; written without `out`, so that a holder of the `Inner` lock
  // that marks activity never waits for the output path.
  std::atomic<Clock::time_point> last_output;
  Clock::time_point saved_at;     // under `out`: the last save that reached the log
  bool dirty = false;             // under `out`: the scrollback changed since it was last copied for a save
  bool stopped = false;           // under `out`: `stop` ran; output of its process is dropped
  // An agent pane's terminal. Set before the terminal is registered and never changed.
  bool agent = false;
  std::atomic<bool> hooks_seen{false};
  bool output_seen = false;

  // The replay frame of the scrollback as it is now, shared with every viewer that asked since
  // its last change. The caller holds `out`.
  std::shared_ptr<const Replay> replay();
  // Appends process output to the scrollback and marks it changed. The caller holds `out`.
  void append(std::string_view text, Clock::time_point at);
  // Before the output of a new process on a terminal that shows an earlier one's (before a
  // resume guard takes that history aside): appends `kInitialModes` to a scrollback that is not
  // empty and sends it to the viewers as output, so that neither a viewer nor a later replay
  // carries a mode the earlier process left on into the new one. The caller holds `out`.
  void reset_modes(Clock::time_point at);

  // Saves the scrollback to the log unless this is a set-up terminal, a resume guard is held or
  // nothing changed. The caller holds the `Inner` lock (or owns the terminal alone) and not
  // `out`. The text is copied now under `out` and `dirty` cleared; the write and sync of
  // "<id>.tmp" (mode 0600) and the rename over the log run on the blocking pool, outside the
  // `Inner` lock, one save of a log at a time in the order they were copied. The rename happens
  // only while a terminal is registered under the id (else the temporary file is removed), and
  // never after `remove_log` of the log (see there). A failed save leaves the previous log whole,
  // sets `dirty` of the registered terminal again and is logged as `by` names it.
  void persist(SaveBy by = SaveBy::Pass);
  // The copy and queueing of `persist` alone, for a caller that found, under the `Inner` lock,
  // that this is no set-up terminal and holds no resume guard (neither comes back later). Takes
  // only `out`: the housekeeping pass saves after it let the `Inner` lock go.
  void save(SaveBy by = SaveBy::Pass);
  // Ends the process: kills its descendants, the terminal's foreground group and the child's
  // group, and, while a process runs, every process of the child's session (background jobs that
  // left the group and were reparented) and every process whose environment names the id the
  // terminal is registered under (those that left the session too); then closes the master side
  // and the input queue, drops any later output of the process and saves the log. The caller
  // holds the `Inner` lock and not `out`. With a `sweep`, the kills run now and the last two are
  // added to it for the caller to run once for many terminals. Without one, a caller that holds
  // the `Inner` lock through a `State::Guard` has the kills run right after it lets the lock go
  // (the child is not reaped before); any other caller has them run now. The terminal stays
  // usable as a replay source; a second call only saves again when something changed.
  void stop(Sweep* sweep = nullptr);
  // Drops the resume guard. After a failed run that ended less than 15 s after the guard was
  // set, having printed less than 4 KiB, the set-aside history goes back in front of the output.
  // The caller holds the `Inner` lock and not `out`.
  void settle_resume(bool failed, Clock::time_point now = Clock::now());

 private:
  std::weak_ptr<State::Cell> owner_;
  std::shared_ptr<const Replay> replay_;  // under `out`; none after a change of the scrollback
};

// Blocks until every save queued so far has finished. Never call it under the `Inner` lock.
void wait_saves();

namespace testing {
// Runs on the saving thread between the synced write of a temporary file and the rename, with
// the log's path. Empty: nothing.
void set_save_hook(std::function<void(const std::filesystem::path& log)> hook);
// Runs on the saving thread once the save found a terminal registered under the log's name,
// holding the log against its removal, right before the rename, with the log's path. Empty:
// nothing.
void set_rename_hook(std::function<void(const std::filesystem::path& log)> hook);
// Runs on the removing thread right before a log's removal takes the log's gate, with the log's
// path. Empty: nothing.
void set_remove_hook(std::function<void(const std::filesystem::path& log)> hook);
}  // namespace testing

}  // namespace server::terminals

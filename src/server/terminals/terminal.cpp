#include "server/terminals/terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <boost/asio/post.hpp>

#include "server/agents/process_tree.hpp"
#include "server/core/fd.hpp"
#include "server/core/log.hpp"
#include "server/core/record.hpp"
#include "server/core/text.hpp"
#include "server/terminals/child.hpp"

namespace server::terminals {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = logging::target::terminal;

// The whole file when it is valid UTF-8; empty for anything else.
std::string read_log(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  if (read_into(fd.get(), text) != 0 || !text::valid_utf8(text)) return {};
  return text;
}

// ---- Saves ----

// One copied scrollback on its way to the log.
struct Save {
  fs::path log;
  std::string text;
  std::shared_ptr<State::Cell> owner;  // none: the terminals map itself went away
  SaveBy by = SaveBy::Pass;
};

// The saves of every log, each log's in copy order; a log has an entry while its saves run.
struct Saves {
  std::mutex mutex;
  std::condition_variable idle;
  std::map<fs::path, std::deque<Save>> queues;
  std::function<void(const fs::path&)> hook;
  std::function<void(const fs::path&)> rename_hook;
  std::function<void(const fs::path&)> remove_hook;
};

Saves& saves() {
  static Saves s;
  return s;
}

void report(SaveBy by, const std::error_code& ec) {
  std::string message = ApiError::from(ec).message;
  logging::error(kTarget, (by == SaveBy::Pass ? "Scrollback save failed: " : "Scrollback persistence: ") + message);
}

// The gates of the logs, each log's found by its path. A save holds its log's gate from its
// check that a terminal is registered under the log's name to its rename; `remove_log` holds it
// around the unlink. So a removed terminal's log, unlinked after the terminal left the terminals
// map, is never renamed back. Logs that share a gate only wait for each other.
std::mutex& gate(const fs::path& log) {
  static std::array<std::mutex, 64> gates;
  return gates[std::hash<std::string>{}(log.native()) % gates.size()];
}

void execute(const Save& save) {
  // The text goes through "<id>.tmp", written and synced before the rename over the log.
  std::error_code ec;
  fs::create_directories(save.log.parent_path(), ec);
  std::optional<platform::StagedFile> staged;
  if (!ec) {
    fs::path tmp = fs::path(save.log).replace_extension("tmp");
    auto written = platform::StagedFile::write(save.log, save.text, 0600, true, std::move(tmp));
    if (written) staged.emplace(std::move(*written));
    else ec = std::error_code(written.error(), std::generic_category());
  }
  if (!ec) {
    std::function<void(const fs::path&)> hook;
    {
      std::lock_guard lock(saves().mutex);
      hook = saves().hook;
    }
    if (hook) hook(save.log);
  }
  auto commit = [&] {
    if (int err = staged->commit()) ec = std::error_code(err, std::generic_category());
  };
  if (!save.owner) {
    if (!ec) commit();
    if (ec) report(save.by, ec);
    return;
  }
  std::shared_ptr<Terminal> registered;
  {
    // The rename runs outside the `Inner` lock: the gate keeps the log's removal out meanwhile.
    std::unique_lock gated(gate(save.log), std::defer_lock);
    if (!ec) gated.lock();
    {
      State::Guard inner(*save.owner);
      auto& terminals = inner->terminals;
      if (auto it = terminals.find(save.log.stem().string()); it != terminals.end()) registered = it->second;
    }
    // The terminal was removed, and its log with it: the log must not come back (the staged file
    // goes with `staged`).
    if (!ec && !registered) return;
    if (!ec) {
      std::function<void(const fs::path&)> hook;
      {
        std::lock_guard lock(saves().mutex);
        hook = saves().rename_hook;
      }
      if (hook) hook(save.log);
      commit();
    }
  }
  if (registered) {
    std::lock_guard lock(registered->out);
    if (!ec) {
      registered->saved_at = Clock::now();
      return;
    }
    registered->dirty = true;
  }
  report(save.by, ec);
}

// Runs the saves of one log until its queue is empty.
void drain(fs::path log) {
  auto& s = saves();
  for (;;) {
    Save save;
    {
      std::lock_guard lock(s.mutex);
      auto& queue = s.queues[log];
      if (queue.empty()) {
        s.queues.erase(log);
        s.idle.notify_all();
        return;
      }
      save = std::move(queue.front());
      queue.pop_front();
    }
    execute(save);
  }
}

void enqueue(Save save) {
  auto& s = saves();
  fs::path log = save.log;
  bool start = false;
  {
    std::lock_guard lock(s.mutex);
    auto [it, added] = s.queues.try_emplace(log);
    it->second.push_back(std::move(save));
    start = added;
  }
  if (start) asio::post(runtime::blocking_pool(), [log = std::move(log)] { drain(log); });
}

}  // namespace

fs::path log_path(const fs::path& data_dir, std::string_view id) {
  return data_dir / "scrollback" / (std::string(id) + ".log");
}

void remove_log(const fs::path& log) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(saves().mutex);
    hook = saves().remove_hook;
  }
  if (hook) hook(log);
  std::lock_guard gated(gate(log));
  std::error_code ignored;
  fs::remove(log, ignored);
}

namespace {
// An output frame weighs its text; other frames weigh nothing.
std::size_t output_weight(const Event& event) {
  if (!event) return 0;
  auto d = event->find("d");
  return d != event->end() && d->is_string() ? d->get_ref<const std::string&>().size() : 0;
}
}  // namespace

EventBus output_bus() { return EventBus(kBusCapacity, kOutputBytes, &output_weight); }

const std::string& Replay::frame() const {
  std::call_once(once_, [this] {
    Json value = Json::object();
    value["d"] = std::move(text_);
    value["t"] = "o";
    frame_ = compact(value);
    std::string().swap(text_);
  });
  return frame_;
}

std::shared_ptr<const Replay> Terminal::replay() {
  if (!replay_) replay_ = std::make_shared<const Replay>(scrollback.str());
  return replay_;
}

void Terminal::append(std::string_view text, Clock::time_point at) {
  scrollback.append(text);
  dirty = true;
  last_output = at;
  replay_.reset();
}

void Terminal::reset_modes(Clock::time_point at) {
  if (scrollback.empty()) return;
  append(kInitialModes, at);
  Json frame = Json::object();
  frame["d"] = std::string(kInitialModes);
  frame["t"] = "o";
  output.send(std::make_shared<const Json>(std::move(frame)));
}

Terminal::Terminal(fs::path log_file, std::weak_ptr<State::Cell> owner, Clock::time_point now)
    : id(uid()),
      scrollback(read_log(log_file)),
      log(std::move(log_file)),
      last_output(now),
      saved_at(now),
      owner_(std::move(owner)) {}

Terminal::~Terminal() { stop(); }

void Terminal::persist(SaveBy by) {
  if (setup || resume_guard) return;
  save(by);
}

void Terminal::save(SaveBy by) {
  std::string text;
  {
    std::lock_guard lock(out);
    if (!dirty) return;
    dirty = false;
    text = scrollback.str();
  }
  enqueue(Save{log, std::move(text), owner_.lock(), by});
}

void Terminal::stop(Sweep* sweep) {
  std::optional<pid_t> group;
  if (master) group = master->foreground();
  if (auto child = std::exchange(pid, std::nullopt)) {
    // The log's name is the id the terminal is registered under.
    std::string registered = log.stem().string();
    if (sweep) {
      agents::kill_descendants(*child);
      if (group && *group > 0) ::kill(-*group, SIGKILL);
      if (*child > 0) ::kill(-*child, SIGKILL);
      sweep->add(*child, registered);
    } else {
      // The child is not reaped before the kills ran: its session id stays its own.
      auto held = std::make_shared<std::shared_lock<std::shared_mutex>>(reap_lock());
      auto kill = [held, child = *child, group, registered] {
        agents::kill_descendants(child);
        if (group && *group > 0) ::kill(-*group, SIGKILL);
        if (child > 0) ::kill(-child, SIGKILL);
        Sweep own;
        own.add(child, registered);
        own.run();
      };
      // Reading the process table takes long: under the `Inner` lock it waits until the lock is let go.
      auto cell = owner_.lock();
      if (cell && State::held(*cell)) cell->after_unlock.emplace_back(std::move(kill));
      else kill();
    }
  } else if (group && *group > 0) {
    ::kill(-*group, SIGKILL);
  }
  master.reset();
  input.reset();
  {
    std::lock_guard lock(out);
    stopped = true;
  }
  persist(SaveBy::Stop);
}

void Terminal::settle_resume(bool failed, Clock::time_point now) {
  auto guard = std::exchange(resume_guard, std::nullopt);
  if (!guard) return;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - guard->second);
  std::lock_guard lock(out);
  if (failed && age < kResumeGuard && scrollback.size() < kResumeOutput) {
    scrollback = Scrollback(guard->first + scrollback.str());
    dirty = true;
    replay_.reset();
  }
}

void wait_saves() {
  auto& s = saves();
  std::unique_lock lock(s.mutex);
  s.idle.wait(lock, [&] { return s.queues.empty(); });
}

namespace testing {
void set_save_hook(std::function<void(const fs::path& log)> hook) {
  std::lock_guard lock(saves().mutex);
  saves().hook = std::move(hook);
}

void set_rename_hook(std::function<void(const fs::path& log)> hook) {
  std::lock_guard lock(saves().mutex);
  saves().rename_hook = std::move(hook);
}

void set_remove_hook(std::function<void(const fs::path& log)> hook) {
  std::lock_guard lock(saves().mutex);
  saves().remove_hook = std::move(hook);
}
}  // namespace testing

}  // namespace server::terminals

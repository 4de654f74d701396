#include "server/terminals/start.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/fd.hpp"
#include "platform/pty.hpp"
#include "platform/shell.hpp"
#include "server/agents/agent_env.hpp"
#include "server/agents/engines.hpp"
#include "server/core/engine_table.hpp"
#include "server/core/fd.hpp"
#include "server/core/log.hpp"
#include "server/core/runtime.hpp"
#include "server/core/text.hpp"
#include "server/terminals/child.hpp"
#include "server/terminals/input.hpp"
#include "server/terminals/loop.hpp"
#include "server/terminals/status.hpp"
#include "server/terminals/stream.hpp"
#include "server/terminals/terminal.hpp"

namespace server::terminals {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = logging::target::terminal;

// How long the waiter lets the reader drain a terminal whose child and session are gone.
constexpr std::chrono::seconds kReaderGrace{2};

constexpr std::string_view kCurl =
    "/usr/bin/curl -s -m 2 -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary @- ";

// `text` as one single-quoted shell word.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

// `text` as a TOML basic string.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

bool is_true(const Json& record, const char* member) {
  auto it = record.find(member);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// ---- The terminal loop ----

// A running terminal's master side on the loop, shared by its reader, its waiter and its input.
struct Link {
  explicit Link(UniqueFd fd) : pty(loop(), fd.release()), grace(loop()) {}
  asio::posix::stream_descriptor pty;  // reads and writes without waiting
  asio::steady_timer grace;            // the waiter's wait for the reader
  bool read_done = false;              // the reader ended
  bool waking = false;                 // the waiter asked the reader to end
  bool child_ended = false;            // the reader drains what is left without waiting for viewers
  // Called, once each, after the reader's next batch or its end.
  std::vector<std::function<void()>> printed;
};

// Calls what waits for the terminal's next output.
void tell_printed(Link& link) {
  for (auto& printed : std::exchange(link.printed, {})) printed();
}

InputPort input_port(const std::shared_ptr<Link>& link) {
  InputPort port;
  port.fd = link->pty.native_handle();
  port.when_writable = [link](std::function<void()> ready) {
    asio::post(loop(), [link, ready = std::move(ready)]() mutable {
      link->pty.async_wait(asio::posix::stream_descriptor::wait_write,
                           [ready = std::move(ready)](boost::system::error_code) { ready(); });
    });
  };
  port.after = [](asio::steady_timer::duration delay, std::function<void()> due) {
    asio::post(loop(), [delay, due = std::move(due)]() mutable {
      auto timer = std::make_shared<asio::steady_timer>(loop(), delay);
      timer->async_wait([timer, due = std::move(due)](boost::system::error_code) { due(); });
    });
  };
  port.when_output = [link](std::function<void()> printed) {
    asio::post(loop(), [link, printed = std::move(printed)]() mutable {
      if (link->read_done) printed();
      else link->printed.push_back(std::move(printed));
    });
  };
  port.keep = link;
  return port;
}

// A first read shorter than this found the terminal's output drained: nothing more is read
// before the batch goes.
constexpr std::size_t kGatherFrom = 2048;

// How often a reader held back by its viewers looks again when no viewer read.
constexpr auto kFlowRecheck = std::chrono::milliseconds(50);

// Holds the reader back while a viewer that is reading is far behind (see `kFlowEvents`).
// Looks again at every read of a viewer and at least every `kFlowRecheck`, and ends at once
// when the child ended (what it left in the terminal is read within the waiter's grace), the
// waiter asks the reader to end or the terminal stopped.
asio::awaitable<void> hold_for_viewers(const std::weak_ptr<Terminal>& terminal, const Link& link,
                                       bus::Doorbell& bell, asio::steady_timer& timer) {
  while (!link.waking && !link.child_ended) {
    std::optional<EventBus> output;
    {
      auto t = terminal.lock();
      if (!t) co_return;
      std::lock_guard lock(t->out);
      if (t->stopped || !t->output.behind(kFlowEvents, kFlowBytes, Clock::now() - kFlowPatience)) co_return;
      output = t->output;
    }
    output->ring_on_read(bell);
    // Also when the loop drops this coroutine while it waits: the bus never rings a gone bell.
    struct Forget {
      const EventBus& output;
      const bus::Doorbell& bell;
      ~Forget() { output.forget_ring(bell); }
    } forget{*output, bell};
    timer.expires_after(kFlowRecheck);
    timer.async_wait([&bell](const boost::system::error_code& ec) {
      if (!ec) bell.ring();
    });
    co_await bell.wait();
    timer.cancel();
  }
}

// Reads the process's output in batches: one read that waits, then, when it gave at least
// `kGatherFrom` bytes, whatever else the terminal holds already, up to 64 KiB (the kernel gives a
// terminal's output in pieces of at most 4 KiB). A keystroke's echo goes out after its one read.
// Before each read it waits while a viewer that reads is far behind (`hold_for_viewers`).
// Ends at the end of the stream (no process holds the slave side any more) or when the waiter
// asks. Output for a terminal that is gone is read and dropped.
asio::awaitable<void> read_loop(State state, std::string id, std::weak_ptr<Terminal> terminal,
                                std::shared_ptr<Link> link) {
  Decoder decoder;
  std::string buffer(kReadBatch, '\0');
  bool first = true;
  bus::Doorbell bell(link->pty.get_executor());
  asio::steady_timer held(link->pty.get_executor());
  auto deliver = [&](std::string_view text) {
    if (text.empty()) return;
    if (auto t = terminal.lock()) guarded([&] { receive(state, id, *t, text, std::exchange(first, false)); });
  };
  while (!link->waking) {
    co_await hold_for_viewers(terminal, *link, bell, held);
    auto [ec, n] = co_await link->pty.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    std::size_t got = n;
    while (got >= kGatherFrom && got < buffer.size()) {
      ssize_t more = ::read(link->pty.native_handle(), buffer.data() + got, buffer.size() - got);
      if (more < 0 && errno == EINTR) continue;
      if (more <= 0) break;
      got += static_cast<std::size_t>(more);
    }
    deliver(decoder.push(std::string_view(buffer.data(), got)));
    tell_printed(*link);
  }
  deliver(decoder.finish());
  link->read_done = true;
  tell_printed(*link);
  link->grace.cancel();
}

// The waiters that have not ended yet.
struct Waiters {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
};

Waiters& waiters() {
  static Waiters w;
  return w;
}

// Counts one waiter from its making to its end; a moved-from value counts nothing.
class Running {
 public:
  Running() {
    std::lock_guard lock(waiters().mutex);
    ++waiters().running;
  }
  Running(Running&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  Running& operator=(Running&&) = delete;
  ~Running() {
    if (!held_) return;
    auto& w = waiters();
    {
      std::lock_guard lock(w.mutex);
      --w.running;
    }
    w.idle.notify_all();
  }

 private:
  bool held_ = true;
};

// What the waiter owns. `running` comes first so that it ends last, after the child's
// descriptor.
struct Waiting {
  Running running;
  State state;
  std::string id, generation;
  process::Child child;
  std::shared_ptr<Link> link;
};

// Until the reader ended: after the grace, the reader is asked to end. On the loop.
asio::awaitable<void> join_reader(Link& link) {
  link.child_ended = true;
  if (!link.read_done) {
    link.grace.expires_after(kReaderGrace);
    co_await link.grace.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!link.read_done) {
    link.waking = true;
    boost::system::error_code ignored;
    link.pty.cancel(ignored);
  }
  while (!link.read_done) {
    link.grace.expires_at(asio::steady_timer::time_point::max());
    co_await link.grace.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Finishes the terminal and the pane of generation `generation` once the child ended. The child
// is reaped only at the end, so its pid, group and session are still its own for every kill
// before (here and in `Terminal::stop`). Runs on the loop; what blocks runs on the blocking pool.
asio::awaitable<void> wait_loop(std::shared_ptr<Waiting> w) {
  int code = exit_code(co_await w->child.ended());
  pid_t pid = w->child.pid();
  // A process that ended on its own takes every process of its terminal with it. A terminal
  // stopped meanwhile (removed, replaced, the server stopping) had them killed by its stop.
  auto end_own = [w, pid] {
    bool own = [&] {
      auto inner = w->state.lock();
      auto it = inner->terminals.find(w->id);
      return it != inner->terminals.end() && it->second && it->second->id == w->generation && it->second->pid;
    }();
    if (own) end_processes(pid, w->id);
    return own;
  };
  bool own_end = co_await runtime::blocking(end_own);
  // A process outside the session may still hold the terminal open: the reader gets a grace.
  co_await join_reader(*w->link);
  auto finish = [w, code, own_end] {
    bool ended = false;
    auto inner = w->state.lock();
    auto it = inner->terminals.find(w->id);
    if (it != inner->terminals.end() && it->second && it->second->id == w->generation) {
      Terminal& t = *it->second;
      t.settle_resume(code != 0);
      // What the stop would kill is gone already.
      if (own_end) t.pid.reset();
      t.stop();
      if (t.setup) {
        t.setup->ended = Clock::now();
        t.setup->code = code;
        ended = true;
      }
      t.output.send(std::make_shared<const Json>(Json{{"t", "x"}, {"code", code}}));
      // A pane ended by the server's own stop is no failure; the next start resets it anyway.
      if (!t.setup && !w->state.shutdown.cancelled()) {
        if (auto record = inner->db.get(Table::panes, w->id)) {
          Json& pane = *record;
          std::string status = string(pane, "kind") == "agent" && code != 0 ? "error" : "idle";
          pane["alive"] = false;
          pane["exitCode"] = code;
          pane["status"] = status;
          pane["updatedAt"] = now();
          (void)inner->updated_later(Table::panes, pane);
          if (status == "error") (void)inner->notify_later(Table::panes, pane, "error");
        }
      }
    }
    return ended;
  };
  bool setup_ended = co_await runtime::blocking(finish);
  // An ended set-up terminal may have installed or logged in an agent: the engine list is
  // detected again and announced, unless the server is stopping.
  if (setup_ended && w->state.executor && !w->state.shutdown.cancelled()) {
    auto refreshing = agents::Engines::refresh_until_stop(w->state, true, true);
    asio::co_spawn(asio::make_strand(w->state.executor), std::move(refreshing), asio::detached);
  }
  // Not while a kill that a stop put off until its `Inner` lock was let go still uses the
  // child's session id.
  auto reap = [w] {
    std::unique_lock reaping(reap_lock());
    (void)w->child.reap();
  };
  co_await runtime::blocking(reap);
}

}  // namespace

std::size_t terminal_limit() {
  constexpr std::size_t kMost = 1'000'000;
  const char* raw = std::getenv("CORVELANE_MAX_TERMINALS");
  if (!raw || !*raw) return kTerminalLimit;
  std::string_view text(raw);
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kTerminalLimit;
    value = value * 10 + static_cast<std::size_t>(c - '0');
    if (value > kMost) return kTerminalLimit;
  }
  return value == 0 ? kTerminalLimit : value;
}

Status terminal_room(const Inner& inner) {
  std::size_t limit = terminal_limit();
  std::size_t running = 0;
  for (const auto& [id, t] : inner.terminals)
    if (t && t->master) ++running;
  if (running < limit) return {};
  return fail(ApiError{"At most " + std::to_string(limit) + " terminals can run at once", kTooMany});
}

std::string hook_url(std::uint16_t port, std::string_view id, std::string_view event, std::string_view token) {
  return "http://127.0.0.1:" + std::to_string(port) + "/hooks/" + std::string(id) + "/" + std::string(event) +
         "?token=" + std::string(token);
}

namespace {

fs::path hooks_root(const fs::path& data_dir) { return data_dir / "hooks"; }

fs::path hook_config_path(const fs::path& folder, std::string_view event) {
  return folder / (std::string(event) + ".curl");
}

// A hook file being written takes a name of its own in the hooks folder: a dot and a fresh id.
constexpr std::string_view kStagedPrefix = ".";

}  // namespace

fs::path hook_folder(const fs::path& data_dir, std::string_view id) { return hooks_root(data_dir) / std::string(id); }

fs::path hook_settings_path(const fs::path& data_dir, std::string_view id) {
  return hooks_root(data_dir) / (std::string(id) + ".json");
}

std::string hook_config(std::uint16_t port, std::string_view id, std::string_view event, std::string_view token) {
  // A quoted value of curl's configuration takes backslash escapes.
  std::string out = "url = \"";
  for (char c : hook_url(port, id, event, token)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\"\n";
  return out;
}

std::string hook_command(const fs::path& folder, std::string_view event) {
  return std::string(kCurl) + "-K " + shell_quote(hook_config_path(folder, event).native());
}

Json hook_settings(const fs::path& folder) {
  Json hooks = Json::object();
  for (auto event : kClaudeHookEvents) {
    Json command{{"command", hook_command(folder, event)}, {"type", "command"}};
    hooks[std::string(event)] = Json::array({Json{{"hooks", Json::array({command})}}});
  }
  return Json{{"hooks", hooks}};
}

std::string codex_notify(const fs::path& folder) {
  Json argv = Json::array({"/usr/bin/curl", "-s", "-m", "2", "-o", "/dev/null", "-X", "POST", "-H",
                           "Content-Type: application/json", "-K",
                           hook_config_path(folder, "agent-turn-complete").native(), "--data-binary"});
  return "notify=" + compact(argv);
}

std::vector<std::string> codex_hook_args(const fs::path& folder) {
  struct Hook {
    std::string_view key, event;
  };
  constexpr Hook hooks[] = {{"SessionStart", "SessionStart"},
                            {"UserPromptSubmit", "UserPromptSubmit"},
                            {"PreToolUse", "PreToolUse"},
                            {"Stop", "Stop"},
                            {"PermissionRequest", "Notification"}};
  std::vector<std::string> args;
  for (const auto& h : hooks) {
    args.emplace_back("-c");
    args.push_back("hooks." + std::string(h.key) + "=[{hooks=[{type=\"command\",command=" +
                   toml_string(hook_command(folder, h.event)) + ",timeout=3}]}]");
  }
  return args;
}

Result<HookFiles> HookFiles::stage(const fs::path& data_dir, std::string_view engine, std::uint16_t port,
                                   std::string_view id, std::string_view token) {
  HookFiles out;
  out.folder_ = hook_folder(data_dir, id);
  fs::path root = hooks_root(data_dir);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(ApiError::from(ec));
  // The errno value of the write that failed, or 0.
  auto add = [&](const fs::path& place, std::string_view text) -> int {
    fs::path temp = root / (std::string(kStagedPrefix) + uid());
    auto staged = platform::StagedFile::write(place, text, 0600, false, temp);
    if (!staged) return staged.error();
    out.files_.push_back(std::move(*staged));
    return 0;
  };
  for (auto event : kHookEvents)
    if (int err = add(hook_config_path(out.folder_, event), hook_config(port, id, event, token)))
      return fail(ApiError::from_errno(err));
  if (engine == engine_table::kClaude)
    if (int err = add(hook_settings_path(data_dir, id), compact(hook_settings(out.folder_))))
      return fail(ApiError::from_errno(err));
  return out;
}

Status HookFiles::commit() {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return fail(ApiError::from(ec));
  // A file left uncommitted is removed as it is dropped.
  for (auto& file : files_)
    if (int err = file.commit()) return fail(ApiError::from_errno(err));
  return {};
}

void remove_hook_files(const fs::path& data_dir, std::string_view id) {
  std::error_code ignored;
  fs::remove(hook_settings_path(data_dir, id), ignored);
  fs::remove_all(hook_folder(data_dir, id), ignored);
}

void clear_hook_files(const fs::path& data_dir) {
  std::error_code ec;
  fs::directory_iterator it(hooks_root(data_dir), ec);
  if (ec) return;
  std::vector<fs::path> gone;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string_view id(name);
    if (id.starts_with(kStagedPrefix)) id.remove_prefix(kStagedPrefix.size());
    else if (id.ends_with(".json")) id.remove_suffix(5);
    if (is_uid(id)) gone.push_back(it->path());
  }
  for (const auto& path : gone) fs::remove_all(path, ec);
}

std::optional<std::string> resume_id(const Json& pane) {
  auto it = pane.find("resumeId");
  if (it == pane.end() || !it->is_string()) return std::nullopt;
  auto value = it->get<std::string>();
  if (value.starts_with('-')) return std::nullopt;
  return value;
}

std::vector<std::string> agent_args(const AgentLine& line) {
  const Json& pane = *line.pane;
  std::string id(string(pane, "id"));
  std::optional<std::string> model;
  if (auto it = pane.find("model"); it != pane.end() && it->is_string()) model = it->get<std::string>();
  auto resume = resume_id(pane);
  std::vector<std::string> args;
  auto add = [&](std::initializer_list<std::string> more) { args.insert(args.end(), more); };
  if (line.engine == engine_table::kClaude) {
    if (model) add({"--model", *model});
    if (resume) add({"--resume", *resume});
    add({"--settings", line.settings.string()});
  } else if (line.engine == engine_table::kCodex) {
    if (line.runtime->codex_no_daemon) add({"--no-daemon"});
    if (resume) add({"resume", *resume});
    if (model) add({"-m", *model});
    if (line.runtime->codex_hook_trust && line.codex_hooks) {
      auto hooks = codex_hook_args(line.hooks);
      args.insert(args.end(), hooks.begin(), hooks.end());
    }
    add({"-c", codex_notify(line.hooks)});
  }
  if (line.prompt) {
    // opencode takes its positional as a project folder: the prompt goes as one option argument,
    // so a prompt that begins with "-" stays text.
    if (line.engine == engine_table::kOpenCode) add({"--prompt=" + *line.prompt});
    else add({"--", *line.prompt});
  }
  return args;
}

void child_environment(process::Command& command, const std::string& path, std::string_view id) {
  command.set_env("PATH", path);
  command.set_env("TERM", "xterm-256color");
  command.set_env("COLORTERM", "truecolor");
  if (!std::getenv("LANG")) command.set_env("LANG", "en_US.UTF-8");
  for (auto& name : agents::inherited_agent_env()) command.remove_env(name);
  command.set_env(std::string(kTerminalVariable), std::string(id));
}

void pane_environment(process::Command& command, const std::string& path, std::string_view pane_id) {
  child_environment(command, path, pane_id);
  command.set_env("PROMPT_EOL_MARK", "");
}

Status start(const State& state, const std::string& id, const std::optional<std::string>& prompt) {
  auto record = [&] {
    auto inner = state.lock();
    return inner->db.get(Table::panes, id);
  }();
  if (!record) return fail(record.error());
  Json pane = std::move(*record);
  if (is_true(pane, "alive")) return fail(ApiError::bad("Pane is already running"));
  std::string kind(string(pane, "kind"));
  if (kind == "browser") return {};
  std::string engine(string(pane, "engine"));
  agents::Runtime runtime = state.engines->runtime();
  std::string token = uid();

  process::Command command;
  std::optional<HookFiles> hooks;
  if (kind == "shell") {
    command.program = platform::login_shell();
    command.args = {"-l"};
  } else {
    if (state.engines->test_mode && !std::getenv(("CORVELANE_" + text::ascii_upper(engine) + "_BIN").c_str()))
      return fail(ApiError::bad("Fake mode requires an explicit agent binary override for PTY panes"));
    auto binary = runtime.binaries.find(engine);
    if (binary == runtime.binaries.end()) return fail(ApiError::bad(engine + " is not installed"));
    if (auto it = pane.find("resumeId"); it != pane.end() && it->is_string() && !resume_id(pane))
      logging::warn(kTarget, "Ignoring a resume id that begins with \"-\" for pane " + id);
    AgentLine line{engine, &pane, &runtime, std::getenv("CORVELANE_CODEX_HOOKS") != nullptr, {}, prompt,
                   hook_folder(state.data_dir, id)};
    if (engine == engine_table::kClaude || engine == engine_table::kCodex) {
      auto staged = HookFiles::stage(state.data_dir, engine, port(), id, token);
      if (!staged) return fail(staged.error());
      hooks = std::move(*staged);
    }
    if (engine == engine_table::kClaude) line.settings = hook_settings_path(state.data_dir, id);
    command.program = binary->second.string();
    command.args = agent_args(line);
  }
  if (auto it = pane.find("cwd"); it != pane.end() && it->is_string()) command.dir = it->get<std::string>();
  pane_environment(command, runtime.path, id);
  return spawn(state, Spawn{.id = id, .command = std::move(command), .pane = std::move(pane), .prompt = prompt,
                            .token = std::move(token), .hooks = std::move(hooks)});
}

Status spawn(const State& state, Spawn how) {
  const std::string& id = how.id;
  // What refuses a start: looked at before the child starts, and again where it is registered.
  auto refusal = [&](const Inner& inner) -> Status {
    if (state.shutdown.cancelled()) return fail(ApiError::bad(kServerStopping));
    if (auto room = terminal_room(inner); !room) return room;
    if (how.admit) return how.admit(inner);
    return {};
  };
  {
    auto inner = state.lock();
    if (auto refused = refusal(*inner); !refused) return refused;
  }
  if (how.prompt) {
    for (const auto& arg : how.command.args) {
      if (arg.size() >= kArgLimit)
        return fail(ApiError::bad(
            "Could not start pane: Argument list too long (Linux limits a single argument to 128 KiB; this "
            "prompt has " +
            std::to_string(how.prompt->size()) + " bytes)"));
    }
  }

  // The child, its terminal and its history are made outside the `Inner` lock.
  auto started = start_on_pty(std::move(how.command), {kStartRows, kStartCols}, loop().get_executor());
  if (!started) return fail(started.error());
  pid_t pid = started->child.pid();
  auto stream = started->master.stream();
  if (!stream) {
    end_processes(pid, id);
    return fail(ApiError::failure("Could not open the pseudo-terminal's reader or writer: " +
                                   stream.error().message()));
  }
  auto link = std::make_shared<Link>(std::move(*stream));
  auto fresh = std::make_shared<Terminal>(log_path(state.data_dir, id), state.inner);
  bool agent = how.pane && string(*how.pane, "kind") == "agent";
  fresh->agent = agent;
  if (how.setup) fresh->setup = Setup{std::nullopt, *how.setup, std::nullopt};
  fresh->output_seen = how.setup.has_value();
  fresh->master = std::move(started->master);
  fresh->input = input_sender(input_port(link));
  fresh->pid = pid;
  fresh->hook_token = std::move(how.token);
  if (how.pane && string(*how.pane, "kind") == "shell" && how.prompt) fresh->startup = *how.prompt + "\r";

  std::shared_ptr<Waiting> waiting;
  bool id_taken = false;  // another terminal's process runs under the id
  auto registered = [&]() -> Status {
    auto inner = state.lock();
    if (auto refused = refusal(*inner); !refused) return refused;
    auto it = inner->terminals.find(id);
    std::shared_ptr<Terminal> previous = it != inner->terminals.end() ? it->second : nullptr;
    if (previous && previous->pid) {
      id_taken = true;
      return fail(ApiError::bad("Pane is already running"));
    }
    std::optional<Json> record;
    if (how.pane) {
      // Read again: the record may have changed since the start read it.
      auto stored = inner->db.get(Table::panes, id);
      if (!stored) return fail(stored.error());
      if (is_true(*stored, "alive")) return fail(ApiError::bad("Pane is already running"));
      record = std::move(*stored);
    }
    // The hook files name this start's token from its registration on.
    if (how.hooks)
      if (auto placed = how.hooks->commit(); !placed) return placed;
    if (previous) {
      // Stopped first: its log is saved, and no more of its output joins the history handed over.
      inner->terminals.erase(it);
      previous->stop();
      std::lock_guard handing(previous->out);
      fresh->scrollback = std::move(previous->scrollback);
      fresh->output = previous->output;
      fresh->answers = previous->answers;
    }
    {
      std::lock_guard fresh_out(fresh->out);
      fresh->reset_modes(Clock::now());
    }
    if (agent && resume_id(*how.pane)) {
      fresh->resume_guard.emplace(fresh->scrollback.str(), Clock::now());
      fresh->scrollback = Scrollback();
      fresh->dirty = true;
    }
    std::string generation = fresh->id;
    inner->terminals[id] = fresh;

    if (record) {
      Json& pane = *record;
      pane["alive"] = true;
      pane.erase("exitCode");
      pane["status"] = how.prompt ? "working" : "idle";
      pane["updatedAt"] = now();
      if (auto stored = inner->updated(Table::panes, pane); !stored) {
        // No process runs without its reader and waiter: the child and its session go once the
        // lock is let go, before the child's handle reaps it.
        fresh->stop();
        return fail(stored.error());
      }
    }
    waiting = std::make_shared<Waiting>(
        Waiting{Running{}, state, id, std::move(generation), std::move(started->child), std::move(link)});
    return {};
  }();
  if (!registered) {
    if (fresh->pid) {
      // Never registered: its child and session end here, and the processes that carry the id
      // too unless another terminal's run under it.
      fresh->pid.reset();
      end_processes(pid, id_taken ? std::string_view() : std::string_view(id));
    }
    return registered;
  }

  auto reading = read_loop(state, id, fresh, waiting->link);
  asio::co_spawn(loop(), std::move(reading), asio::detached);
  asio::co_spawn(loop(), wait_loop(std::move(waiting)), asio::detached);
  return {};
}

void wait_threads() {
  auto& w = waiters();
  std::unique_lock lock(w.mutex);
  w.idle.wait(lock, [&] { return w.running == 0; });
}

}  // namespace server::terminals

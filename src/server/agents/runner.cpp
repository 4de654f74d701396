#include "server/agents/runner.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/agents/arguments.hpp"
#include "server/agents/engines.hpp"
#include "server/agents/parsing.hpp"
#include "server/core/engine_table.hpp"
#include "server/core/log.hpp"
#include "server/core/record.hpp"
#include "server/core/text.hpp"
#include "server/state/state.hpp"

namespace server::agents {


namespace {

constexpr std::string_view kTarget = logging::target::engines;
constexpr std::chrono::milliseconds kFakePause{80};
constexpr std::chrono::milliseconds kSlowPause{500};
// Linux refuses one argument of this many bytes or more, its NUL included.
constexpr std::size_t kArgumentLimit = 131072;

// How a turn ended before its finish: nothing (success) or the error text.
using Outcome = std::optional<std::string>;

// The lines of a stream: a line ends at a line feed, a carriage return before it dropped; a last
// line without one counts. A line longer than `kLineLimit`, or one that is not UTF-8, is an error.
class LineReader {
 public:
  explicit LineReader(asio::posix::stream_descriptor& stream) : stream_(stream) {}

  // The next line; none at the end of the stream; the reason on failure.
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() {
    for (;;) {
      auto nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::size_t end = nl > start_ && buf_[nl - 1] == '\r' ? nl - 1 : nl;
        std::string line = buf_.substr(start_, end - start_);
        start_ = scanned_ = nl + 1;
        co_return check(std::move(line));
      }
      scanned_ = buf_.size();
      // One byte more than the limit may be the carriage return of a line of the limit.
      if (buf_.size() - start_ > kLineLimit + 1) co_return std::unexpected(too_long());
      if (eof_) {
        if (start_ == buf_.size()) co_return std::nullopt;
        std::string line = buf_.substr(start_);
        start_ = scanned_ = buf_.size();
        co_return check(std::move(line));
      }
      if (start_ > 0 && start_ * 2 >= buf_.size()) {
        buf_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
      }
      boost::system::error_code ec;
      std::size_t n = co_await stream_.async_read_some(asio::buffer(chunk_), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) eof_ = true;
      else if (ec) co_return std::unexpected(ec.message());
      buf_.append(chunk_.data(), n);
    }
  }

 private:
  static std::string too_long() { return "line exceeds " + std::to_string(kLineLimit) + " bytes"; }
  static std::expected<std::optional<std::string>, std::string> check(std::string line) {
    if (line.size() > kLineLimit) return std::unexpected(too_long());
    if (!text::valid_utf8(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::optional<std::string>(std::move(line));
  }

  asio::posix::stream_descriptor& stream_;
  std::string buf_;
  std::size_t start_ = 0;    // where the unread part of `buf_` begins
  std::size_t scanned_ = 0;  // bytes of `buf_` known to hold no line feed
  bool eof_ = false;
  std::array<char, 65536> chunk_{};
};

// The last `kErrorTail` bytes of a stream, read in chunks of at most 4,096 bytes until its end, a
// read error or `stop`, as UTF-8 with invalid sequences replaced.
struct ErrorTail {
  std::string bytes;
  runtime::Token done;
};

asio::awaitable<void> read_tail(asio::posix::stream_descriptor stream, std::shared_ptr<ErrorTail> tail,
                                runtime::Token stop) {
  using namespace asio::experimental::awaitable_operators;
  std::array<char, 4096> chunk{};
  try {
    for (;;) {
      boost::system::error_code ec;
      auto reading = stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      auto stopping = stop.wait();
      auto raced = co_await (std::move(reading) || std::move(stopping));
      if (raced.index() != 0 || ec) break;
      tail->bytes.append(chunk.data(), std::get<0>(raced));
      if (tail->bytes.size() > kErrorTail) tail->bytes.erase(0, tail->bytes.size() - kErrorTail);
    }
  } catch (...) {
  }
  tail->done.cancel();
}

// The error text of a run that a stop or the server's shutdown ended.
constexpr std::string_view kInterrupted = "Interrupted";

// A token cancelled with the turn's own or at the server's shutdown; the registration lives as
// long as the value.
struct Stop {
  runtime::Token token;
  runtime::Token::Registration shutdown;
  Stop(const State& state, const Turn& turn) : token(turn.token.child()) {
    shutdown = state.shutdown.on_cancel([t = token] { t.cancel(); });
  }
};

Outcome completion(const Parser& parser, const std::string& engine) {
  if (parser.failed) return engine + " turn failed";
  if (!parser.completed) return engine + " stream ended before the turn completed";
  return std::nullopt;
}

// One output line through the parser and the output: nothing, or the error text.
Outcome feed(const State& state, const Turn& turn, Output& output, Parser& parser,
             const std::string& engine, std::string_view line) {
  auto updates = parser.line(engine, line);
  if (!updates) return std::string("Engine emitted invalid JSON");
  if (auto applied = output.apply(state, turn, *updates); !applied) return applied.error().message;
  return std::nullopt;
}

asio::awaitable<Outcome> scripted(State state, const Turn& turn, Output& output, Parser& parser,
                                  std::string engine) {
  bool bash = std::find(turn.allowed.begin(), turn.allowed.end(), "Bash") != turn.allowed.end();
  bool deny = turn.prompt == "fake:permission" && !bash;
  bool slow = turn.prompt == "fake:slow";
  if (turn.prompt == "fake:error") co_return "Scripted engine failure";
  bool plan = server::string(turn.thread, "mode") == "plan";
  Stop stop(state, turn);
  for (const auto& line : fake_lines(engine, deny, plan)) {
    auto pause = runtime::sleep_for(slow ? kSlowPause : kFakePause, stop.token);
    bool slept = co_await std::move(pause);
    if (!slept) co_return std::string(kInterrupted);
    if (auto failed = feed(state, turn, output, parser, engine, line)) co_return failed;
  }
  co_return completion(parser, engine);
}

// What the output loop of a process ended with: an error text, or how the process exited (the
// system's error text when waiting failed). A struct, so that a race does not flatten it.
struct LoopEnd {
  std::variant<std::string, std::expected<process::ExitStatus, std::error_code>> end;
};

asio::awaitable<LoopEnd> output_loop(const State& state, const Turn& turn, Output& output, Parser& parser,
                                     const std::string& engine, asio::posix::stream_descriptor& out,
                                     process::Child& child) {
  LineReader reader(out);
  for (;;) {
    auto reading = reader.next();
    auto line = co_await std::move(reading);
    if (!line) co_return LoopEnd{"Invalid engine output: " + line.error()};
    if (!*line) break;
    if (text::trim(**line).empty()) continue;
    if (auto failed = feed(state, turn, output, parser, engine, **line)) co_return LoopEnd{std::move(*failed)};
  }
  auto waiting = child.wait();
  auto status = co_await std::move(waiting);
  co_return LoopEnd{std::move(status)};
}

std::string start_text(const std::string& engine, std::error_code error, const Turn& turn) {
  std::string text = "Could not start " + engine + ": " + error.message();
  if (error == std::errc::argument_list_too_long && turn.prompt.size() + 1 > kArgumentLimit)
    text += " (Linux limits a single argument to 128 KiB; this prompt has " + std::to_string(turn.prompt.size()) +
            " bytes)";
  return text;
}

asio::awaitable<Outcome> run_process(State state, const Turn& turn, Output& output, Parser& parser,
                                     std::string engine, Runtime runtime) {
  using namespace asio::experimental::awaitable_operators;
  auto program = runtime.binaries.find(engine);
  if (program == runtime.binaries.end()) co_return engine + " is not installed on your login shell PATH";
  process::Command command = turn_command(turn, program->second, runtime.path, runtime.claude_effort);
  auto ex = co_await asio::this_coro::executor;

  // The current check, the start and the pid record under one hold: a stop either comes first
  // and nothing starts, or finds the pid and kills the group.
  std::optional<process::Child> child;
  {
    auto inner = state.lock();
    if (state.shutdown.cancelled() || !current(*inner, turn)) co_return std::string(kInterrupted);
    // An empty folder would leave the child in the server's own.
    auto started = [&]() -> std::expected<process::Child, std::error_code> {
      if (command.dir.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
      return process::try_spawn(command, ex);
    }();
    if (!started) co_return start_text(engine, started.error(), turn);
    child.emplace(std::move(*started));
    inner->active[turn.thread_id].pid = child->pid();
  }
  const pid_t pid = child->pid();
  auto tail = std::make_shared<ErrorTail>();
  runtime::Token tail_stop;
  if (auto err = child->take_stderr()) asio::co_spawn(ex, read_tail(std::move(*err), tail, tail_stop), asio::detached);
  else tail->done.cancel();
  auto out = child->take_stdout();

  Stop stop(state, turn);
  std::optional<LoopEnd> end;
  if (out) {
    auto loop = output_loop(state, turn, output, parser, engine, *out, *child);
    auto stopping = stop.token.wait();
    auto raced = co_await (std::move(loop) || std::move(stopping));
    if (raced.index() == 0) end = std::move(std::get<0>(raced));
  }
  if (!end && !stop.token.cancelled()) end = LoopEnd{std::string("Invalid engine output: no output pipe")};

  // The group dies before the child is reaped, and the pid is forgotten first: once reaped, the
  // number may name another process's group.
  if (pid > 0) ::kill(-pid, SIGKILL);
  {
    auto inner = state.lock();
    if (auto it = inner->active.find(turn.thread_id); it != inner->active.end() && it->second.run_id == turn.run_id)
      it->second.pid.reset();
  }
  auto reaping = child->wait();
  co_await std::move(reaping);
  // A process outside the group may still hold the pipe: the tail is taken as it stands then.
  auto tail_done = runtime::sleep_for(std::chrono::seconds(2), tail->done);
  co_await std::move(tail_done);
  tail_stop.cancel();
  auto drained = tail->done.wait();
  co_await std::move(drained);
  std::string err = text::lossy_utf8(tail->bytes);

  if (!end) co_return std::string(kInterrupted);
  if (auto* failed = std::get_if<std::string>(&end->end)) co_return std::move(*failed);
  auto& exited = std::get<1>(end->end);
  if (!exited) co_return engine + " exited with " + exited.error().message() + ". " +
                         std::string(text::first_chars(err, kErrorChars));

  std::vector<Update> notes;
  for (auto& line : warnings(err)) notes.push_back(NoteUpdate{std::move(line)});
  if (!notes.empty()) {
    if (auto applied = output.apply(state, turn, notes); !applied) co_return applied.error().message;
  }
  if (!exited->success()) co_return exit_text(engine, *exited, err);
  co_return completion(parser, engine);
}

asio::awaitable<Outcome> run_turn(State state, const Turn& turn, Output& output) {
  std::string engine(server::string(turn.thread, "engine"));
  auto ready = Engines::ready(state);
  co_await std::move(ready);
  Runtime runtime = state.engines->runtime();
  output.begin(*state.lock());
  if (const auto* row = engine_table::find(engine); !row || !row->thread_turns)
    co_return engine + " is not supported yet";
  Parser parser;
  if (state.engines->test_mode) {
    auto run = scripted(state, turn, output, parser, engine);
    co_return co_await std::move(run);
  }
  auto run = run_process(state, turn, output, parser, engine, std::move(runtime));
  co_return co_await std::move(run);
}


// Whether the store took everything that ended turns left; the settling task ends when it did.
bool settle_now(const State& state) {
  auto inner = state.lock();
  if (!settle(*inner)) return false;
  inner->settling = false;
  return true;
}

// Retries what ended turns left unstored, at growing intervals, until the store takes all of it
// or the server stops (whose stop stores what it can).
asio::awaitable<void> keep_settling(State state) {
  std::chrono::steady_clock::duration wait = next_retry({});
  for (;;) {
    auto pause = runtime::sleep_for(wait, state.shutdown);
    bool slept = co_await std::move(pause);
    if (!slept) co_return;
    if (settle_now(state)) co_return;
    wait = next_retry(wait);
  }
}

// Tries at once what ended turns left unstored and, while some of it is refused, keeps a task
// retrying it. The caller holds the lock.
void settle_soon(const State& state, server::Inner& inner, const asio::any_io_executor& ex) {
  if (settle(inner) || inner.settling) return;
  inner.settling = true;
  asio::co_spawn(state.executor ? state.executor : ex, keep_settling(state), asio::detached);
}

}  // namespace

void end_soon(const State& state, server::Inner& inner, const std::string& thread_id, std::string status,
              const asio::any_io_executor& ex) {
  inner.end_turn(thread_id, std::move(status));
  settle_soon(state, inner, ex);
}

namespace {

// Writes the published message, then, while the run is current and the server not stopping,
// removes the run and ends the thread "done" or "error" (the text appended to the newest
// assistant message and published) with its notification. The run is removed whatever the store
// answers: what it refuses stays in memory and is retried (`settle_soon`), so the thread takes a
// new message at once and its status, message and notification reach the store once it takes
// writes again.
void finish(const State& state, const Turn& turn, Output& output, Outcome outcome, const asio::any_io_executor& ex) {
  auto inner = state.lock();
  output.close(*inner);
  if (!current(*inner, turn) || state.shutdown.cancelled()) {
    settle_soon(state, *inner, ex);
    return;
  }
  inner->active.erase(turn.thread_id);
  if (outcome) {
    // A failed read is logged as the store's failure; the turn still ends, without the text.
    auto messages = inner->messages(turn.thread_id);
    if (messages) {
      for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        if (server::string(*it, "role") != "assistant") continue;
        (*it)["parts"].push_back(Json{{"type", "text"}, {"text", *outcome}});
        keep_message(*inner, turn.thread_id, *it);
        break;
      }
    }
  }
  end_soon(state, *inner, turn.thread_id, outcome ? "error" : "done", ex);
}

// A turn that failed outside its own error handling still ends: its run is removed and its
// thread ends "error".
void abandon(const State& state, const Turn& turn, const asio::any_io_executor& ex) {
  auto inner = state.lock();
  if (!current(*inner, turn)) return;
  inner->active.erase(turn.thread_id);
  if (state.shutdown.cancelled()) return;
  end_soon(state, *inner, turn.thread_id, "error", ex);
}

}  // namespace

std::vector<std::string> warnings(std::string_view err) {
  std::vector<std::string> found;
  for (auto line : text::lines(err)) {
    if (!text::starts_with_ci(text::trim_start(line), "warning")) continue;
    found.emplace_back(text::first_chars(line, kErrorChars));
  }
  return found;
}

std::string exit_text(std::string_view engine, const process::ExitStatus& status, std::string_view err) {
  std::string how = status.signal != 0 ? std::string("a signal") : std::to_string(status.code);
  return std::string(engine) + " exited with " + how + ". " + std::string(text::first_chars(err, kErrorChars));
}

namespace {

std::mutex end_hook_mutex;
std::function<void(const std::string&)> end_hook;

void ended(const std::string& thread_id) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(end_hook_mutex);
    hook = end_hook;
  }
  if (hook) hook(thread_id);
}

asio::awaitable<void> turn_task(State state, Turn turn, std::chrono::milliseconds interval) {
  auto ex = co_await asio::this_coro::executor;
  try {
    if (state.shutdown.cancelled()) {
      state.lock()->cancel(turn.thread_id);
      co_return;
    }
    auto output = Output::create(turn, ex, interval);
    auto run = run_turn(state, turn, *output);
    Outcome outcome = co_await std::move(run);
    finish(state, turn, *output, std::move(outcome), ex);
    co_return;
  } catch (const std::exception& e) {
    logging::error(kTarget, std::string("Could not finish turn: ") + e.what());
  }
  try {
    abandon(state, turn, ex);
  } catch (const std::exception& e) {
    logging::error(kTarget, std::string("Could not finish turn: ") + e.what());
  }
}

}  // namespace

// The turn runs on a strand of its own, whatever executor the caller has: its races (output
// against stop, the error tail against its deadline) hand cancellation from one operation to
// another, which is safe only when both never run at once.
asio::awaitable<void> launch(State state, Turn turn, std::chrono::milliseconds interval) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  std::string thread_id = turn.thread_id;
  auto task = turn_task(std::move(state), std::move(turn), interval);
  auto running = runtime::run_apart(strand, std::move(task));
  co_await std::move(running);
  ended(thread_id);
}

namespace testing {

void set_end_hook(std::function<void(const std::string& thread_id)> hook) {
  std::lock_guard lock(end_hook_mutex);
  end_hook = std::move(hook);
}

}  // namespace testing

}  // namespace server::agents

// The task of one thread turn: the agent's program (or, in test mode, the scripted engine) run to
// its end with every output line applied to the turn's assistant message, the process group
// killed, and the thread finished "done" or "error" with a notification while the run is still
// its thread's current run.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/agents/output.hpp"
#include "server/agents/turn.hpp"
#include "server/core/process.hpp"

namespace server {
class State;
struct Inner;
}

namespace server::agents {

// The longest line of an agent's standard output, without its line end.
inline constexpr std::size_t kLineLimit = 4 * 1024 * 1024;
// The bytes of an agent's standard error that a turn keeps: the last ones.
inline constexpr std::size_t kErrorTail = 16384;
// The most characters of a standard-error text used in an exit text or a warning note.
inline constexpr std::size_t kErrorChars = 2000;

// Runs the turn and finishes its thread. Every failure after the message route answered becomes
// text appended to the newest assistant message, status "error" and a "Thread failed"
// notification; a stop, a removal of the thread or the server's shutdown ends it writing nothing
// more than the published state of its message. A write that the store refuses is no failure of
// the turn: the turn ends as its engine ended it, and what the store refused is published, kept
// and stored once the store takes writes again (`settle`). `interval` is the longest a published message
// waits for its row (0: written at every update). Never throws.
asio::awaitable<void> launch(server::State state, Turn turn, std::chrono::milliseconds interval = kSaveInterval);

// Ends the turn of a thread with `status` ("done", "error", or "idle" for a stop, which raises no
// notification) in place of an earlier end that the store has not taken, and stores it with what
// ended turns left unstored. What the store refuses is published at once (the status staged, so
// every read gives it) and kept; a task on the state's executor, or else on `ex`, retries it until
// the store takes it. The caller holds the lock.
void end_soon(const server::State& state, server::Inner& inner, const std::string& thread_id, std::string status,
              const asio::any_io_executor& ex);

// The warning lines of an agent's standard error: those that, without leading white space and
// with ASCII letters lower-cased, begin with "warning"; each kept whole (leading white space
// included) and cut to 2,000 characters. `err` is valid UTF-8.
std::vector<std::string> warnings(std::string_view err);

// The error text of an agent process that did not exit with code 0.
std::string exit_text(std::string_view engine, const process::ExitStatus& status, std::string_view err);

namespace testing {
// Runs once a launched turn's task has ended, whatever ended it (a stop included), with the
// turn's thread id: everything the turn published is published by then. Empty: nothing.
void set_end_hook(std::function<void(const std::string& thread_id)> hook);
}  // namespace testing

}  // namespace server::agents

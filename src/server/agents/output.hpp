// The assistant message that one thread turn builds: the normalized updates of the agent's output
// applied to it and to the store while the turn is its thread's current run.
//
// Every update that may change what the user sees publishes the whole message on the thread's
// bus. The stored row follows at most every `interval` (0: at every update): the first unwritten
// update sets a deadline, the next update past it or a timer at it writes the published state,
// and `close` writes what is left at the turn's end. Until written, the published message stays
// in `Inner::unsaved`, which the readers of a thread's messages take over the stored row.
//
// A write that the store refuses never ends the turn: the message stays in `Inner::unsaved` and
// the next write tries again, and a side record (a resume id, a token count, rate-limit windows)
// is kept in `Inner::aside`. What is still unstored at the turn's end is left to `settle`.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "server/agents/parsing.hpp"
#include "server/core/error.hpp"
#include "server/core/runtime.hpp"

namespace server {
class State;
struct Inner;
}  // namespace server

namespace server::agents {

struct Turn;

// The longest a published message of a running turn waits for its row to be written.
inline constexpr std::chrono::milliseconds kSaveInterval{250};
// The first wait before a write that the store refused is tried again, and the longest: each
// refusal doubles it. A fault that lasts costs one try (and one log line) every few seconds.
inline constexpr std::chrono::seconds kFirstRetry{1};
inline constexpr std::chrono::seconds kLastRetry{8};
// The wait before the next try after a refusal, `last` the wait before this one (zero for none).
inline std::chrono::steady_clock::duration next_retry(std::chrono::steady_clock::duration last) {
  if (last <= last.zero()) return kFirstRetry;
  return std::min<std::chrono::steady_clock::duration>(last * 2, kLastRetry);
}
// The most characters of a tool's output that a tool part keeps.
inline constexpr std::size_t kToolOutputChars = 2000;

class Output : public std::enable_shared_from_this<Output> {
 public:
  // A new, still empty assistant message of `turn` {id, threadId, role "assistant", parts [],
  // createdAt}. The timer of late writes runs on `ex`.
  static std::shared_ptr<Output> create(const Turn& turn, const asio::any_io_executor& ex,
                                        std::chrono::milliseconds interval = kSaveInterval);

  // Publishes the message as it is now and writes it. The caller holds the lock.
  void begin(server::Inner& inner);

  // Applies one batch of updates in order under one hold of the Inner lock, which it takes. A run
  // that is no longer current drops the whole batch and succeeds. The denial "Thread needs
  // permission. Use an agent pane to grant tool permissions." ends the batch and is returned;
  // what came before it stays. Never waits.
  server::Status apply(const server::State& state, const Turn& turn, const std::vector<Update>& updates);

  // Writes the published, still unwritten message, unless its thread is gone; no late write
  // follows. A message that the store refuses stays in `Inner::unsaved`, marked ended, for
  // `settle`. The caller holds the lock. Called once at the end.
  void close(server::Inner& inner);

  nlohmann::json message;
  const std::chrono::milliseconds interval;

  Output(const Turn& turn, const asio::any_io_executor& ex, std::chrono::milliseconds interval);

 private:
  void publish(server::Inner& inner);
  void save(server::Inner& inner);
  // Writes the unwritten message, unless its thread is gone; a refusal sets the retry's time and
  // leaves the message for the next write.
  void write(server::Inner& inner);
  void arm(const server::State& state);

  std::string thread_id_;
  std::string id_;
  std::unordered_map<std::string, std::size_t> tools_;  // tool id -> index of its part
  // When the unwritten published state must be written; none while the row is current. After a
  // refused write it is the retry's time, `refused_` after the refusal.
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::chrono::steady_clock::duration refused_{};  // zero while the last write was taken
  bool armed_ = false;  // the timer waits for `due_`
  asio::steady_timer timer_;
};

// Publishes the message of a turn that has ended on its thread's bus and keeps it in
// `Inner::unsaved`, marked ended, for `settle` to store. The caller holds the lock.
void keep_message(server::Inner& inner, const std::string& thread_id, const nlohmann::json& message);

// Stores what ended turns left unstored: their messages (`Inner::unsaved` marked ended), their
// side records (`Inner::aside`), then each thread's status from `Inner::endings` ("thread.updated"
// and "status" published) and its notification (published). Each ending is published on its
// first attempt, stored or not: a status the store refuses is staged, so every read gives it.
// What the store takes is forgotten; what it refuses stays for the next attempt, the fault logged
// once for all of them (`Inner::refusals`). Leftovers of a removed thread go. True when nothing is
// left. The caller holds the lock.
bool settle(server::Inner& inner);
// The same for one thread.
bool settle(server::Inner& inner, const std::string& thread_id);

// At server stop, after every run was cancelled: stores every message that a turn published but
// has not stored yet, of threads that still exist, the side records and the endings not stored
// yet; what the store still refuses is kept for the next start (`Db::keep_refused`); then forgets
// them all. False when that failed: the log says, thread by thread, what was lost. The caller
// holds the lock.
bool store_unsaved(server::Inner& inner);

}  // namespace server::agents

// The engine list refresh, the engine monitor and the check that the engines were detected once.
#include <chrono>
#include <memory>
#include <mutex>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/paths.hpp"
#include "platform/shell.hpp"
#include "server/agents/catalogues.hpp"
#include "server/agents/descriptor.hpp"
#include "server/agents/engines.hpp"
#include "server/agents/probe.hpp"
#include "server/core/engine_table.hpp"
#include "server/core/text.hpp"
#include "server/state/events.hpp"
#include "server/state/state.hpp"

namespace server::agents {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long a detection's facts stay fresh, and the monitor's pause between passes.
constexpr auto kFresh = std::chrono::seconds(60);

// How long the server's end waits for the running refresh to be abandoned.
constexpr auto kDrainLimit = std::chrono::seconds(5);

// Whether the calling coroutine was asked to give up.
asio::awaitable<bool> abandoned() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Waits until `done` is cancelled, or returns early when the caller gives up. The wait is cut into
// slices of a timer of this coroutine's own, so the caller's cancellation reaches only that timer
// and a cancellation that lands just before a slice starts is seen at its end.
asio::awaitable<void> wait_done(runtime::Token done) {
  asio::steady_timer slice(co_await asio::this_coro::executor);
  while (!done.cancelled()) {
    if (co_await abandoned()) co_return;
    slice.expires_after(std::chrono::milliseconds(50));
    boost::system::error_code ec;
    co_await slice.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The checks of every engine of the table side by side, answered in the table's order. A check
// that throws ends the wait and the others are abandoned.
asio::awaitable<std::vector<std::pair<Json, std::string>>> check_engines(const Runtime& runtime,
                                                                         bool test_mode) {
  auto executor = co_await asio::this_coro::executor;
  using Check = decltype(asio::co_spawn(executor, check_engine(std::string(), runtime, test_mode), asio::deferred));
  std::vector<Check> checks;
  for (const auto& row : engine_table::kRows)
    checks.push_back(asio::co_spawn(executor, check_engine(std::string(row.id), runtime, test_mode), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(checks));
  auto waiting = group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  auto [order, errors, results] = co_await std::move(waiting);
  for (const auto& error : errors)
    if (error) std::rethrow_exception(error);
  co_return std::move(results);
}

// The index of `id` in the engine table.
constexpr std::size_t row_index(std::string_view id) {
  return static_cast<std::size_t>(engine_table::find(id) - engine_table::kRows.data());
}

// The two catalogues read on the blocking pool, claude first.
struct Catalogues {
  std::optional<Catalogue> claude, codex;
};

// Runs the catalogue job on the blocking pool. Nothing when the job failed or the wait was
// abandoned; the job then runs to its end and its result is dropped.
asio::awaitable<std::optional<Catalogues>> read_catalogues() {
  struct Job {
    std::mutex mutex;
    std::optional<Catalogues> result;
  };
  auto job = std::make_shared<Job>();
  runtime::Token done;
  asio::post(runtime::blocking_pool(), [job, done, home = platform::home()] {
    try {
      Catalogues read;
      if (home) read = {read_claude_models(*home), read_codex_models(*home)};
      std::lock_guard lock(job->mutex);
      job->result = std::move(read);
    } catch (...) {
    }
    done.cancel();
  });
  auto wait = wait_done(done);
  co_await std::move(wait);
  std::lock_guard lock(job->mutex);
  co_return std::move(job->result);
}

void apply(Json& descriptor, const std::optional<Catalogue>& catalogue) {
  if (!catalogue) return;
  descriptor["models"] = catalogue->models;
  descriptor["defaultModel"] = catalogue->default_model;
}

}  // namespace

asio::awaitable<std::optional<std::string>> login_path() {
  process::Command command(platform::login_shell(), {"-ilc", "printf '\\n%s' \"$PATH\""});
  command.new_session = true;
  auto run = probe_output(std::move(command));
  auto ran = co_await std::move(run);
  if (!ran || !ran->status.success()) co_return std::nullopt;
  std::string out = text::lossy_utf8(ran->out);
  auto newline = out.rfind('\n');
  std::string line = newline == std::string::npos ? out : out.substr(newline + 1);
  if (line.ends_with('\r')) line.pop_back();
  if (line.empty()) co_return std::nullopt;
  co_return line;
}

asio::awaitable<void> Engines::refresh(State state, bool force, bool announce) {
  using namespace asio::experimental::awaitable_operators;
  using agents::Clock;
  co_await asio::this_coro::throw_if_cancelled(false);
  Engines& self = *state.engines;
  const auto start = Clock::now();

  // 1. One refresh at a time; the guard lives in this frame, so an abandoned call releases it.
  runtime::AsyncLock::Guard guard;
  try {
    auto locking = self.refresh_lock.lock();
    guard = co_await std::move(locking);
  } catch (const boost::system::system_error&) {
    co_return;
  }
  if (co_await agents::abandoned()) co_return;

  // 2. Fresh facts end the call, published again only when announced.
  std::optional<Clock::time_point> refreshed_at;
  {
    std::lock_guard lock(self.cache_mutex);
    refreshed_at = self.cache.refreshed_at;
  }
  bool fresh = refreshed_at && ((!announce && *refreshed_at >= start) ||
                                (!force && Clock::now() - *refreshed_at < agents::kFresh));
  if (fresh) {
    if (announce) {
      auto inner = state.lock();
      inner->publish(server::event::engines_updated(self.list()));
    }
    co_return;
  }

  // 3. The login shell's PATH, outside test mode.
  Runtime next = self.runtime();
  if (!self.test_mode) {
    auto probing = agents::login_path();
    auto path = co_await std::move(probing);
    if (co_await agents::abandoned()) co_return;
    if (path) next.path = std::move(*path);
  }

  // 4. The programs, then the descriptors side by side.
  next.binaries.clear();
  for (std::string_view id : engine_table::kIds)
    if (auto program = agents::find_binary(next.path, id, self.test_mode))
      next.binaries.emplace(id, *program);
  auto checking = agents::check_engines(next, self.test_mode);
  auto checked = co_await std::move(checking);
  if (co_await agents::abandoned()) co_return;
  auto& claude_result = checked[agents::row_index(engine_table::kClaude)];
  auto& codex_result = checked[agents::row_index(engine_table::kCodex)];
  next.claude_effort = claude_result.second.find("--effort") != std::string::npos;
  next.codex_hook_trust = codex_result.second.find("--dangerously-bypass-hook-trust") != std::string::npos;
  next.codex_no_daemon = codex_result.second.find("--no-daemon") != std::string::npos;

  // 5. The agents' own model lists.
  auto reading = agents::read_catalogues();
  auto catalogues = co_await std::move(reading);
  if (co_await agents::abandoned()) co_return;
  if (catalogues) {
    agents::apply(claude_result.first, catalogues->claude);
    agents::apply(codex_result.first, catalogues->codex);
  }
  Json list = Json::array();
  for (auto& result : checked) list.push_back(std::move(result.first));

  // 6. One store, the mirror and the event, under both locks.
  auto inner = state.lock();
  std::lock_guard lock(self.cache_mutex);
  bool changed = self.cache.list != list;
  self.cache.runtime = std::move(next);
  self.cache.refreshed_at = Clock::now();
  self.cache.list = list;
  inner->engine_list = list;
  if (changed || announce) inner->publish(server::event::engines_updated(std::move(list)));
}

asio::awaitable<void> Engines::ready(State state) {
  bool never;
  {
    std::lock_guard lock(state.engines->cache_mutex);
    never = !state.engines->cache.refreshed_at;
  }
  if (!never) co_return;
  auto refreshing = refresh(std::move(state), false, false);
  co_await std::move(refreshing);
}

asio::awaitable<bool> Engines::refresh_until_stop(State state, bool force, bool announce) {
  using namespace asio::experimental::awaitable_operators;
  if (state.shutdown.cancelled()) co_return false;
  auto refreshing = refresh(state, force, announce);
  auto stopping = agents::wait_done(state.shutdown);
  auto raced = std::move(refreshing) || std::move(stopping);
  auto which = co_await std::move(raced);
  co_return which.index() == 0;
}

asio::awaitable<void> Engines::drain(State state) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, agents::kDrainLimit);
  auto locking = state.engines->refresh_lock.lock();
  auto waiting = limit.async_wait(asio::use_awaitable);
  auto raced = std::move(locking) || std::move(waiting);
  try {
    // The permit, when it came first, is given back at once.
    auto which = co_await std::move(raced);
    (void)which;
  } catch (const boost::system::system_error&) {
  }
}

asio::awaitable<void> Engines::monitor(State state) {
  while (!state.shutdown.cancelled()) {
    auto refreshing = refresh_until_stop(state, false, false);
    bool refreshed = co_await std::move(refreshing);
    if (!refreshed) co_return;
    auto sleeping = runtime::sleep_for(agents::kFresh, state.shutdown);
    bool slept = co_await std::move(sleeping);
    if (!slept) co_return;
  }
}

}  // namespace server::agents

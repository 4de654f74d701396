/*
 * Starts set-up commands and connects viewers to their terminals. A start request passes its
 * checks on the coroutine, then `launch` runs on the blocking pool and hands the child to `spawn`.
 * The id in the answer is the key under which a later attach looks the terminal up in
 * `Inner::terminals`, the state both requests share under the `Inner` lock.
 */
#include "server/terminals/setup.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/paths.hpp"
#include "platform/shell.hpp"
#include "server/agents/descriptor.hpp"
#include "server/agents/engines.hpp"
#include "server/api/answer.hpp"
#include "server/core/process.hpp"
#include "server/core/text.hpp"
#include "server/terminals/socket.hpp"
#include "server/terminals/start.hpp"
#include "server/terminals/terminal.hpp"

namespace server::terminals {

namespace {

namespace fs = std::filesystem;

// Null slots, pane terminals and ended set-ups do not count towards the limit.
bool running(const std::shared_ptr<Terminal>& t) { return t && t->setup && !t->setup->ended; }

// Starts `command` for the set-up terminal `id` of `engine`. Blocking; the count of the running
// set-up terminals refuses once before the start and again under the hold of the `Inner` lock in
// which `spawn` registers it.
Status launch(const State& state, const std::string& id, const std::string& command, const std::string& engine) {
  // Takes `Inner` from the caller, so it counts under whichever hold the caller has. With three
  // running, two launches may both pass the first check; the one registered second then counts
  // four and is refused.
  auto admit = [](const Inner& inner) -> Status {
    auto count = std::count_if(inner.terminals.begin(), inner.terminals.end(),
                               [](const auto& entry) { return running(entry.second); });
    if (static_cast<std::size_t>(count) >= kSetupRunning)
      return fail(ApiError{"At most four setup terminals can run at once", kTooMany});
    return {};
  };
  {
    // The block ends this hold before the file system is touched and `spawn` takes its own.
    auto inner = state.lock();
    if (auto room = admit(*inner); !room) return room;
  }
  auto home = platform::home();
  std::error_code ec;
  // With `ec` a home folder that does not resolve is reported as an error here, not thrown.
  fs::path folder = home ? fs::canonical(*home, ec) : fs::path();
  if (!home || ec) return fail(ApiError::bad("Home directory unavailable"));

  process::Command child;
  child.program = platform::login_shell();
  // The command stays one argument, so the shell itself parses its quotes, pipes and spaces.
  child.args = {"-lc", command};
  child.dir = folder;
  child_environment(child, state.engines->runtime().path, id);
  return spawn(state, Spawn{.id = id, .command = std::move(child), .setup = engine, .admit = admit});
}

}  // namespace

std::optional<std::string> setup_override(std::string_view engine) {
  std::string name = "CORVELANE_SETUP_COMMAND_" + text::ascii_upper(engine);
  const char* value = std::getenv(name.c_str());
  // The value ends up in the JSON answer, whose strings must be UTF-8.
  if (!value || !text::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Both parameters are taken by value because the coroutine's frame must own them across the
// suspension.
boost::asio::awaitable<Result<Json>> start_setup(State state, api::Body body) {
  if (auto allowed = api::fields(body, {"engine", "action"}); !allowed) co_return fail(allowed.error());
  auto engine = api::text(body, "engine", kSetupFieldLimit);
  if (!engine) co_return fail(engine.error());
  auto action = api::text(body, "action", kSetupFieldLimit);
  if (!action) co_return fail(action.error());
  // Looked up before the test mode branch, so an unknown pair is refused there too.
  auto command = agents::setup_command(*engine, *action);
  if (!command) co_return fail(ApiError::bad("Unknown setup engine or action"));
  if (state.engines->test_mode) {
    command = setup_override(*engine);
    if (!command) co_return fail(ApiError::bad("Test setup requires an explicit command override"));
  }
  std::string id = uid();
  // Copies the command before the next statement moves it away.
  Json answer{{"command", *command}, {"id", id}};
  auto work = [state, id, command = std::move(*command), engine = std::move(*engine)]() -> Status {
    return launch(state, id, command, engine);
  };
  auto task = api::on_pool(std::move(work));
  auto started = co_await std::move(task);
  if (!started) co_return fail(started.error());
  co_return answer;
}

http::Response attach_setup(const State& state, const std::string& id, http::Request& request) {
  return upgrade(state, id, request, [&](Inner& inner) -> Result<View> {
    auto found = inner.terminals.find(id);
    // A pane's terminal shares this map but has no `setup`, so its id is refused like an unknown
    // one.
    if (found == inner.terminals.end() || !found->second || !found->second->setup) return fail(ApiError::not_found());
    Terminal& t = *found->second;
    // Subscription and replay are made under one hold, so nothing that needs this lock can come
    // between them.
    std::lock_guard lock(t.out);
    View view{t.output.subscribe(), t.replay(), std::nullopt, t.answers};
    // Without a known code an ended terminal sends its replay but no exit frame.
    if (t.setup->ended && t.setup->code) view.exit = *t.setup->code;
    return view;
  });
}

}  // namespace server::terminals

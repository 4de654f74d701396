// The real agent programs (installed by scripts/setup-agents.sh) in panes, offline: each gets the
// pane's command line and environment, reaches its own first screen, keeps running without a
// complaint about an option, a setting, a file or a folder, and leaves no process behind when its
// pane is removed. Skipped while the programs are not installed.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "panes_fixture.hpp"
#include "platform/proc.hpp"
#include "server/app/serve.hpp"
#include "server/code/panes.hpp"
#include "server/core/text.hpp"
#include "server/terminals/terminal.hpp"

namespace {

using namespace panes_test;

const fs::path kAgents = CORVELANE_AGENTS_BIN;

// What a program prints when it refuses what it was given.
constexpr const char* kComplaints[] = {"unknown option",   "unknown argument", "unexpected argument",
                                       "unrecognized",     "invalid option",   "invalid value",
                                       "no such file",     "not a directory",  "failed to parse",
                                       "error parsing",    "usage:",           "permission denied"};

// Every process of the pane's session and below it.
std::set<pid_t> processes(pid_t leader) {
  std::set<pid_t> seen;
  std::vector<pid_t> todo = platform::proc::session_members(leader);
  todo.push_back(leader);
  while (!todo.empty()) {
    pid_t pid = todo.back();
    todo.pop_back();
    if (!seen.insert(pid).second) continue;
    for (pid_t child : platform::proc::children(pid)) todo.push_back(child);
  }
  return seen;
}

// Checks the program running in pane `id`: its first screen (some visible text that stays for a
// while), its command line and the absence of complaints. Returns its processes.
std::set<pid_t> first_screen(const server::State& state, const std::string& engine, const std::string& id,
                             const std::vector<std::string>& expect_args) {
  pid_t pid = 0;
  std::string screen, scrollback;
  auto read = [&] {
    auto inner = state.lock();
    auto it = inner->terminals.find(id);
    if (it == inner->terminals.end()) return;
    pid = it->second->pid.value_or(0);
    std::lock_guard out(it->second->out);
    screen = it->second->screen.text();
    scrollback = it->second->scrollback.str();
  };
  EXPECT_TRUE(until(
      [&] {
        read();
        return text::words(screen).size() >= 3;
      },
      60s))
      << engine << ": " << scrollback;
  std::this_thread::sleep_for(4s);
  read();
  EXPECT_GT(pid, 0) << engine << " ended:\n" << scrollback;
  if (pid <= 0) return {};
  EXPECT_FALSE(test::gone(pid)) << engine << " ended:\n" << screen;
  auto record = state.lock()->db.get(Table::panes, id);
  EXPECT_TRUE(record && (*record)["alive"] == true) << engine;
  std::string lower = text::ascii_lower(scrollback);
  for (const char* complaint : kComplaints)
    EXPECT_EQ(lower.find(complaint), std::string::npos) << engine << " complained (" << complaint << "):\n" << screen;
  std::string cmdline = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (const auto& arg : expect_args)
    EXPECT_NE(cmdline.find(arg), std::string::npos) << engine << " lacks " << arg << ": " << cmdline;
  return processes(pid);
}

// Runs the program of `engine` in a pane made over HTTP from `body`, checks it (and, when given,
// runs `while_alive` with the pane's id) and removes the pane. The pane's id.
std::string run_in_pane(Panes& p, const std::string& engine, Json body, const std::vector<std::string>& expect_args,
                        const std::function<void(const std::string&)>& while_alive = {}) {
  body["kind"] = "agent";
  body["engine"] = engine;
  auto made = p.make(body);
  std::string id = made["pane"]["id"];
  EXPECT_EQ(made["pane"]["alive"], true);
  if (made["pane"]["alive"] != true) return id;
  auto before = first_screen(p.state, engine, id, expect_args);
  if (while_alive) while_alive(id);
  EXPECT_EQ(p.client().del("/panes/" + id).status, 204);
  for (pid_t each : before) EXPECT_TRUE(test::eventually_gone(each)) << engine << " left " << each;
  return id;
}

struct Offline {
  // No request leaves the machine: every proxy is a closed loopback port, except for loopback.
  std::map<std::string, std::string> env() const {
    return {{"HTTPS_PROXY", "http://127.0.0.1:9"}, {"HTTP_PROXY", "http://127.0.0.1:9"},
            {"https_proxy", "http://127.0.0.1:9"}, {"http_proxy", "http://127.0.0.1:9"},
            {"ALL_PROXY", "http://127.0.0.1:9"},   {"NO_PROXY", "127.0.0.1,localhost"},
            {"no_proxy", "127.0.0.1,localhost"}};
  }
};

bool installed(const char* program) { return fs::exists(kAgents / program); }

TEST(PanePrograms, ClaudeWithAModelAPromptAndItsHookSettings) {
  if (!installed("claude")) GTEST_SKIP() << "scripts/setup-agents.sh has not installed " << kAgents;
  test::AgentProgramsLock alone(kAgents);
  auto env = Offline().env();
  env["CORVELANE_CLAUDE_BIN"] = (kAgents / "claude").string();
  Panes p({.env = env});
  p.install("claude", kAgents / "claude");
  // Past its first-run set-up, whose connection check ends the program when offline: it then stops
  // at its own first screen, the question whether to trust the folder.
  test::write_file(p.server->home() / ".claude.json", R"({"hasCompletedOnboarding":true,"theme":"dark"})");
  fs::path hooks = p.state.data_dir / "hooks";
  std::string id = run_in_pane(p, "claude", {{"model", "sonnet"}, {"prompt", "say hello"}},
                               {"--model", "sonnet", "--settings", "say hello"}, [&](const std::string& running) {
                                 // The hook settings file it was pointed at, while it runs.
                                 EXPECT_TRUE(fs::exists(hooks / (running + ".json")));
                               });
  // The pane's hook files, with their token, go with it.
  if (fs::exists(hooks))
    for (auto& entry : fs::directory_iterator(hooks))
      EXPECT_EQ(entry.path().filename().string().find(id), std::string::npos) << entry.path();
}

TEST(PanePrograms, OpencodeWithItsPromptOptionInAWorkspaceFolder) {
  if (!installed("opencode")) GTEST_SKIP() << "scripts/setup-agents.sh has not installed " << kAgents;
  test::AgentProgramsLock alone(kAgents);
  auto env = Offline().env();
  env["CORVELANE_OPENCODE_BIN"] = (kAgents / "opencode").string();
  Panes p({.env = env});
  p.install("opencode", kAgents / "opencode");
  run_in_pane(p, "opencode", {{"prompt", "say hello"}}, {"--prompt=say hello"});
}


// Outside test mode the server would listen on the shared port: the pane runs on a state of its
// own, through the same operations as the routes.
TEST(PanePrograms, CodexOutsideTestModeWithTheFlagsOfItsHelp) {
  if (!installed("codex")) GTEST_SKIP() << "scripts/setup-agents.sh has not installed " << kAgents;
  test::AgentProgramsLock alone(kAgents);
  auto home = test::live_home();
  test::TempDir data{"corvelane-codex-pane"};
  test::TempDir work{"corvelane-codex-work"};
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  for (auto& [name, value] : Offline().env()) env.push_back(std::make_unique<test::ScopedEnv>(name, value));
  for (auto [name, value] : std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
           {"HOME", home.path().string()},
           {"SHELL", "/bin/bash"},
           {"CORVELANE_FAKE_ENGINE", std::nullopt},
           {"CORVELANE_CODEX_BIN", (kAgents / "codex").string()},
           {"CORVELANE_CODEX_HOOKS", "1"}})
    env.push_back(std::make_unique<test::ScopedEnv>(name, value));
  runtime::Token token;
  auto opened = server::app::open_state(data / "corvelane.db", token);
  ASSERT_TRUE(opened);
  server::State state = *opened;
  ASSERT_FALSE(state.engines->test_mode);
  test::run_to_end(server::agents::Engines::refresh(state, true, false), 2);
  auto runtime = state.engines->runtime();
  ASSERT_TRUE(runtime.binaries.contains("codex"));
  std::string help = test::sh("'" + (kAgents / "codex").string() + "' --help");
  EXPECT_EQ(runtime.codex_no_daemon, help.find("--no-daemon") != std::string::npos);
  EXPECT_EQ(runtime.codex_hook_trust, help.find("--dangerously-bypass-hook-trust") != std::string::npos);
  std::vector<std::string> expected{"notify=", "-m", "gpt-5"};
  if (runtime.codex_no_daemon) expected.push_back("--no-daemon");
  if (runtime.codex_hook_trust) expected.push_back("hooks.SessionStart=");

  std::string workspace = "w";
  ASSERT_TRUE(state.lock()->db.put(Table::workspaces, {{"id", workspace}, {"name", "w"}, {"path", work.path().string()}},
                                   workspace));
  Json body{{"workspaceId", workspace}, {"kind", "agent"}, {"engine", "codex"}, {"model", "gpt-5"}};
  auto made = server::code::make_pane(state, server::api::Body{body});
  ASSERT_TRUE(made) << made.error().message;
  std::string id = made->pane["id"];
  auto before = first_screen(state, "codex", id, expected);
  EXPECT_TRUE(server::code::remove_pane(state, id, false));
  for (pid_t each : before) EXPECT_TRUE(test::eventually_gone(each)) << "codex left " << each;
}

}  // namespace

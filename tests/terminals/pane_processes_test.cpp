// The processes started from a pane or set-up terminal end with it, also those that left the
// shell's session (re-parented to init): when the pane is removed, when it ended and is restarted,
// when a set-up terminal ends, and when the server program stops. And the limit on the terminals
// that run at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "../code/panes_fixture.hpp"
#include "server/terminals/start.hpp"
#include "server/terminals/terminal.hpp"

namespace {

using namespace panes_test;

// A shell command line that starts `sleep` in a session of its own, outside the shell's session
// and process tree, writes its process id to `file` and waits until it is written.
std::string escape_to(const fs::path& file) {
  return "setsid sh -c 'echo $$ > " + file.string() + ".tmp && mv " + file.string() + ".tmp " + file.string() +
         "; exec sleep 1001' & while [ ! -s " + file.string() + " ]; do sleep 0.05; done";
}

// The escaped process, checked to run in a session other than the pane's.
pid_t escaped(const fs::path& file, pid_t pane_child) {
  pid_t pid = test::read_pid(file, 20s);
  EXPECT_GT(pid, 0) << "no process id in " << file;
  if (pid <= 0) return 0;
  EXPECT_FALSE(test::gone(pid));
  EXPECT_NE(::getsid(pid), pane_child);
  return pid;
}

// Kills what a failed expectation left running.
struct Reap {
  pid_t pid = 0;
  ~Reap() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

pid_t child_of(const server::State& state, const std::string& id) {
  auto inner = state.lock();
  auto it = inner->terminals.find(id);
  return it == inner->terminals.end() || !it->second ? 0 : it->second->pid.value_or(0);
}

TEST(PaneProcesses, AProcessThatLeftTheSessionEndsWithItsPane) {
  struct Case {
    const char* name;
    // Ends the pane `id` whose shell runs the escaped process, through the API.
    void (*end)(Panes& p, const std::string& id);
  } cases[] = {
      {"removed", [](Panes& p, const std::string& id) { EXPECT_EQ(p.client().del("/panes/" + id).status, 204); }},
      {"tab removed",
       [](Panes& p, const std::string& id) {
         EXPECT_EQ(p.client().del("/tabs/" + p.get(Table::panes, id)["tabId"].get<std::string>()).status, 204);
       }},
      {"ended and restarted",
       [](Panes& p, const std::string& id) {
         // Typed input reaches the shell through its terminal's queue.
         {
           auto inner = p.state.lock();
           ASSERT_TRUE(inner->terminals.at(id)->input->try_send("exit\r"));
         }
         ASSERT_TRUE(until([&] { return p.get(Table::panes, id)["alive"] == false; }, 20s));
         EXPECT_EQ(p.client().post("/panes/" + id + "/restart", Json::object()).status, 200);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Panes p;
    test::TempDir marks{"corvelane-escape"};
    fs::path file = marks / "pid";
    Json made = p.make({{"kind", "shell"}, {"prompt", escape_to(file)}});
    std::string id = made["pane"]["id"];
    Reap left{escaped(file, child_of(p.state, id))};
    ASSERT_GT(left.pid, 0);
    c.end(p, id);
    EXPECT_TRUE(test::eventually_gone(left.pid, 10s));
  }
}

TEST(PaneProcesses, AProcessThatLeftTheSessionEndsWithItsSetupTerminal) {
  test::TempDir marks{"corvelane-escape"};
  fs::path file = marks / "pid";
  Panes p(Panes::Options{.env = {{"CORVELANE_SETUP_COMMAND_CLAUDE", escape_to(file)}}});
  Json answer = ok(p.client().post("/setup", Json{{"engine", "claude"}, {"action", "login"}}));
  std::string id = answer["id"];
  Reap left{escaped(file, 0)};
  ASSERT_GT(left.pid, 0);
  // The set-up command ends once the process id is written; what it started ends with it.
  ASSERT_TRUE(until(
      [&] {
        auto inner = p.state.lock();
        auto& t = inner->terminals.at(id);
        return t->setup && t->setup->ended;
      },
      20s));
  EXPECT_TRUE(test::eventually_gone(left.pid, 10s));
}

TEST(PaneProcesses, AProcessThatLeftTheSessionEndsWhenTheProgramStops) {
  test::TempDir home{"corvelane-escape-home"};
  test::TempDir work{"corvelane-escape-work"};
  fs::path file = home / "pid";
  unsigned short port = test::free_port();
  test::Program program({.live_home = std::nullopt, .env = test::test_env(home.path(), port), .terminal = {}});
  ASSERT_TRUE(test::wait_for_server(port));
  test::Client client(port);
  Json workspace = test::add_workspace(client, work.path());
  auto made = client.post("/panes", Json{{"workspaceId", workspace["id"]}, {"kind", "shell"}, {"prompt", escape_to(file)}});
  ASSERT_EQ(made.status, 200) << made.body;
  Reap left{escaped(file, 0)};
  ASSERT_GT(left.pid, 0);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
  EXPECT_TRUE(test::eventually_gone(left.pid, 10s));
}

TEST(TerminalLimit, TheSettingOrItsDefault) {
  struct Case {
    std::optional<std::string> value;
    std::size_t limit;
  } cases[] = {
      {std::nullopt, 256}, {"", 256},   {"0", 256},       {"3", 3},       {"1000000", 1000000},
      {"1000001", 256},    {"-1", 256}, {" 3", 256},      {"3 ", 256},    {"0x10", 256},
      {"007", 7},          {"1e3", 256}, {"99999999999999999999999", 256},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("CORVELANE_MAX_TERMINALS", c.value);
    EXPECT_EQ(server::terminals::terminal_limit(), c.limit) << c.value.value_or("(unset)");
  }
}

TEST(TerminalLimit, NewTerminalsAreRefusedOnceTheLimitRuns) {
  Panes p(Panes::Options{.env = {{"CORVELANE_MAX_TERMINALS", "2"}, {"CORVELANE_SETUP_COMMAND_CLAUDE", "sleep 600"}}});
  const std::string refusal = "At most 2 terminals can run at once";
  // A pane whose shell ended holds no terminal that runs.
  std::string ended = p.make({{"kind", "shell"}, {"prompt", "exit"}})["pane"]["id"];
  ASSERT_TRUE(until([&] { return p.get(Table::panes, ended)["alive"] == false; }, 20s));
  Json first = p.make({{"kind", "shell"}});
  Json second = p.make({{"kind", "shell"}, {"tabId", first["tab"]["id"]}});
  auto count = [&](Table table) {
    auto list = p.state.lock()->db.list(table);
    return list ? list->size() : 0;
  };
  std::size_t panes = count(Table::panes), tabs = count(Table::tabs);

  expect_error(p.create({{"kind", "shell"}}), 429, refusal, "a shell pane");
  expect_error(p.create({{"kind", "agent"}, {"engine", "claude"}}), 429, refusal, "an agent pane");
  expect_error(p.create({{"kind", "shell"}, {"tabId", first["tab"]["id"]}}), 429, refusal, "in a tab");
  expect_error(p.client().post("/panes/" + ended + "/restart", Json::object()), 429, refusal, "a restart");
  expect_error(p.client().post("/setup", Json{{"engine", "claude"}, {"action", "login"}}), 429, refusal,
               "a set-up terminal");
  EXPECT_EQ(count(Table::panes), panes);
  EXPECT_EQ(count(Table::tabs), tabs);
  EXPECT_EQ(p.get(Table::panes, ended)["alive"], false);

  // A browser pane runs no terminal.
  p.make({{"kind", "browser"}, {"url", "http://127.0.0.1:1/"}});
  // A removed pane makes room.
  EXPECT_EQ(p.client().del("/panes/" + second["pane"]["id"].get<std::string>()).status, 204);
  Json again = p.make({{"kind", "shell"}});
  EXPECT_EQ(again["pane"]["alive"], true);
  expect_error(p.create({{"kind", "shell"}}), 429, refusal, "at the limit again");
}

}  // namespace

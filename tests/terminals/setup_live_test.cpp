// A set-up terminal outside test mode, on 127.0.0.1:8787: the engine's own log-in command runs
// under the login shell, and no override is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "server/agents/engines.hpp"
#include "server/state/state.hpp"
#include "stub.hpp"
#include "support.hpp"
#include "websocket.hpp"

namespace {

using test::Json;
namespace fs = std::filesystem;

// Both the login shell and codex leave an entry in the stub's run list, so the test follows the
// command through two processes: the shell called with "-lc" and "codex login", then codex called
// with "login".
TEST(SetupTerminalsLive, LoginRunsTheEnginesCommandAndIgnoresTheOverride) {
  test::Stub stub;
  test::TempDir bin("corvelane-setup-bin");
  // The codex program that only the login shell's PATH holds.
  test::write_file(bin / "codex", std::string("#!/bin/sh\nexec ") + CORVELANE_STUB_AGENT + " \"$@\"\n");
  // The script needs its execute bit, or a search of PATH would not run it.
  fs::permissions(bin / "codex", fs::perms::owner_all);
  // The last check expects codex to have seen exactly this PATH, which ties its run to the folder
  // made above.
  stub.set("path", bin.path().string() + ":/usr/bin:/bin");
  stub.set("run.out", "stub login done\n");
  // The override is set on purpose: if it were read, "override-ran" would show up in the output.
  test::Server server(test::Server::Options{
      .live = true,
      .env = {{"STUB_CONTROL", stub.control().string()}, {"CORVELANE_SETUP_COMMAND_CODEX", "echo override-ran"}}});
  ASSERT_FALSE(server.state().engines->test_mode);

  auto res = server.client().post("/setup", Json{{"engine", "codex"}, {"action", "login"}});
  ASSERT_EQ(res.status, 200) << res.body;
  Json answer = res.json();
  EXPECT_EQ(answer["command"], "codex login");
  std::string id = answer["id"];
  test::WebSocket ws(test::kLivePort, "/setup/" + id + "/terminal");
  ASSERT_EQ(ws.status(), 101);
  std::string out;
  std::optional<Json> exit;
  // Output gathers in `out` while the predicate keeps the exit frame, so the text checks below
  // cover what came before the end.
  ASSERT_TRUE(test::read_until(ws, [&](const Json& f) {
    if (f["t"] == "x") exit = f;
    return exit.has_value();
  }, &out)) << out;
  EXPECT_EQ(*exit, (Json{{"code", 0}, {"t", "x"}}));
  EXPECT_NE(out.find("stub login done"), std::string::npos) << out;
  EXPECT_EQ(out.find("override-ran"), std::string::npos) << out;

  auto runs = stub.runs();
  auto shell = std::find_if(runs.begin(), runs.end(), [](const auto& r) {
    return r.args == std::vector<std::string>{"-lc", "codex login"};
  });
  // A separate entry with the single argument "login" proves that the shell really went on to
  // start codex.
  auto login = std::find_if(runs.begin(), runs.end(),
                            [](const auto& r) { return r.args == std::vector<std::string>{"login"}; });
  ASSERT_NE(shell, runs.end()) << "the login shell did not run the command";
  ASSERT_NE(login, runs.end()) << "codex login did not run";
  // The path is resolved first because a temporary folder may be reached through a symbolic link,
  // while a process reports its real working directory.
  std::string home = fs::canonical(server.home()).string();
  for (const auto* run : {&*shell, &*login}) {
    EXPECT_EQ(run->dir, home);
    EXPECT_EQ(run->var("CORVELANE_PANE_ID"), id);
    EXPECT_EQ(run->var("PROMPT_EOL_MARK"), std::nullopt);
    EXPECT_EQ(run->var("TERM"), "xterm-256color");
  }
  EXPECT_EQ(login->var("PATH"), bin.path().string() + ":/usr/bin:/bin");
}

}  // namespace

// The engine list outside test mode, on 127.0.0.1:8787: in-process and as the headless program.
#include <signal.h>

#include <gtest/gtest.h>

#include "platform/pty.hpp"
#include "server/agents/engines.hpp"
#include "stub.hpp"
#include "support_impl.hpp"

namespace {

using namespace std::chrono_literals;
using test::Json;
namespace fs = std::filesystem;

TEST(EnginesLive, NoTestModeWarningIsLogged) {
  test::LogCapture logs;
  test::Server server(test::Server::Options{.live = true});
  EXPECT_FALSE(server.state().engines->test_mode);
  auto res = server.client().get("/engines");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.json().size(), 4u) << res.body;
  for (auto& line : logs.lines()) EXPECT_EQ(line.find("Test mode"), std::string::npos) << line;
  // A second start on the same home and database warns no more.
  server.restart();
  EXPECT_EQ(server.client().get("/engines").status, 200);
  for (auto& line : logs.lines()) EXPECT_EQ(line.find("Test mode"), std::string::npos) << line;
}

TEST(EnginesLive, SigtermDuringAFirstDetectionWhoseLoginShellSleepsExitsAtOnce) {
  auto home = test::live_home();
  test::Stub shell;
  shell.set("login.sleep", "600");
  test::Program program({.live_home = home.path(), .env = {{"STUB_CONTROL", shell.control().string()}}});
  pid_t probe = 0;
  test::until([&] {
    auto runs = shell.runs();
    if (!runs.empty()) probe = runs[0].pid;
    return probe != 0;
  });
  ASSERT_NE(probe, 0) << "the first detection did not start its login shell";
  program.signal(SIGTERM);
  // Waiting for the detection would take the login shell probe's 3 s at least.
  EXPECT_EQ(program.wait(2s), 0);
  auto err = test::split_err(program.err());
  EXPECT_EQ(err.other, std::vector<std::string>{});
  EXPECT_EQ(err.messages("ERROR"), std::vector<std::string>{});
  EXPECT_TRUE(test::eventually_gone(probe)) << "the login shell was left behind";
  EXPECT_EQ(shell.runs().size(), 1u);
}

TEST(EnginesLive, RealBashReadsTheProfileInTheForegroundOfATerminal) {
  auto home = test::live_home();
  // An agent that only the folder added by .profile holds.
  fs::create_directories(home / "extra");
  test::write_file(home / "extra/claude", std::string("#!/bin/sh\nexec ") + CORVELANE_STUB_AGENT + " \"$@\"\n");
  fs::permissions(home / "extra/claude", fs::perms::owner_all);
  test::write_file(home / ".profile", "PATH=\"$HOME/extra:$PATH\"\necho 'profile says hello'\n");
  auto pair = platform::pty::open({24, 80});
  ASSERT_TRUE(pair.has_value());
  test::Program program({.live_home = home.path(),
                         .env = {{"SHELL", "/bin/bash"}, {"STUB_CONTROL", std::nullopt}},
                         .terminal = pair->master.slave_name()});
  ASSERT_TRUE(test::wait_for_server(test::kLivePort));
  EXPECT_EQ(pair->master.foreground(), program.pid()) << "the server leads the terminal's foreground group";
  auto res = test::Client(test::kLivePort).get("/engines?refresh=1");
  ASSERT_EQ(res.status, 200);
  auto claude = res.json()[0];
  EXPECT_EQ(claude["id"], "claude");
  EXPECT_EQ(claude["installed"], true) << res.body;
  EXPECT_EQ(claude["version"], "stub-agent 1.0.0") << res.body;
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace

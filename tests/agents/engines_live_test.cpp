// The engine list outside test mode, on 127.0.0.1:8787: in-process and as the headless program.
#include <signal.h>

#include <gtest/gtest.h>

#include "platform/pty.hpp"
#include "server/agents/engines.hpp"
#include "server/agents/probe.hpp"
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

// From SIGTERM to the exit of `program`, which must exit 0; a program that has not exited after a
// hang's deadline fails the test.
std::chrono::steady_clock::duration stop_time(test::Program& program) {
  const auto signalled = std::chrono::steady_clock::now();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(test::kHang), 0);
  return std::chrono::steady_clock::now() - signalled;
}

// A stop does not wait for a detection in flight: the program signalled while its login shell
// sleeps exits about as soon as one with nothing in flight, started just before on the same
// machine (the anchor), where waiting for the detection would take the probe's limit more.
TEST(EnginesLive, SigtermDuringAFirstDetectionWhoseLoginShellSleepsExitsAtOnce) {
  using namespace std::chrono;
  auto home = test::live_home();
  test::Stub shell;
  steady_clock::duration anchor;
  {
    auto idle_home = test::live_home();
    test::Program idle({.live_home = idle_home.path(), .env = {{"STUB_CONTROL", shell.control().string()}}});
    ASSERT_TRUE(test::wait_for_server(test::kLivePort));
    ASSERT_EQ(test::Client(test::kLivePort).get("/engines").status, 200);
    ASSERT_TRUE(test::until([&] { return !shell.runs().empty(); })) << "the detection did not run its login shell";
    anchor = stop_time(idle);
  }
  const std::size_t before = shell.runs().size();
  shell.set("login.sleep", "600");
  test::Program program({.live_home = home.path(), .env = {{"STUB_CONTROL", shell.control().string()}}});
  pid_t probe = 0;
  test::until([&] {
    auto runs = shell.runs();
    if (runs.size() > before) probe = runs.back().pid;
    return probe != 0;
  });
  ASSERT_NE(probe, 0) << "the first detection did not start its login shell";
  const auto took = stop_time(program);
  EXPECT_LT(took, anchor + server::agents::kProbeLimit / 2)
      << duration_cast<milliseconds>(took).count() << " ms, with nothing in flight "
      << duration_cast<milliseconds>(anchor).count() << " ms";
  auto err = test::split_err(program.err());
  EXPECT_EQ(err.other, std::vector<std::string>{});
  EXPECT_EQ(err.messages("ERROR"), std::vector<std::string>{});
  EXPECT_TRUE(test::eventually_gone(probe)) << "the login shell was left behind";
  EXPECT_EQ(shell.runs().size(), before + 1);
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

// The agent process helpers: the probe against the stub agent, the inherited agent variables,
// the killing of a process tree, the set-up commands and the bounded read.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <gtest/gtest.h>

#include "platform/proc.hpp"
#include "platform/shell.hpp"
#include "server/agents/agent_env.hpp"
#include "server/agents/descriptor.hpp"
#include "server/agents/probe.hpp"
#include "server/agents/process_tree.hpp"
#include "server/core/fd.hpp"
#include "stub.hpp"
#include "support.hpp"

namespace server::agents {
// GoogleTest finds this function through the namespace of its argument, so it has to stand in the
// namespace of `ProbeAnswer`. Failed comparisons then show the answer in readable form.
void PrintTo(const ProbeAnswer& answer, std::ostream* os) {
  *os << "{" << (answer.success ? "success" : "failure") << ", \"" << answer.text << "\"}";
}
}  // namespace server::agents

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::agents::ProbeAnswer;

// Runs the coroutine to its end and blocks until then. An empty result means that there is no
// answer at all, because the program could not start or ran past the limit; a program that ended
// badly still gives an answer, with `success` false.
std::optional<ProbeAnswer> probe(process::Command command) { return test::run_co(server::agents::probe(std::move(command))); }

// Whether no process is left in the group.
bool group_gone(pid_t group) {
  // Looks through the processes of the test's own session, so it relies on the probed program
  // making a new group but not a new session. It polls, because killed processes may take a moment
  // to go.
  return test::until([&] {
    for (pid_t pid : platform::proc::session_members(::getsid(0))) {
      auto stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
      auto parsed = platform::proc::parse_stat(stat);
      // A process that ended after the listing may have no status left to parse; it then counts as
      // gone.
      if (parsed && parsed->group == group && !test::gone(pid)) return false;
    }
    return true;
  });
}

TEST(EnginesProbe, AnswersWhatTheProgramSaidAndLeavesNothingBehind) {
  // Captures across all cases, since the last check of this test demands that no probe, failed or
  // not, logs anything.
  test::LogCapture logs;
  // The two streams are joined with a line break and then trimmed: "out\n", a break and "err\n"
  // give "out\n\nerr". Text on standard error alone therefore comes out without the leading break.
  // The output of 300000 bytes gives no answer at all, not a shortened one.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // Pairs of a control file's name and its content, which script the stub.
    std::vector<std::pair<std::string, std::string>> control;
    std::optional<ProbeAnswer> answer;
    std::function<void(const test::Stub&)> check = nullptr;
  } cases[] = {
      {"a version on standard output", {"--version"}, {{"version.out", "2.1.7 (Claude Code)\n"}},
       ProbeAnswer{true, "2.1.7 (Claude Code)"}},
      {"the default version", {"--version"}, {}, ProbeAnswer{true, "stub-agent 1.0.0"}},
      {"text only on standard error", {"auth", "status"}, {{"auth-status.err", " \tNot logged in\n\n"}},
       ProbeAnswer{true, "Not logged in"}},
      {"both streams", {"login", "status"}, {{"login-status.out", "out\n"}, {"login-status.err", "err\n"}},
       ProbeAnswer{true, "out\n\nerr"}},
      {"invalid UTF-8 replaced", {"auth", "list"}, {{"auth-list.out", "a\xff" "b"}},
       ProbeAnswer{true, "a\xEF\xBF\xBD" "b"}},
      {"exit 1", {"x"}, {{"run.out", "partial\n"}, {"run.exit", "1"}}, ProbeAnswer{false, "partial"}},
      {"death by a signal", {"x"}, {{"run.out", "before\n"}, {"run.signal", "KILL"}}, ProbeAnswer{false, "before"}},
      {"a sleep past the limit", {"x"}, {{"run.sleep", "600"}}, std::nullopt,
       [](const test::Stub& stub) {
         auto runs = stub.runs();
         ASSERT_EQ(runs.size(), 1u);
         // The answer comes from the time limit, so the whole group must have been killed, not
         // just given up on.
         EXPECT_TRUE(group_gone(runs[0].group));
       }},
      {"a helper left after a success", {"x"}, {{"run.background", "100"}}, ProbeAnswer{true, ""},
       [](const test::Stub& stub) {
         // The helper of the first run. It outlives the program that started it, so a probe that
         // only waited for its child would leave it behind.
         pid_t helper = stub.background(1);
         ASSERT_GT(helper, 0);
         EXPECT_TRUE(test::eventually_gone(helper));
       }},
      {"more than 64 KiB, then blocking", {"x"}, {{"run.out", std::string(300000, 'o')}}, std::nullopt,
       [](const test::Stub& stub) { EXPECT_TRUE(group_gone(stub.runs().at(0).group)); }},
      {"a clean start of its own", {"--help"}, {{"help.out", "usage"}}, ProbeAnswer{true, "usage"},
       [](const test::Stub& stub) {
         auto runs = stub.runs();
         ASSERT_EQ(runs.size(), 1u);
         EXPECT_EQ(runs[0].args, std::vector<std::string>{"--help"});
         EXPECT_EQ(runs[0].stdin_target, "/dev/null");
         EXPECT_EQ(runs[0].group, runs[0].pid);
         // A group apart from the test's own means that killing the child's group cannot hit the
         // test itself.
         EXPECT_NE(runs[0].group, ::getpgid(0));
       }},
  };
  for (const auto& c : cases) {
    // A new stub for each case, so that neither control files nor recorded runs carry over; the
    // checks rely on finding exactly one run.
    test::Stub stub;
    for (const auto& [name, content] : c.control) stub.set(name, content);
    EXPECT_EQ(probe(stub.agent(c.args)), c.answer) << c.what;
    if (c.check) c.check(stub);
  }
  EXPECT_EQ(probe(process::Command("no-such-program-anywhere")), std::nullopt);
  test::TempDir tmp;
  // Written without the execute permission, so the file exists but starting it fails. That must
  // look the same as a program that is not found.
  test::write_file(tmp / "not-executable", "#!/bin/sh\n");
  EXPECT_EQ(probe(process::Command((tmp / "not-executable").string())), std::nullopt);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
}

TEST(EnginesProbe, ChildLacksTheInheritedAgentVariables) {
  test::ScopedEnv a("CLAUDECODE", "1");
  test::ScopedEnv b("CLAUDE_CODE_SESSION_ID", "abc");
  test::ScopedEnv c("CODEX_SANDBOX_NETWORK_DISABLED", "1");
  // This name and the next resemble the removed ones but are not listed, so they must reach the
  // child.
  test::ScopedEnv d("CLAUDE_CODE_SESSION", "kept");
  test::ScopedEnv e("CLAUDE_CODE_OTHER", "kept");
  test::Stub stub;
  auto command = stub.agent({"x"});
  // Only inherited values are taken away. A value put on the command itself stays, even under a
  // name that would be removed.
  command.set_env("CLAUDE_PID", "set on the command");
  command.set_env("PATH", "/nowhere");
  ASSERT_TRUE(probe(command));
  auto runs = stub.runs();
  ASSERT_EQ(runs.size(), 1u);
  for (const char* gone : {"CLAUDECODE", "CLAUDE_CODE_SESSION_ID", "CODEX_SANDBOX_NETWORK_DISABLED"})
    EXPECT_EQ(runs[0].var(gone), std::nullopt) << gone;
  EXPECT_EQ(runs[0].var("CLAUDE_CODE_SESSION"), "kept");
  EXPECT_EQ(runs[0].var("CLAUDE_CODE_OTHER"), "kept");
  EXPECT_EQ(runs[0].var("CLAUDE_PID"), "set on the command");  // not in the server's environment
  EXPECT_EQ(runs[0].var("PATH"), "/nowhere");
}

TEST(EnginesProbe, DroppedProbeKillsItsChildAtOnce) {
  using namespace boost::asio::experimental::awaitable_operators;
  test::Stub stub;
  stub.set("run.sleep", "100");
  // Gives up as soon as the stub has started.
  auto started = [&]() -> boost::asio::awaitable<void> {
    // The timer waits without blocking the executor, which the probe shares; a plain sleep here
    // would keep the probe from starting its child.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (stub.runs().empty()) {
      timer.expires_after(10ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  };
  auto race = [&]() -> boost::asio::awaitable<std::size_t> {
    // Calling a coroutine only creates it. Both begin to run when the combined one is awaited
    // below.
    auto probe = server::agents::probe(stub.agent({"x"}));
    auto wait = started();
    // The operator takes its operands by move. When one of them finishes first it cancels the
    // other and waits for it to end, which is how the probe gets dropped while its child sleeps.
    auto both = std::move(probe) || std::move(wait);
    auto which = co_await std::move(both);
    // Index 1 is the second operand, so the caller can tell that the wait won and the probe did
    // not finish by itself.
    co_return which.index();
  };
  EXPECT_EQ(test::run_co(race()), 1u);
  auto runs = stub.runs();
  ASSERT_EQ(runs.size(), 1u);
  // Checked at once and without polling: the race ends only after the cancelled probe has ended
  // too.
  EXPECT_TRUE(test::gone(runs[0].pid));  // reaped before the probe ended
  EXPECT_TRUE(group_gone(runs[0].group));
}

TEST(EnginesProbe, AsksTheLoginShellForThePathItsStartUpFilesSet) {
  test::Stub stub;
  // Start-up files may print text of their own, which ends up in the answer before the path.
  stub.set("login.out", "Welcome back\n");
  stub.set("path", "/opt/agents/bin:/usr/bin");
  test::ScopedEnv shell("SHELL", CORVELANE_STUB_SHELL);
  // The leading line break puts the path on a line of its own, whatever was printed before it.
  // After "Welcome back\n" this leaves one empty line, and the path can be taken from the last
  // line.
  const std::string printf = "printf '\\n%s' \"$PATH\"";
  auto command = stub.shell({"-ilc", printf});
  // Replaces the program but keeps what the stub prepared on the command, so the test also shows
  // that `login_shell()` follows SHELL.
  command.program = platform::login_shell();
  auto answer = probe(command);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->success);
  EXPECT_EQ(answer->text, "Welcome back\n\n/opt/agents/bin:/usr/bin");
  auto runs = stub.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-ilc", printf}));
}

TEST(EnginesInheritedAgentEnv, ListsTheAgentSessionVariablesInEnvironmentOrder) {
  // Both exact names and prefixes are covered. `CLAUDE_CODE_EXECPATH_X` is listed although
  // `CLAUDECODE_X` is not, so one kind of match must not be applied to the other.
  struct Case {
    const char* name;
    bool listed;
  } cases[] = {
      {"CODEX_SANDBOX", true},
      {"CLAUDECODE", true},
      {"CLAUDE_CODE_SESSION", false},  // without the trailing underscore
      {"CLAUDE_CODE_SESSION_ID", true},
      {"CLAUDECODE_X", false},  // exact names only
      {"CLAUDE_PID", true},
      {"CLAUDE_PIDS", false},
      {"CLAUDE_EFFORT", true},
      {"CODEX_THREAD_ID", true},
      {"CODEX_THREAD_ID_2", false},
      {"CLAUDE_CODE_ENTRYPOINT", true},
      {"CLAUDE_CODE_EXECPATH_X", true},
      {"CLAUDE_CODE_SSE_PORT", true},
      {"CLAUDE_CODE_CHILD_SESSION", true},
      {"CLAUDE_CODE_MESSAGING_TOKEN", true},
      {"CLAUDE_CODE_MESSAGING", false},
      {"CODEX_SANDBOX_NETWORK_DISABLED", true},
      {"CLAUDE_CODE_USE_BEDROCK", false},
      {"claudecode", false},  // names compare case-sensitively
      {"codex_sandbox", false},
  };
  // The names leave the environment first, so that setting them again puts them in table order.
  std::vector<std::unique_ptr<test::ScopedEnv>> unset;
  for (const auto& c : cases) unset.push_back(std::make_unique<test::ScopedEnv>(c.name, std::nullopt));
  // Starts with whatever the function still lists once the table's names are gone, so the test
  // also works where other such variables are set.
  std::vector<std::string> expected = server::agents::inherited_agent_env();
  // Declared after `unset` and thus destroyed before it: these values go first, and then the
  // earlier environment comes back.
  std::vector<std::unique_ptr<test::ScopedEnv>> set;
  for (const auto& c : cases) {
    set.push_back(std::make_unique<test::ScopedEnv>(c.name, "v"));
    if (c.listed) expected.emplace_back(c.name);
  }
  EXPECT_EQ(server::agents::inherited_agent_env(), expected);
}

// A node of a process tree: writes its id to the file, starts the next level while levels
// remain, then sleeps as the same process.
pid_t tree(const fs::path& dir, int levels) {
  fs::path node = dir / "node";
  // Each node writes its id before it starts the next, so the file lists the ids from the root
  // down. `exec` keeps the process id, so the recorded id is also that of the sleeping process.
  test::write_file(node, "#!/bin/sh\necho $$ >> \"$1/pids\"\n"
                         "if [ \"$2\" -gt 0 ]; then \"$0\" \"$1\" $(($2 - 1)) & fi\nexec /bin/sleep 100\n");
  fs::permissions(node, fs::perms::owner_all);
  // The root leads its own group, which lets the test clear everything up with one signal to that
  // group.
  return test::spawn_group_leader({node.string(), dir.string(), std::to_string(levels)});
}

// Gives back what it has when the wait runs out, possibly fewer than `count`, so callers must
// check the size before they index.
std::vector<pid_t> tree_pids(const fs::path& dir, std::size_t count) {
  std::vector<pid_t> pids;
  test::until([&] {
    // Each poll reads the file from its start, so the ids of the previous round have to go.
    pids.clear();
    if (fs::exists(dir / "pids")) {
      std::istringstream in(test::read_file(dir / "pids"));
      for (pid_t pid; in >> pid;) pids.push_back(pid);
    }
    return pids.size() >= count;
  });
  return pids;
}

char state(pid_t pid) {
  auto stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain one, so the last one is searched
  // for. In "1234 (sleep) S" it is at index 11 and the state letter at 13. A text too short for
  // that gives '?'.
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(EnginesKillDescendants, KillsTheWholeTreeBelowButNotTheProcessItself) {
  // Level 0 is a process without children, where there is nothing to kill; level 3 gives four
  // processes in a chain.
  for (int levels : {0, 3}) {
    test::TempDir tmp;
    pid_t root = tree(tmp.path(), levels);
    auto pids = tree_pids(tmp.path(), levels + 1);
    ASSERT_EQ(pids.size(), std::size_t(levels + 1));
    ASSERT_EQ(pids.front(), root);
    // The deepest node has started its sleep once it is a child of the node above it.
    ASSERT_TRUE(levels == 0 || platform::proc::children(pids[levels - 1]) == std::vector<pid_t>{pids[levels]});

    server::agents::kill_descendants(root);
    // Starts at 1 because index 0 is the root, which must survive.
    for (std::size_t i = 1; i < pids.size(); ++i) EXPECT_TRUE(test::eventually_gone(pids[i])) << "level " << i;
    EXPECT_FALSE(test::gone(root));
    // 'T' is the state of a process stopped by a signal. A root left that way would be alive but
    // could not go on.
    EXPECT_NE(state(root), 'T');  // not stopped

    ::kill(-root, SIGKILL);
    // The signal above went to the whole group, as the negative id says. The root is a child of
    // the test and has to be waited for, or it would stay as a zombie.
    int status = 0;
    ::waitpid(root, &status, 0);
  }
}

TEST(EnginesSetupCommand, GivesTheCommandOfEachEngineAndAction) {
  struct Case {
    const char* engine;
    const char* action;
    // Empty for a pair that is not known. Names are compared exactly, so "Install" and "Claude"
    // with a capital letter give no command.
    std::optional<std::string> command;
  } cases[] = {
      {"claude", "install", "curl -fsSL https://claude.ai/install.sh | bash"},
      {"claude", "login", "claude auth login"},
      {"codex", "install", "npm install -g @openai/codex"},
      {"codex", "login", "codex login"},
      {"gemini", "install", "npm install -g @google/gemini-cli"},
      {"gemini", "login", "gemini"},
      {"opencode", "install", "curl -fsSL https://opencode.ai/install | bash"},
      {"opencode", "login", "opencode auth login"},
      {"codex", "Install", std::nullopt},
      {"Claude", "login", std::nullopt},
      {"codex", "", std::nullopt},
      {"", "install", std::nullopt},
      {"cursor", "install", std::nullopt},
      {"claude", "logout", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server::agents::setup_command(c.engine, c.action), c.command) << c.engine << " " << c.action;
}

TEST(EnginesReadCapped, ReadsValidTextUpToTheLimit) {
  test::TempDir tmp;
  // The limit counts bytes, and only the bytes within it must be valid UTF-8. In "h\xC3\xA9llo"
  // the "é" takes bytes 1 and 2: a limit of 2 ends in its middle and gives nothing, while 3 gives
  // "hé". The last case asks for more than 64 KiB, so a reader that stopped after one block of
  // that size would fail.
  struct Case {
    std::string content;
    std::size_t limit;
    std::optional<std::string> text;
  } cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"hello", 0, ""},
      {"", 10, ""},
      {"h\xC3\xA9llo", 2, std::nullopt},  // the limit cuts "é" in two
      {"h\xC3\xA9llo", 3, "h\xC3\xA9"},
      {"a\xE2\x82\xAC", 3, std::nullopt},  // within a three-byte character
      {"ab\xff", 10, std::nullopt},
      {"ab\xff", 2, "ab"},  // the invalid byte lies past the limit
      {std::string(100000, 'x'), 70000, std::string(70000, 'x')},
  };
  for (const auto& c : cases) {
    // One file is reused, so each write has to replace the content of the case before.
    test::write_file(tmp / "file", c.content);
    EXPECT_EQ(server::read_capped(tmp / "file", c.limit), c.text) << c.content.substr(0, 20) << " " << c.limit;
  }
  // A missing file gives no text at all, unlike an empty one, which gives an empty text.
  EXPECT_EQ(server::read_capped(tmp / "missing", 10), std::nullopt);
  EXPECT_EQ(server::read_capped(tmp.path(), 10), std::nullopt);  // a folder cannot be read
}

}  // namespace

// The process table read from /proc: stat lines, children of a process and members of a session.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "platform/proc.hpp"
#include "server/core/process.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using platform::proc::Stat;

// In a stat line the parent, process group and session follow the one-letter state. The name
// before them may hold spaces and parentheses, so only the last ")" ends it: "78 (x) (y z) ) T 5 6
// 7" gives 5, 6 and 7. A line without parentheses, with too few numbers or with a word among them
// gives none.
TEST(ProcStat, ReadsTheFieldsAfterTheLastParenthesis) {
  struct Case {
    const char* line;
    std::optional<Stat> stat;
  } cases[] = {
      {"12340 (cat) R 12334 12334 4508 0 -1 4194304 99 0", Stat{12334, 12334, 4508}},
      {"77 (a) (b) S 1 77 70 0\n", Stat{1, 77, 70}},
      {"78 (x) (y z) ) T 5 6 7", Stat{5, 6, 7}},
      {"79 () Z 0 0 0", Stat{0, 0, 0}},
      {"80 cat R 1 2 3", std::nullopt},
      {"81 (cat) R 1 2", std::nullopt},
      {"82 (cat) R 1 two 3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::proc::parse_stat(c.line), c.stat) << c.line;
}

// A shell that starts `count` sleeping children and writes their ids to `file`, then waits.
pid_t parent_of_sleepers(const fs::path& file, int count, const fs::path& sleeper = "/bin/sleep") {
  std::string script;
  // `$!` is the id of the sleeper just put in the background. The quotes keep the shell from
  // reading the space and parentheses of an odd sleeper name as syntax.
  for (int i = 0; i < count; ++i) script += "'" + sleeper.string() + "' 100 & echo $! >> '" + file.string() + "'; ";
  // "done" comes last, so a reader who sees it knows that all ids are written. The final wait
  // keeps the shell alive as the parent; if it exited, its sleepers would be handed to another
  // process.
  script += "echo done >> '" + file.string() + "'; wait";
  return test::spawn_group_leader({"/bin/sh", "-c", script});
}

// Polls until the closing "done" line is there, since the shell writes while the test reads. When
// it never comes the list is empty, and the callers' size checks then stop the test.
std::vector<pid_t> written_pids(const fs::path& file) {
  std::string text;
  test::until([&] {
    text = fs::exists(file) ? test::read_file(file) : "";
    return text.ends_with("done\n");
  });
  std::vector<pid_t> pids;
  if (!text.ends_with("done\n")) return pids;
  std::istringstream in(text);
  // Extraction fails on the word "done", which ends the loop without adding it.
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// The negative id signals the whole group, so the sleepers die with their shell. Only the leader
// is waited for, because the sleepers are the shell's children and not the test's.
void end_group(pid_t leader) {
  ::kill(-leader, SIGKILL);
  int status = 0;
  ::waitpid(leader, &status, 0);
}

// Puts found and expected ids in one order, so a comparison does not depend on how the process
// table was walked; a duplicate would still show.
std::vector<pid_t> sorted(std::vector<pid_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ProcChildren, BothListingsFindTheChildrenOfAProcess) {
  test::TempDir tmp;
  // One sleeper is started through a link whose name holds ") (", as the stat line shows it.
  fs::create_symlink("/bin/sleep", tmp / "a) (b");
  pid_t parent = parent_of_sleepers(tmp / "pids", 2);
  pid_t odd = parent_of_sleepers(tmp / "odd", 1, tmp / "a) (b");
  auto expected = written_pids(tmp / "pids");
  auto odd_child = written_pids(tmp / "odd");
  ASSERT_EQ(expected.size(), 2u);
  ASSERT_EQ(odd_child.size(), 1u);

  EXPECT_EQ(sorted(platform::proc::children(parent)), sorted(expected));
  // The second listing must agree with the first on the same live processes.
  EXPECT_EQ(sorted(platform::proc::children_by_stat(parent)), sorted(expected));
  EXPECT_EQ(platform::proc::children_by_stat(odd), odd_child);
  EXPECT_EQ(platform::proc::children(odd), odd_child);
  for (pid_t leaf : expected) {
    EXPECT_EQ(platform::proc::children(leaf), std::vector<pid_t>{});
    EXPECT_EQ(platform::proc::children_by_stat(leaf), std::vector<pid_t>{});
  }
  // Neither is the id of a process. For 0 a plain match on the parent field would find process 1,
  // whose parent reads as 0, yet the answer must be empty.
  for (pid_t none : {0, -1}) {
    EXPECT_EQ(platform::proc::children(none), std::vector<pid_t>{});
    EXPECT_EQ(platform::proc::children_by_stat(none), std::vector<pid_t>{});
  }
  // The groups end only now, as the listings above need the sleepers alive.
  end_group(parent);
  end_group(odd);
}

TEST(ProcSession, ListsTheLeaderAndEveryProcessOfTheSession) {
  test::TempDir tmp;
  auto file = tmp / "pids";
  // The session leader writes its own id first, then its two children's.
  process::Command cmd("/bin/sh", {"-c", "echo $$ > '" + file.string() + "'; sleep 100 & echo $! >> '" +
                                             file.string() + "'; sleep 100 & echo $! >> '" + file.string() +
                                             "'; echo done >> '" + file.string() + "'; wait"});
  // Leading a new session makes the shell's own id the session id, which is why the child's pid
  // can be passed to session_members below.
  cmd.new_session = true;
  cmd.out = cmd.err = process::Stdio::Null;
  // Only lends its executor to the spawn; the test never runs it.
  boost::asio::io_context ctx;
  auto child = process::spawn(cmd, ctx.get_executor());
  ASSERT_TRUE(child) << child.error().message;
  auto members = written_pids(file);
  // The shell and its two sleepers.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members.front(), child->pid());
  EXPECT_EQ(sorted(platform::proc::session_members(child->pid())), sorted(members));
  // Kernel threads show session 0 in their stat lines, so 0 must be refused rather than matched.
  EXPECT_EQ(platform::proc::session_members(0), std::vector<pid_t>{});
  child->kill_group();
}

TEST(ProcMarked, FindsSessionMembersAndProcessesByAnEnvironmentValue) {
  test::TempDir tmp;
  boost::asio::io_context ctx;
  // A session leader with a child, and three sleepers apart, each with its own environment.
  auto session_file = tmp / "session";
  process::Command leader("/bin/sh", {"-c", "echo $$ > '" + session_file.string() + "'; sleep 100 & echo $! >> '" +
                                               session_file.string() + "'; echo done >> '" +
                                               session_file.string() + "'; wait"});
  leader.new_session = true;
  leader.out = leader.err = process::Stdio::Null;
  auto session = process::spawn(leader, ctx.get_executor());
  ASSERT_TRUE(session) << session.error().message;
  auto members = written_pids(session_file);
  ASSERT_EQ(members.size(), 2u);
  // The third row sets a trap: its longer-named variable holds "a", so a search for PROC_TEST_MARK
  // with "a" must still find the first sleeper alone.
  const std::vector<std::pair<std::string, std::string>> environments[] = {
      {{"PROC_TEST_MARK", "a"}},
      {{"PROC_TEST_MARK", "b"}},
      {{"PROC_TEST_MARK_", "a"}, {"PROC_TEST_MARK", "c"}},
  };
  std::vector<process::Child> sleepers;
  for (const auto& environment : environments) {
    process::Command sleeper("/bin/sleep", {"100"});
    sleeper.new_group = true;
    // Starting from an empty environment keeps a mark set around the test run from reaching a
    // sleeper.
    sleeper.clear_env = true;
    sleeper.out = sleeper.err = process::Stdio::Null;
    for (const auto& [name, value] : environment) sleeper.set_env(name, value);
    auto child = process::spawn(sleeper, ctx.get_executor());
    ASSERT_TRUE(child) << child.error().message;
    sleepers.push_back(std::move(*child));
  }
  // Until a sleeper has run `sleep`, its environment is still the test's own.
  for (auto& s : sleepers) {
    const std::string comm = "/proc/" + std::to_string(s.pid()) + "/comm";
    // The kernel changes comm when the new program replaces the old one, so reading "sleep" here
    // shows that the switch has begun.
    ASSERT_TRUE(test::until([&] { return test::read_file(comm) == "sleep\n"; })) << "sleeper " << s.pid();
  }
  using platform::proc::Marks;
  // Marks holds session ids, a variable name and the values wanted for it. A process is found by
  // either route: "both" expects the two session members plus the sleepers marked "b" and "c",
  // four ids in all. Values match whole, so an empty one does not match "a".
  struct Case {
    const char* name;
    Marks marks;
    std::vector<pid_t> found;
  } cases[] = {
      {"nothing", Marks{}, {}},
      {"a variable without values", Marks{{}, "PROC_TEST_MARK", {}}, {}},
      {"the session", Marks{{session->pid()}, "", {}}, members},
      {"one value", Marks{{}, "PROC_TEST_MARK", {"a"}}, {sleepers[0].pid()}},
      {"two values", Marks{{}, "PROC_TEST_MARK", {"a", "b"}}, {sleepers[0].pid(), sleepers[1].pid()}},
      {"a longer name is another variable", Marks{{}, "PROC_TEST_MARK_", {"x"}}, {}},
      {"a value is whole", Marks{{}, "PROC_TEST_MARK", {""}}, {}},
      {"both", Marks{{session->pid()}, "PROC_TEST_MARK", {"b", "c"}},
       {members[0], members[1], sleepers[1].pid(), sleepers[2].pid()}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(platform::proc::marked(c.marks)), sorted(c.found)) << c.name;
  // The session's shell and sleeper share a group, and new_group gave the other sleepers one each,
  // so these calls end all five processes.
  session->kill_group();
  for (auto& s : sleepers) s.kill_group();
}

}  // namespace

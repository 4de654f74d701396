/*
 * Runs git through both of the server's runners, the direct one and the bounded one with a time
 * limit and a shutdown token, and compares their answers. Many tests build a Repo, send the same
 * arguments through each, and let checked judge the raw output of the bounded runner. Others put a
 * script named git first in PATH to see the arguments and variables that are passed, or to make
 * git hang. Such changes to the environment affect the whole process, so they are tied to guards
 * and set only after Repo has made its own git calls.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <gtest/gtest.h>

#include "server/git/git.hpp"
#include "server/git/status.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test::run_co;

using EnvGuard = test::ScopedEnv;

// tmp stands before dir because dir is initialized from it.
struct Repo {
  test::TempDir tmp{"git-runner"};
  fs::path dir = tmp.path();
  Repo() {
    test::init_repo(dir);
    // One commit is needed for HEAD to resolve; on a branch without commits, rev-parse would fail.
    shell("echo one > a.txt && git add a.txt && git commit -qm first");
  }
  void shell(const std::string& script) const { test::sh(script, dir); }
  // Goes around the shell, so names such as "*.txt" or with a 0xFF byte need no quoting. The
  // stream closes with the statement, and the file is complete before git reads it.
  void write(const std::string& name, const std::string& content) const { std::ofstream(dir / name) << content; }
};

// Holds a value even when git exits with an error. Only a command that could not start, ran out of
// time or was interrupted gives an error here; the exit status is left to checked.
server::Result<process::Output> bounded(const fs::path& dir, std::vector<std::string> args,
                                        std::chrono::nanoseconds limit = server::git::kTimeLimit,
                                        runtime::Token token = {}) {
  return run_co(server::git::git_output(token, dir, std::move(args), 1 << 20, limit));
}

// A stand-in `git` that prints its arguments, one a line, then the variables the runners set.
fs::path fake_git(const fs::path& folder, const std::string& body) {
  // Returns the folder, not the file, since callers put it into PATH. The script must be
  // executable or the search would not accept it.
  fs::create_directories(folder);
  auto file = folder / "git";
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  ::chmod(file.c_str(), 0755);
  return folder;
}

}  // namespace

TEST(GitRunner, RunGivesUntrimmedStandardOutput) {
  Repo repo;
  EXPECT_EQ(server::git::run(repo.dir, {"rev-parse", "--is-inside-work-tree"}), "true\n");
  auto out = bounded(repo.dir, {"rev-parse", "--is-inside-work-tree"});
  ASSERT_TRUE(out);
  EXPECT_EQ(server::git::checked(*out), "true\n");
}

TEST(GitRunner, FailuresAnswer400InBothForms) {
  Repo repo;
  // The two forms word a failure differently: run puts "Git: " in front even when git said
  // nothing, while checked has no prefix and falls back to a fixed sentence.
  struct Case {
    std::vector<std::string> args;
    std::string run_message, checked_message;
  } cases[] = {
      {{"rev-parse", "--verify", "no-such-ref"}, "Git: fatal: Needed a single revision",
       "fatal: Needed a single revision"},
      // Exit status 1 with nothing on standard error.
      {{"rev-parse", "--verify", "-q", "no-such-ref"}, "Git: ", "Git command failed"},
  };
  for (const auto& c : cases) {
    auto r = server::git::run(repo.dir, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, c.run_message);
    auto out = bounded(repo.dir, c.args);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->status.success());
    auto judged = server::git::checked(*out);
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().status, 400);
    EXPECT_EQ(judged.error().message, c.checked_message);
  }
}

TEST(GitRunner, CheckedJudgesStatusAndCutsTheMessage) {
  std::string e_acute = "\xC3\xA9";
  std::string long_accented, cut_accented;
  // Each of these letters takes two bytes, which shows that the cut counts characters: 500 letters
  // (1000 bytes) become 400 letters (800 bytes), not 200. Blanks around the message are removed
  // first and do not count.
  for (int i = 0; i < 500; ++i) long_accented += e_acute;
  for (int i = 0; i < 400; ++i) cut_accented += e_acute;
  struct Case {
    // A first number of 0 is not enough for success: {0, 9} fails too.
    process::ExitStatus status;
    std::string out, err;
    bool ok;
    std::string expected;
  } cases[] = {
      {{0, 0}, " text\n", "warning", true, " text\n"},
      {{0, 0}, "a\xFF\n", "", true, "a\xEF\xBF\xBD\n"},
      {{1, 0}, "", std::string(1000, 'x'), false, std::string(400, 'x')},
      {{1, 0}, "", "\n  " + long_accented + " \n", false, cut_accented},
      {{1, 0}, "ignored", " \n\t ", false, "Git command failed"},
      {{0, 9}, "", "", false, "Git command failed"},
      {{128, 0}, "", "bad \xFF byte\n", false, "bad \xEF\xBF\xBD byte"},
  };
  // On success the output comes back untrimmed and the warning is ignored; on failure the output
  // is ignored instead.
  for (const auto& c : cases) {
    auto r = server::git::checked(process::Output{c.status, c.out, c.err});
    ASSERT_EQ(r.has_value(), c.ok) << c.err;
    if (c.ok) {
      EXPECT_EQ(*r, c.expected);
    } else {
      EXPECT_EQ(r.error().status, 400);
      EXPECT_EQ(r.error().message, c.expected);
    }
  }
}

TEST(GitRunner, PathArgumentsAreTakenLiterally) {
  Repo repo;
  // File names that look like patterns. Taken as patterns, "*.txt" would also list a.txt and
  // b.txt, and ":(glob)x" would look for a file x.
  repo.write("*.txt", "star\n");
  repo.write(":(glob)x", "magic\n");
  repo.write("b.txt", "b\n");
  repo.shell("git add -A && git commit -qm more");
  EXPECT_EQ(server::git::run(repo.dir, {"ls-files", "--", "*.txt"}), "*.txt\n");
  EXPECT_EQ(server::git::run(repo.dir, {"ls-files", "--", ":(glob)x"}), ":(glob)x\n");
  auto out = bounded(repo.dir, {"ls-files", "--", "*.txt"});
  ASSERT_TRUE(out);
  EXPECT_EQ(server::git::checked(*out), "*.txt\n");
}

TEST(GitRunner, CheckIgnoreRunsWithoutTheLiteralFlag) {
  Repo repo;
  repo.write(".gitignore", "ignored*\n");
  // Uses output because exit status 1 is an answer here, not a failure: 0 means ignored, 1 means
  // not ignored. The files need not exist, as only their names are matched.
  auto out = server::git::output(repo.dir, {"check-ignore", "-q", "--", "ignored-file"});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->status.success()) << out->err;
  out = server::git::output(repo.dir, {"check-ignore", "-q", "--", "kept-file"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.exit_code(), 1);
}

TEST(GitRunner, ArgumentsAndEnvironmentOfBothRunners) {
  Repo repo;
  auto bin = fake_git(repo.dir / "fake-bin",
                      "for a in \"$@\"; do echo \"$a\"; done\n"
                      "echo \"env ${LC_ALL-} ${GIT_TERMINAL_PROMPT-} ${GIT_OPTIONAL_LOCKS-} ${GIT_ASKPASS-} "
                      "${SSH_ASKPASS-} ${SSH_ASKPASS_REQUIRE-} ${GCM_INTERACTIVE-}\"\n"
                      "echo \"repo ${GIT_DIR-none} ${GIT_WORK_TREE-none} ${GIT_INDEX_FILE-none} "
                      "${GIT_COMMON_DIR-none} ${GIT_OBJECT_DIRECTORY-none} "
                      "${GIT_ALTERNATE_OBJECT_DIRECTORIES-none} ${GIT_NAMESPACE-none} ${GIT_PREFIX-none}\"");
  // The script's folder comes first and wins over the real git, while the rest of PATH stays for
  // other programs.
  EnvGuard path("PATH", bin.string() + ":" + std::getenv("PATH"));
  EnvGuard lc("LC_ALL", std::nullopt);
  // Kept in a vector so that all the guards last to the end of the test rather than one turn of
  // the loop.
  std::vector<std::unique_ptr<EnvGuard>> repo_vars;
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE", "GIT_PREFIX"})
    repo_vars.push_back(std::make_unique<EnvGuard>(name, "/elsewhere"));

  // Blanks stand for variables without a value: the two after "env" show that this runner leaves
  // LC_ALL alone. Each "none" means a variable was removed, not just emptied, as the script prints
  // it only for unset ones.
  const std::string sync_env = "env  0 0 /usr/bin/false   \nrepo none none none none none none none none\n";
  const std::string bounded_env =
      "env C 0 0 /usr/bin/false /usr/bin/false force never\nrepo none none none none none none none none\n";
  EXPECT_EQ(server::git::run(repo.dir, {"check-ignore", "-q", "--", "a"}), "check-ignore\n-q\n--\na\n" + sync_env);
  EXPECT_EQ(server::git::run(repo.dir, {"status"}), "--literal-pathspecs\nstatus\n" + sync_env);
  EXPECT_EQ(server::git::run(repo.dir, {}), "--literal-pathspecs\n" + sync_env);
  // Only the exact word drops the flag; with a trailing space it stays. The bounded runner below
  // keeps the flag even for check-ignore, and passes "a b" on as one argument.
  EXPECT_EQ(server::git::run(repo.dir, {"check-ignore "}), "--literal-pathspecs\ncheck-ignore \n" + sync_env);
  auto out = bounded(repo.dir, {"check-ignore", "a b"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "--literal-pathspecs\ncheck-ignore\na b\n" + bounded_env);
}

TEST(GitRunner, ServerRepositoryVariablesDoNotRedirectGit) {
  Repo repo;
  // Git prefers these variables to the folder it is started in, so passing them on would make both
  // calls fail.
  EnvGuard git_dir("GIT_DIR", "/nonexistent/.git");
  EnvGuard work_tree("GIT_WORK_TREE", "/nonexistent");
  EXPECT_EQ(server::git::run(repo.dir, {"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
  auto out = bounded(repo.dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(out);
  EXPECT_EQ(server::git::checked(*out), "main\n");
}

TEST(GitRunner, MissingGitOrFolderAnswersFileNotFound) {
  Repo repo;
  auto empty = repo.dir / "empty-bin";
  fs::create_directories(empty);
  // Three causes share one answer: no git in PATH, a folder that does not exist, and an empty
  // path.
  struct Case {
    std::optional<std::string> path;
    fs::path dir;
  } cases[] = {{empty.string(), repo.dir}, {std::nullopt, repo.dir / "gone"}, {std::nullopt, fs::path()}};
  for (const auto& c : cases) {
    // Lives for one turn of the loop, so the empty PATH does not spill over into the next case.
    std::optional<EnvGuard> path;
    if (c.path) path.emplace("PATH", *c.path);
    auto r = server::git::run(c.dir, {"status"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 404);
    EXPECT_EQ(r.error().message, "File not found");
    auto out = bounded(c.dir, {"status"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().status, 404);
    EXPECT_EQ(out.error().message, "File not found");
    auto diff = server::git::bounded_diff(c.dir, {"status"});
    ASSERT_FALSE(diff);
    EXPECT_EQ(diff.error().status, 404);
  }
}

TEST(GitRunner, BoundedRunnerTimesOutAndStopsAtShutdown) {
  Repo repo;
  auto bin = fake_git(repo.dir / "slow-bin", "exec sleep 100");
  EnvGuard path("PATH", bin.string() + ":" + std::getenv("PATH"));
  auto out = bounded(repo.dir, {"fetch"}, 200ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().status, 504);
  EXPECT_EQ(out.error().message, "Operation timed out");
  runtime::Token shutdown;
  // Cancelled before the call, so the 503 cannot come from the time limit, and the sleeping git
  // would not end by itself either.
  shutdown.cancel();
  out = bounded(repo.dir, {"fetch"}, server::git::kTimeLimit, shutdown);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().status, 503);
  EXPECT_EQ(out.error().message, "Operation interrupted");
}

TEST(GitRunner, InvalidUtf8InOutputBecomesReplacementCharacters) {
  Repo repo;
  repo.write("bad\xFFname", "x\n");
  repo.shell("git add -A && git commit -qm bad");
  // Without core.quotepath=false git would print the byte as an octal escape, and no invalid UTF-8
  // would reach the conversion.
  std::vector<std::string> args = {"-c", "core.quotepath=false", "ls-files", "--", "bad*"};
  // Paths are taken literally, so "bad*" would match nothing; the exact name has to be given.
  args.back() = "bad\xFFname";
  EXPECT_EQ(server::git::run(repo.dir, args), "bad\xEF\xBF\xBDname\n");
  auto out = bounded(repo.dir, args);
  ASSERT_TRUE(out);
  EXPECT_EQ(server::git::checked(*out), "bad\xEF\xBF\xBDname\n");
}

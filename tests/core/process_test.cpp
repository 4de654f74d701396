/*
 * Runs real child processes through the coroutine runner and the blocking one, then checks the
 * kept output, the exit status, the error answers and which processes are left. Most tests build a
 * shell script with `sh` and pass it to `bounded`, which drives `process::output` to its end under
 * a time limit. Where killing matters, the script reports process ids through a file or standard
 * output, and the test then checks that those processes are gone. The first test works one level
 * lower: it drops a spawned child's handle inside a forked copy of the program.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

#include "server/core/process.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test::eventually_gone;
using test::gone;
using test::read_pid;
using test::run_co;
using test::TempDir;

process::Command sh(std::string script) { return process::Command("sh", {"-c", std::move(script)}); }

// The cap (1 MiB by default) bounds standard output; standard error has its own bound, so a cap of
// 0 still returns error text.
server::Result<process::Output> bounded(process::Command cmd, std::chrono::nanoseconds limit = 10s,
                                        std::size_t cap = 1 << 20, runtime::Token token = {}) {
  return run_co(process::output(std::move(cmd), limit, token, cap));
}

// A handle dropped while its child runs, when the system starts no more threads: the child is
// killed and the program goes on (a reaper that cannot start is no failure; before, the throw out
// of the destructor ended the program), and a later drop reaps it. Runs in a forked copy of the
// test, alone in a pids control group; its exit code tells which step failed.
TEST(ProcessChild, ADroppedHandleWithoutAThreadToReapItEndsNothingAndIsReapedLater) {
  test::ThreadLimit group(1000);
  if (!group.made()) GTEST_SKIP() << "cannot make a pids control group (needs root and the pids controller)";
  pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    // The copy reports by exit code because a gtest failure recorded there would not reach the
    // parent's results. Leaving through `_exit` also skips the exit handlers and the buffered
    // output inherited from the parent.
    auto steps = [&]() -> int {
      if (!group.join(::getpid())) return 10;
      asio::io_context io;
      // A child that holds much memory ends some time after its kill, so the drop finds it running.
      process::Command big("/usr/bin/perl", {"-e", "$x = 'a' x (256 << 20); $| = 1; print qq(ready\n); sleep 30"});
      std::optional<process::Child> child;
      if (auto started = process::try_spawn(big, io.get_executor())) child.emplace(std::move(*started));
      else return 11;
      pid_t held = child->pid();
      auto out = child->take_stdout();
      char ready[6] = {};
      // The six bytes are "ready" and its newline, printed after the 256 MiB string is built, so
      // the memory is in use before the drop.
      if (!out || ::read(out->native_handle(), ready, 6) != 6) return 12;
      // With the limit at the current count, no thread can start during the drop. It is raised
      // again straight after, or the spawns below would fail as well.
      if (!group.limit(group.current())) return 13;
      child.reset();
      if (!group.limit(1000)) return 14;
      // Once it has ended, the next drop reaps it.
      for (int i = 0; i < 400; ++i) {
        // `next` lives until the end of this `if`, so its own drop has happened before the probe
        // below. Up to 400 rounds with 25 ms pauses make about 10 s, less than the 30 s the big
        // child would sleep if it had not been killed.
        if (auto next = process::try_spawn(process::Command("/bin/sleep", {"30"}), io.get_executor()); !next) return 15;
        siginfo_t info{};
        // WNOWAIT keeps the probe from reaping the child itself. ECHILD therefore means that a
        // drop has already reaped it.
        if (::waitid(P_PID, static_cast<id_t>(held), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) return 0;
        ::usleep(25'000);
      }
      return 16;
    };
    ::_exit(steps());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(copy, &status, 0), copy);
  // WEXITSTATUS has a meaning only after a normal exit, so death by a signal is ruled out first.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace


TEST(ProcessOutput, KeepsTheFirstCapBytesAndReadsTheRest) {
  auto all = process::output_blocking(sh("seq 1 60000"));
  ASSERT_TRUE(all);
  ASSERT_GT(all->out.size(), 300000u);
  // `seq 1 60000` writes 348894 bytes. The caps keep nothing, a few bytes, one byte more than 8
  // KiB, and more than the whole text. Success under the small caps shows that the rest was read
  // too: otherwise `seq` would block on a full pipe.
  for (std::size_t cap : {std::size_t{0}, std::size_t{10}, std::size_t{8193}, std::size_t{1} << 20}) {
    auto r = bounded(sh("seq 1 60000"), 10s, cap);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->out, all->out.substr(0, cap)) << "cap " << cap;
  }
}

TEST(ProcessOutput, KeepsAtMost64KiBOfStandardErrorWithoutBlockingTheChild) {
  auto r = bounded(sh("head -c 200000 /dev/zero | tr '\\0' e >&2; echo done"), 10s, 0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->err, std::string(65536, 'e'));
  EXPECT_EQ(r->out, "");  // cap 0
  // "done" is written after all 200000 error bytes, so seeing it proves the child got past them,
  // although 134464 of them were dropped.
  r = bounded(sh("head -c 200000 /dev/zero | tr '\\0' e >&2; echo done"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "done\n");
  EXPECT_EQ(r->err.size(), 65536u);
}

TEST(ProcessOutput, StandardInputIsTheNullDevice) {
  // `cat` returns at once on an empty input; an inherited terminal would hold it until the time
  // limit.
  auto r = bounded(sh("cat; echo end"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "end\n");
}

// A command's input is what the child reads, whole, on both runners; a large one too.
TEST(ProcessOutput, StandardInputIsTheCommandsInput) {
  // The explicit length 4 keeps the NUL and what follows it. The 1 MiB input is larger than a
  // default pipe holds, so a runner that wrote it all before reading any output would deadlock
  // with `cat`.
  for (std::string input : {std::string("a\0b\n", 4), std::string(1 << 20, 'i')}) {
    auto command = sh("cat; echo end");
    command.input = input;
    auto r = bounded(command, 10s, 4 << 20);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->out == input + "end\n");
    auto b = process::output_blocking(command);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->out == input + "end\n");
  }
}

TEST(ProcessOutput, ExitStatusIsANormalResult) {
  struct Case {
    const char* script;
    // Exit code, then signal: `exit 3` gives {3, 0}, and a shell that kills itself gives {0, 9}. A
    // non-zero code is still a value, not an error.
    process::ExitStatus status;
  } cases[] = {{"exit 0", {0, 0}}, {"exit 1", {1, 0}}, {"echo x >&2; exit 3", {3, 0}}, {"kill -9 $$", {0, 9}}};
  for (const auto& c : cases) {
    auto r = bounded(sh(c.script));
    ASSERT_TRUE(r) << c.script;
    EXPECT_EQ(r->status, c.status) << c.script;
    auto b = process::output_blocking(sh(c.script));
    ASSERT_TRUE(b) << c.script;
    EXPECT_EQ(b->status, c.status) << c.script;
  }
}

TEST(ProcessOutput, TimeLimitAnswers504AndKillsTheDescendantHoldingThePipe) {
  TempDir tmp;
  auto file = tmp / "pid";
  // The shell ends at once, but the background sleep keeps standard output open.
  auto r = bounded(sh("sleep 100 & echo $! > '" + file.string() + "'"), 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 504);
  EXPECT_EQ(r.error().message, "Operation timed out");
  pid_t grandchild = read_pid(file);
  ASSERT_GT(grandchild, 0);
  // The sleep is no child of this process, so whoever adopts it does the reaping, at a time the
  // test does not control.
  EXPECT_TRUE(eventually_gone(grandchild));
}

TEST(ProcessOutput, ChildThatLeavesItsGroupIsStillKilledAtTheTimeLimit) {
  // The child moves itself into the test's own process group, out of reach of the group kill.
  process::Command cmd("perl", {"-e", "use POSIX; POSIX::setpgid(0, getpgrp(getppid())) or die; "
                                      "print qq(moved\\n); sleep 100"});
  // A failed `setpgid` would die at once and give a normal result, which the first assertion
  // refuses. With a group kill alone, reaping this child would have to wait out its 100 s sleep.
  auto r = bounded(cmd, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 504);
}

TEST(ProcessOutput, DescendantLeftAfterANormalExitIsKilled) {
  // With its output sent to /dev/null the sleep holds no pipe open, so the run ends with the
  // shell, successfully and before the limit. The pid arrives as the script's output.
  auto r = bounded(sh("sleep 100 >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.success());
  pid_t grandchild = std::atoi(r->out.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually_gone(grandchild));
}

TEST(ProcessOutput, CancelledTokenAnswers503AndKillsTheGroup) {
  TempDir tmp;
  auto file = tmp / "pid";
  runtime::Token token;
  // Cancels from a second thread while this one is inside `bounded`, which holds a copy of the
  // token: copies share their state. The pid is read first to aim the cancel at a run whose sleep
  // exists.
  std::thread canceller([&] {
    read_pid(file);
    token.cancel();
  });
  // `wait` keeps the shell alive, and the limit is far off at 60 s, so the cancel is what ends the
  // run.
  auto r = bounded(sh("sleep 100 & echo $! > '" + file.string() + "'; wait"), 60s, 1024, token);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 503);
  EXPECT_EQ(r.error().message, "Operation interrupted");
  EXPECT_TRUE(eventually_gone(read_pid(file)));
}

TEST(ProcessOutput, TokenCancelledBeforehandStillAnswers503) {
  runtime::Token token;
  token.cancel();
  // No cancel arrives during this run, so the earlier one must be noticed from the token's state;
  // if missed, the answer would be 504 after 60 s.
  auto r = bounded(process::Command("sleep", {"100"}), 60s, 1024, token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 503);
  EXPECT_EQ(r.error().message, "Operation interrupted");
}

TEST(ProcessOutput, CallerGivingUpKillsTheGroupAndReapsTheChild) {
  using namespace asio::experimental::awaitable_operators;
  TempDir tmp;
  auto file = tmp / "pids";
  auto task = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    auto cmd = sh("sleep 100 & echo $$ $! > '" + file.string() + "'; wait");
    // When the timer wins, `||` cancels the runner and waits for it to finish, so its cleanup is
    // over when this resumes. Index 1 is the timer's side.
    auto which = co_await (process::output(cmd, 60s, runtime::Token{}, 1024) ||
                           timer.async_wait(asio::use_awaitable));
    co_return which.index() == 1;
  };
  EXPECT_TRUE(run_co(task()));
  std::ifstream in(file);
  pid_t shell = 0, grandchild = 0;
  ASSERT_TRUE(in >> shell >> grandchild);
  EXPECT_TRUE(eventually_gone(grandchild));
  EXPECT_TRUE(gone(shell));  // reaped before the runner returned
}

TEST(ProcessOutput, MissingProgramOrFolderAnswersFileNotFound) {
  TempDir tmp;
  process::Command missing_program("no-such-program-anywhere");
  process::Command missing_folder = sh("true");
  missing_folder.dir = tmp / "gone";
  process::Command missing_path("/no/such/program");
  // The three cases are a name looked up in PATH, an existing program with a missing working
  // folder, and an absolute path. All give the same answer.
  for (const auto& cmd : {missing_program, missing_folder, missing_path}) {
    auto r = bounded(cmd);
    ASSERT_FALSE(r) << cmd.program;
    EXPECT_EQ(r.error().status, 404);
    EXPECT_EQ(r.error().message, "File not found");
    auto b = process::output_blocking(cmd);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().status, 404);
    EXPECT_EQ(b.error().message, "File not found");
  }
}

TEST(ProcessOutput, RunsInTheFolderWithTheGivenEnvironment) {
  TempDir tmp;
  ::setenv("PROCESS_TEST_REMOVED", "still here", 1);
  ::setenv("PROCESS_TEST_KEPT", "kept", 1);
  // `${NAME-unset}` prints "unset" for a variable that does not exist but nothing for an empty
  // one, so removing is told apart from blanking.
  auto cmd = sh("printf '%s|%s|%s|%s' \"$(pwd -P)\" \"$PROCESS_TEST_SET\" \"${PROCESS_TEST_REMOVED-unset}\" "
                "\"$PROCESS_TEST_KEPT\"");
  cmd.current_dir(tmp.path()).set_env("PROCESS_TEST_SET", "a b").remove_env("PROCESS_TEST_REMOVED");
  // `pwd -P` resolves symbolic links, so the expected path must be resolved too, in case the
  // temporary folder lies behind one.
  std::string expected = fs::canonical(tmp.path()).string() + "|a b|unset|kept";
  auto r = bounded(cmd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, expected);
  auto b = process::output_blocking(cmd);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->out, expected);
  ::unsetenv("PROCESS_TEST_REMOVED");
  ::unsetenv("PROCESS_TEST_KEPT");
}

TEST(ProcessOutput, ChildGetsNoServerDescriptorsAndDefaultSignals) {
  // A descriptor without close-on-exec, and SIGPIPE ignored as the server does.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 50), 50);
  ::close(fd);
  // An ignored signal stays ignored across exec, so the child has the default action only if the
  // runner restores it.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto r = bounded(sh("test -e /proc/$$/fd/50 && echo leaked || echo closed; grep SigIgn /proc/$$/status"));
  ::signal(SIGPIPE, old);
  ::close(50);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->out.rfind("closed\nSigIgn:\t", 0), 0u) << r->out;
  auto ignored = std::stoull(r->out.substr(r->out.find('\t') + 1), nullptr, 16);
  // SigIgn is a hexadecimal mask in which signal n is bit n-1: SIGPIPE, 13 on Linux, is 0x1000.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(ProcessOutput, ManyRunsAtOnceOnSeveralThreads) {
  auto task = []() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<std::optional<server::Result<process::Output>>>> results;
    int pending = 16;
    asio::steady_timer done(ex, asio::steady_timer::time_point::max());
    std::mutex m;
    for (int i = 0; i < 16; ++i) {
      auto slot = std::make_shared<std::optional<server::Result<process::Output>>>();
      results.push_back(slot);
      asio::co_spawn(
          ex,
          [i, slot, &pending, &done, &m]() -> asio::awaitable<void> {
            auto r = co_await process::output(sh("echo " + std::to_string(i) + "; echo e" + std::to_string(i) + " >&2"),
                                              10s, runtime::Token{}, 1024);
            // Guards the slots and `pending`, which the runs may touch from several threads. It is
            // taken after the `co_await`, so it is not held across a suspension.
            std::lock_guard lock(m);
            *slot = std::move(r);
            if (--pending == 0) done.cancel();
          },
          asio::detached);
    }
    boost::system::error_code ec;
    while (true) {
      {
        std::lock_guard lock(m);
        if (pending == 0) break;
      }
      co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    int good = 0;
    for (int i = 0; i < 16; ++i) {
      auto& r = *results[i];
      // Run 7 must give "7" and "e7", each with a newline; output mixed up between runs would
      // lower the count.
      if (r && *r && (*r)->out == std::to_string(i) + "\n" && (*r)->err == "e" + std::to_string(i) + "\n") ++good;
    }
    co_return good;
  };
  EXPECT_EQ(run_co(task(), 4), 16);
}

TEST(ProcessOutputBlocking, CollectsLargeOutputOnBothStreams) {
  // Standard error is filled before standard output gets a byte, so reading the streams one after
  // the other, output first, would deadlock. This runner keeps all 300000 error bytes, past the
  // 65536 the other one keeps.
  auto r = process::output_blocking(sh("head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; exit 2"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 300000u);
  EXPECT_EQ(r->status.exit_code(), 2);
}

TEST(ProcessOutput, StopAtTheCapLeavesAFloodingWriterBlockedUntilTheLimit) {
  struct Case {
    const char* script;
    process::Overflow overflow;
    // Under Discard the writer finishes and 65536 bytes stay. Under Stop reading ends at the cap,
    // and 300000 bytes exceed the cap plus a default 64 KiB Linux pipe (131072), so the writer
    // hangs until 504. The last case stays below the bounds, and Stop changes nothing.
    std::optional<std::size_t> kept;  // standard output kept; none: 504
  } cases[] = {
      {"head -c 300000 /dev/zero", process::Overflow::Discard, 65536},
      {"head -c 300000 /dev/zero", process::Overflow::Stop, std::nullopt},
      {"head -c 300000 /dev/zero >&2", process::Overflow::Stop, std::nullopt},
      {"head -c 1000 /dev/zero; head -c 1000 /dev/zero >&2", process::Overflow::Stop, 1000},
  };
  for (const auto& c : cases) {
    auto r = run_co(process::output(sh(c.script), 500ms, runtime::Token{}, 65536, c.overflow));
    if (!c.kept) {
      ASSERT_FALSE(r) << c.script;
      EXPECT_EQ(r.error().status, 504) << c.script;
      continue;
    }
    ASSERT_TRUE(r) << c.script << ": " << r.error().message;
    EXPECT_EQ(r->out.size(), *c.kept) << c.script;
  }
}

TEST(ProcessTryOutput, AnswersEveryFailureAsItIsAndLogsNothing) {
  test::LogCapture logs;
  TempDir tmp;
  test::write_file(tmp / "not-executable", "#!/bin/sh\n");
  runtime::Token cancelled;
  cancelled.cancel();
  struct Case {
    process::Command command;
    runtime::Token token;
    process::RunFailure::Kind kind;
    std::errc error;
  } cases[] = {
      {process::Command("sleep", {"10"}), runtime::Token{}, process::RunFailure::Kind::TimedOut, std::errc{}},
      {process::Command("sleep", {"10"}), cancelled, process::RunFailure::Kind::Interrupted, std::errc{}},
      {process::Command((tmp / "not-executable").string()), runtime::Token{}, process::RunFailure::Kind::Error,
       std::errc::permission_denied},
      {process::Command("no-such-program-anywhere"), runtime::Token{}, process::RunFailure::Kind::Error,
       std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    auto r = run_co(process::try_output(c.command, 300ms, c.token, 1024));
    ASSERT_FALSE(r) << c.command.program;
    EXPECT_EQ(r.error().kind, c.kind) << c.command.program;
    // An empty `errc` marks the cases without a system error to compare, the time limit and the
    // cancel.
    if (c.error != std::errc{}) EXPECT_EQ(r.error().error, c.error) << c.command.program;
  }
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
}

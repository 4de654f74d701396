// The one start routine of every child: the same clean start through each way the server starts
// a program, and the group and session a child leads.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include <boost/asio/io_context.hpp>

#include "platform/desktop.hpp"
#include "platform/proc.hpp"
#include "platform/spawn.hpp"
#include "server/core/process.hpp"
#include "server/terminals/child.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the child sees, written to the file named by its first argument: descriptor 50 "leaked"
// or "closed", then the ignored and blocked signal masks it started with (the shell forks nothing
// before grep replaces it, as a waiting shell blocks signals for a while).
const char* kCheck =
    "exec >\"$0\"; test -e /proc/$$/fd/50 && echo leaked || echo closed; "
    "exec grep -E '^Sig(Ign|Blk)' /proc/self/status";

// The server's own state while a child starts: a descriptor 50 without close-on-exec, SIGPIPE
// ignored and SIGUSR2 blocked on the starting thread.
class ServerLikeState {
 public:
  ServerLikeState() {
    int fd = ::open("/dev/null", O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::dup2(fd, 50), 50);
    ::close(fd);
    old_pipe_ = ::signal(SIGPIPE, SIG_IGN);
    sigset_t block;
    ::sigemptyset(&block);
    ::sigaddset(&block, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
  }
  ~ServerLikeState() {
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ::signal(SIGPIPE, old_pipe_);
    ::close(50);
  }

 private:
  sighandler_t old_pipe_;
  sigset_t old_mask_;
};

std::uint64_t mask(const std::string& report, const std::string& name) {
  auto at = report.find(name + ":\t");
  EXPECT_NE(at, std::string::npos) << report;
  if (at == std::string::npos) return ~0ull;
  return std::stoull(report.substr(at + name.size() + 2), nullptr, 16);
}

TEST(Spawn, EveryStarterGivesTheChildACleanStart) {
  struct Case {
    const char* starter;
    std::function<void(const fs::path& report)> start;
  } cases[] = {
      {"process::output",
       [](const fs::path& report) {
         auto r = test::run_co(process::output(process::Command("/bin/sh", {"-c", kCheck, report.string()}), 10s,
                                               runtime::Token{}, 1024));
         ASSERT_TRUE(r) << r.error().message;
       }},
      {"process::output_blocking",
       [](const fs::path& report) {
         auto r = process::output_blocking(process::Command("/bin/sh", {"-c", kCheck, report.string()}));
         ASSERT_TRUE(r) << r.error().message;
       }},
      {"terminals::start_on_pty",
       [](const fs::path& report) {
         boost::asio::io_context io;
         auto started = server::terminals::start_on_pty(process::Command("/bin/sh", {"-c", kCheck, report.string()}),
                                                       {32, 120}, io.get_executor());
         ASSERT_TRUE(started) << started.error().message;
         EXPECT_TRUE(started->child.reap());
       }},
      {"desktop::launch",
       [](const fs::path& report) {
         platform::desktop::Launch launch;
         launch.argv = {"/bin/sh", "-c", kCheck, report.string()};
         auto pid = platform::desktop::launch(launch);
         ASSERT_TRUE(pid) << pid.error().message();
         EXPECT_TRUE(test::eventually_reaped(*pid));
       }},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    auto report = tmp / "report";
    {
      ServerLikeState server;
      c.start(report);
    }
    std::string seen = test::read_file(report);
    EXPECT_EQ(seen.rfind("closed\n", 0), 0u) << c.starter << ": " << seen;
    EXPECT_EQ(mask(seen, "SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << c.starter << ": " << seen;
    EXPECT_EQ(mask(seen, "SigBlk"), 0u) << c.starter << ": " << seen;
  }
}

// The group and session of the child, as it reads them: "pid group session".
const char* kWho = "set -- $(sed 's/.*) //' /proc/$$/stat); echo $$ $3 $4";

TEST(Spawn, ChildLeadsTheGroupOrSessionItAsksFor) {
  struct Case {
    bool group, session;
    bool leads_group, leads_session;
  } cases[] = {
      {false, false, false, false},
      {true, false, true, false},
      {false, true, true, true},
      {true, true, true, true},  // a session is never asked together with a group
  };
  for (const auto& c : cases) {
    process::Command cmd("/bin/sh", {"-c", kWho});
    cmd.new_group = c.group;
    cmd.new_session = c.session;
    auto r = process::output_blocking(cmd);
    ASSERT_TRUE(r) << r.error().message;
    pid_t pid = 0, group = 0, session = 0;
    ASSERT_EQ(std::sscanf(r->out.c_str(), "%d %d %d", &pid, &group, &session), 3) << r->out;
    EXPECT_EQ(group == pid, c.leads_group) << c.group << c.session;
    EXPECT_EQ(session == pid, c.leads_session) << c.group << c.session;
    if (!c.leads_group) EXPECT_EQ(group, ::getpgid(0));
    if (!c.leads_session) EXPECT_EQ(session, ::getsid(0));
  }
}

TEST(Spawn, BoundedRunnerHonoursASessionAndKillsItsGroup) {
  auto cmd = process::Command("/bin/sh", {"-c", std::string(kWho) + "; sleep 100 >/dev/null 2>&1 & echo $!"});
  cmd.new_session = true;
  auto r = test::run_co(process::output(cmd, 10s, runtime::Token{}, 1024));
  ASSERT_TRUE(r) << r.error().message;
  pid_t pid = 0, group = 0, session = 0, helper = 0;
  ASSERT_EQ(std::sscanf(r->out.c_str(), "%d %d %d %d", &pid, &group, &session, &helper), 4) << r->out;
  EXPECT_EQ(group, pid);
  EXPECT_EQ(session, pid);
  EXPECT_TRUE(test::eventually_gone(helper));
}

TEST(Spawn, FailedExecAndFolderAreReportedByTheStart) {
  test::TempDir tmp;
  test::write_file(tmp / "not-executable", "#!/bin/sh\n");
  struct Case {
    platform::Spawn spawn;
    std::errc error;
  } cases[] = {
      {{.path = "/no/such/program", .argv = {"x"}}, std::errc::no_such_file_or_directory},
      {{.path = (tmp / "not-executable").string(), .argv = {"x"}}, std::errc::permission_denied},
      {{.path = "/bin/true", .argv = {"true"}, .dir = tmp / "gone"}, std::errc::no_such_file_or_directory},
      {{.path = "/bin/true", .argv = {"true", std::string("a\0b", 3)}}, std::errc::invalid_argument},
      {{.path = "/bin/true", .argv = {}}, std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    auto pid = platform::spawn(c.spawn);
    ASSERT_FALSE(pid) << c.spawn.path;
    EXPECT_EQ(pid.error(), c.error) << c.spawn.path << ": " << pid.error().message();
  }
  // A list of arguments beyond the system's limit gives the system's own error text.
  platform::Spawn huge{.path = "/bin/true", .argv = {"true"}};
  huge.argv.insert(huge.argv.end(), 64, std::string(128 * 1024, 'a'));
  auto pid = platform::spawn(huge);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().message(), "Argument list too long");
}

}  // namespace

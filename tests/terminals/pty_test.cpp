// Children on real pseudo-terminals: the start, the session and terminal they get, exit codes,
// sizes, and how `Terminal::stop` ends a process tree.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "platform/proc.hpp"
#include "platform/pty.hpp"
#include "server/terminals/child.hpp"
#include "server/terminals/terminal.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::terminals::exit_code;
using server::terminals::start_on_pty;
using server::terminals::Started;

constexpr platform::pty::Size kSize{32, 120};

struct Pty : ::testing::Test {
  boost::asio::io_context io;

  Started start(process::Command command, platform::pty::Size size = kSize) {
    auto started = start_on_pty(std::move(command), size, io.get_executor());
    EXPECT_TRUE(started) << started.error().message;
    return std::move(*started);
  }
};

// Everything the reader gives until the end of the stream; the test fails when that takes more
// than `wait` (the reader is then woken so that the test ends).
std::string read_to_end(platform::pty::Reader reader, std::chrono::seconds wait = 20s) {
  auto waker = reader.waker();
  auto all = std::async(std::launch::async, [r = std::move(reader)]() mutable {
    std::string out;
    char buffer[8192];
    for (;;) {
      auto n = r.read(buffer, sizeof buffer);
      if (!n || *n == 0) return out;
      out.append(buffer, *n);
    }
  });
  if (all.wait_for(wait) != std::future_status::ready) {
    ADD_FAILURE() << "the reader saw no end of the stream";
    waker.wake();
  }
  return all.get();
}

std::string proc_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":\t", 0) == 0) return line.substr(name.size() + 2);
  return {};
}

// The fields of /proc/<pid>/stat after the command name, numbered as in proc(5) from 3.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> fields{"", "", ""};
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

TEST_F(Pty, MissingProgramFailsTheStartWithItsCause) {
  for (const char* program : {"/nonexistent/program", "no-such-program-here"}) {
    auto started = start_on_pty(process::Command(program), kSize, io.get_executor());
    ASSERT_FALSE(started) << program;
    EXPECT_EQ(started.error().status, 400);
    EXPECT_EQ(started.error().message, "Could not start pane: No such file or directory") << program;
  }
}

TEST_F(Pty, EmptyOrMissingFolderStartsTheChildInTheHomeFolder) {
  test::TempDir home("corvelane-home");
  test::ScopedEnv env("HOME", home.path().string());
  test::TempDir work("corvelane-work");
  struct Case {
    fs::path dir;
    fs::path want;
  } cases[] = {{"", home.path()}, {"/nonexistent/folder", home.path()}, {work.path(), work.path()}};
  for (const auto& c : cases) {
    process::Command command("/bin/sleep", {"30"});
    command.dir = c.dir;
    auto started = start(command);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(started.child.pid()) + "/cwd"), c.want) << c.dir;
    started.child.kill();
    EXPECT_TRUE(started.child.reap());
  }
}

// Reads until the output holds `needle`; the test fails when it does not within `wait`.
std::string read_until(platform::pty::Reader& reader, std::string_view needle, std::chrono::seconds wait = 20s) {
  auto waker = reader.waker();
  auto found = std::async(std::launch::async, [&] {
    std::string out;
    char buffer[8192];
    while (out.find(needle) == std::string::npos) {
      auto n = reader.read(buffer, sizeof buffer);
      if (!n || *n == 0) break;
      out.append(buffer, *n);
    }
    return out;
  });
  if (found.wait_for(wait) != std::future_status::ready) {
    ADD_FAILURE() << "no " << needle << " in the output";
    waker.wake();
  }
  return found.get();
}

TEST_F(Pty, ChildLeadsItsSessionOnTheTerminalWithACleanStart) {
  // The server's own state: a descriptor without close-on-exec and SIGPIPE ignored.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto started = start(process::Command("/bin/cat"));
  ::signal(SIGPIPE, old_pipe);
  ::close(leaked);
  pid_t pid = started.child.pid();
  // Once cat copied a line back, its start-up is over and it waits on the terminal.
  auto reader = started.master.reader();
  auto writer = started.master.writer();
  ASSERT_TRUE(reader && writer);
  EXPECT_FALSE(writer->write_all("ping\r"));
  EXPECT_NE(read_until(*reader, "ping\r\nping\r\n").find("ping\r\nping\r\n"), std::string::npos);

  auto stat = stat_fields(pid);
  EXPECT_EQ(stat[5], std::to_string(pid)) << "group";
  EXPECT_EQ(stat[6], std::to_string(pid)) << "session";
  struct stat slave {};
  ASSERT_EQ(::stat(started.master.slave_name().c_str(), &slave), 0);
  EXPECT_EQ(stat[7], std::to_string(slave.st_rdev)) << "controlling terminal";
  EXPECT_EQ(started.master.foreground(), pid);

  std::set<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(entry.path().filename());
    EXPECT_EQ(fs::read_symlink(entry.path()), started.master.slave_name()) << entry.path();
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  // Signals 32 and 33 belong to the C library, whose start of a child leaves them ignored for the
  // new program's C library to take over; no signal of the program's own is ignored.
  constexpr std::uint64_t kLibcSignals = (1ull << 31) | (1ull << 32);
  EXPECT_EQ(std::stoull(proc_field(pid, "SigIgn"), nullptr, 16) & ~kLibcSignals, 0u);
  EXPECT_EQ(proc_field(pid, "SigBlk"), "0000000000000000");

  started.child.kill();
  EXPECT_TRUE(started.child.reap());
}

TEST_F(Pty, ExitCodesOfTheChild) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {{"exit 3", 3}, {"kill -KILL $$", 128 + SIGKILL}, {"kill -TERM $$", 128 + SIGTERM}, {"true", 0}};
  for (const auto& c : cases) {
    auto started = start(process::Command("/bin/sh", {"-c", c.script}));
    // The waiter's order: the end is seen while the process id is still held, then reaped.
    auto ended = started.child.wait_blocking();
    EXPECT_EQ(exit_code(ended), c.code) << c.script;
    EXPECT_EQ(::kill(started.child.pid(), 0), 0) << "reaped too early";
    EXPECT_EQ(exit_code(started.child.reap()), c.code) << c.script;
    EXPECT_TRUE(test::eventually_reaped(started.child.pid()));
  }
  EXPECT_EQ(exit_code(std::unexpected(std::make_error_code(std::errc::no_child_process))), 1);
}

TEST_F(Pty, ResizeReachesTheProcessWhileTheScreenModelStaysBounded) {
  auto started = start(process::Command("/bin/sh", {"-c", "read line; stty size"}));
  auto reader = started.master.reader();
  ASSERT_TRUE(reader);
  auto output = std::async(std::launch::async, [r = std::move(*reader)]() mutable { return read_to_end(std::move(r)); });
  ASSERT_FALSE(started.master.resize({1000, 1000}));
  auto writer = started.master.writer();
  ASSERT_TRUE(writer);
  EXPECT_FALSE(writer->write_all("\r"));
  EXPECT_NE(output.get().find("1000 1000"), std::string::npos);
  EXPECT_EQ(exit_code(started.child.reap()), 0);

  server::terminals::Screen screen;
  screen.resize(1000, 1000);
  EXPECT_EQ(screen.rows(), 500);
  EXPECT_EQ(screen.cols(), 500);
}

TEST_F(Pty, ReaderWokenFromAnotherThreadEnds) {
  auto started = start(process::Command("/bin/sleep", {"30"}));
  auto reader = started.master.reader();
  ASSERT_TRUE(reader);
  auto waker = reader->waker();
  auto ended = std::async(std::launch::async, [&] {
    char buffer[64];
    return reader->read(buffer, sizeof buffer);
  });
  waker.wake();
  auto n = ended.get();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  started.child.kill();
  EXPECT_TRUE(started.child.reap());
}

// Waits until `pid` has `n` children and returns them.
std::vector<pid_t> children(pid_t pid, std::size_t n) {
  std::vector<pid_t> found;
  test::until([&] {
    found = platform::proc::children(pid);
    return found.size() >= n;
  });
  return found;
}

TEST_F(Pty, StopEndsForegroundAndBackgroundJobs) {
  test::TempDir tmp;
  // Job control on: each job runs in a process group of its own, the foreground one owning the
  // terminal.
  auto started = start(process::Command("/bin/bash", {"--norc", "-c", "set -m; sleep 1000 & sleep 999"}));
  pid_t bash = started.child.pid();
  auto jobs = children(bash, 2);
  ASSERT_EQ(jobs.size(), 2u);
  server::terminals::Terminal terminal(tmp / "p.log", {});
  terminal.master = std::move(started.master);
  terminal.pid = bash;
  terminal.stop();
  for (pid_t job : jobs) EXPECT_TRUE(test::eventually_gone(job)) << job;
  // The shell may see its foreground job die and exit before its own SIGKILL lands.
  EXPECT_TRUE(started.child.reap());
  EXPECT_FALSE(terminal.master);
  EXPECT_FALSE(terminal.pid);
  terminal.stop();  // again: nothing left to do
}

TEST_F(Pty, SessionKillEndsAReparentedJobAndTheReaderThenSeesTheEnd) {
  test::TempDir tmp;
  auto started = start(process::Command(
      "/bin/bash", {"--norc", "-c", "set -m; sleep 1000 & echo $! > \"$0\"; echo started", (tmp / "job").string()}));
  auto reader = started.master.reader();
  ASSERT_TRUE(reader);
  auto output = std::async(std::launch::async, [r = std::move(*reader)]() mutable { return read_to_end(std::move(r)); });
  pid_t job = test::read_pid(tmp / "job");
  ASSERT_GT(job, 0);
  EXPECT_EQ(exit_code(started.child.wait_blocking()), 0);
  // The shell ended; its job, reparented and in a group of its own, still holds the terminal.
  EXPECT_FALSE(test::gone(job));

  server::terminals::Terminal terminal(tmp / "p.log", {});
  terminal.master = std::move(started.master);
  terminal.pid = started.child.pid();
  terminal.stop();
  EXPECT_TRUE(test::eventually_gone(job));
  EXPECT_NE(output.get().find("started"), std::string::npos);
  EXPECT_TRUE(started.child.reap());
}

}  // namespace

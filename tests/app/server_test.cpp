// Server state helpers, start and stop, and the headless program run as a real child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <set>

#include "server/app/serve.hpp"
#include "stub.hpp"
#include "support.hpp"

namespace {

using test::Json;

TEST(ServerHelpers, PortFollowsTheTestVariablesOnlyWithTheFakeEngine) {
  struct Case {
    std::optional<std::string> fake, port;
    std::uint16_t expected;
  } cases[] = {
      {std::nullopt, "9000", 8787}, {"1 ", "9000", 8787},  {"true", "9000", 8787}, {"1", "9000", 9000},
      {"1", "+9000", 9000},         {"1", "0", 8787},      {"1", "65536", 8787},   {"1", "-1", 8787},
      {"1", "", 8787},              {"1", " 9000", 8787},  {"1", "65535", 65535},  {"1", std::nullopt, 8787},
      {"1", "90a", 8787},           {"1", "+", 8787},
  };
  for (auto& c : cases) {
    test::ScopedEnv fake("CORVELANE_FAKE_ENGINE", c.fake), port("CORVELANE_TEST_PORT", c.port);
    EXPECT_EQ(server::port(), c.expected) << c.fake.value_or("<unset>") << " / " << c.port.value_or("<unset>");
  }
}

TEST(ServerHelpers, IdsTimesAndStringMembers) {
  std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = server::uid();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    EXPECT_TRUE(server::is_uid(id)) << id;
    seen.insert(id);
  }
  for (std::string other : {"", "0123456789abcdef0123456789abcdef0123", "0123456-89ab-4def-8123-456789abcdef",
                            "01234567-89AB-4def-8123-456789abcdef", "01234567-89ab-4def-8123-456789abcdef0",
                            "../34567-89ab-4def-8123-456789abcdef"})
    EXPECT_FALSE(server::is_uid(other)) << other;
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_TRUE(std::regex_match(server::now(), std::regex(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$)")));
  Json v = {{"a", "x"}, {"n", 3}};
  EXPECT_EQ(server::string(v, "a"), "x");
  EXPECT_EQ(server::string(v, "n"), "");
  EXPECT_EQ(server::string(v, "missing"), "");
  EXPECT_EQ(server::string(Json::array(), "a"), "");
}

TEST(ServerHelpers, DefaultDatabasePathUnderTheDataFolder) {
  struct Case {
    std::optional<std::string> home, xdg;
    std::string expected;
  } cases[] = {
      {"/home/u", std::nullopt, "/home/u/.local/share/com.dravelin.vantrel/corvelane.db"},
      {"/home/u/", std::nullopt, "/home/u/.local/share/com.dravelin.vantrel/corvelane.db"},
      {std::nullopt, std::nullopt, ".local/share/com.dravelin.vantrel/corvelane.db"},
      {"", std::nullopt, ".local/share/com.dravelin.vantrel/corvelane.db"},
      {"/home/u", "/data", "/data/com.dravelin.vantrel/corvelane.db"},
      {"/home/u", "relative", "/home/u/.local/share/com.dravelin.vantrel/corvelane.db"},
  };
  for (auto& c : cases) {
    test::ScopedEnv home("HOME", c.home), xdg("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(server::app::default_db_path().string(), c.expected);
  }
}

TEST(ApiErrors, ConversionsOfFailingSteps) {
  auto throwing = [](auto f) {
    try {
      f();
    } catch (...) {
      return server::ApiError::from_current();
    }
    return server::ApiError{};
  };
  struct Case {
    std::string name;
    server::ApiError error;
    std::uint16_t status;
    std::string message;
    std::size_t logged;  // "Backend error: ..." lines
  };
  test::LogCapture logs;
  std::vector<Case> cases;
  cases.push_back({"missing file", server::ApiError::from_errno(ENOENT), 404, "File not found", 0});
  cases.push_back({"permission", server::ApiError::from_errno(EACCES), 500, "Internal server error", 1});
  cases.push_back({"filesystem not found", throwing([] { auto size = std::filesystem::file_size("/no/such/file/here"); (void)size; }), 404,
                   "File not found", 0});
  cases.push_back({"json", throwing([] { auto value = Json::parse("{"); (void)value; }), 500, "Internal server error", 1});
  cases.push_back({"bad", server::ApiError::bad("Unknown field"), 400, "Unknown field", 0});
  std::size_t expected_lines = 0;
  for (auto& c : cases) {
    EXPECT_EQ(c.error.status, c.status) << c.name;
    EXPECT_EQ(c.error.message, c.message) << c.name;
    EXPECT_EQ(c.error.body(), Json({{"error", c.message}}).dump()) << c.name;
    expected_lines += c.logged;
  }
  std::size_t backend = 0;
  for (auto& line : logs.lines())
    if (line.starts_with("ERROR") && line.find("Backend error: ") != std::string::npos) ++backend;
  EXPECT_EQ(backend, expected_lines);
  EXPECT_EQ(logs.count("Backend error: Permission denied"), 1u);
}

TEST(ServerState, StopBeforeServingPublishesAndStopsWithoutServing) {
  test::TempDir dir;
  test::ScopedEnv fake("CORVELANE_FAKE_ENGINE", "1");
  auto port = test::free_port();
  test::ScopedEnv p("CORVELANE_TEST_PORT", std::to_string(port));
  server::app::Control control;
  control.stop();
  asio::io_context io;
  std::optional<server::Status> result;
  asio::co_spawn(io, server::app::serve(control, dir / "db" / "corvelane.db"),
                 [&](std::exception_ptr, server::Status s) { result = s; });
  io.run();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_TRUE(control.state().has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "db" / "corvelane.db"));
  control.stop();  // a second stop is harmless
}

TEST(ServerState, SecondServerOnTheSamePortFailsBeforeOpeningTheDatabase) {
  test::Server first;
  test::TempDir dir;
  test::LogCapture logs;
  server::app::Control control;
  asio::io_context io;
  std::optional<server::Status> result;
  asio::co_spawn(io, server::app::serve(control, dir / "other.db"),
                 [&](std::exception_ptr, server::Status s) { result = s; });
  io.run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().status, 500);
  EXPECT_EQ(result->error().message, "Internal server error");
  EXPECT_FALSE(std::filesystem::exists(dir / "other.db"));
  bool cannot_listen = false;
  for (auto& line : logs.lines())
    if (line.find("Cannot listen on 127.0.0.1:" + std::to_string(first.port()) + ": ") != std::string::npos)
      cannot_listen = true;
  EXPECT_TRUE(cannot_listen);
}


// The threads of the process `pid`, as /proc lists them now.
std::set<pid_t> threads_of(pid_t pid) {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    out.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  return out;
}

// What a server killed while it starts a program leaves behind, made through ptrace: every thread
// of the server `pid` is traced, the first child it starts is held stopped before it has run an
// instruction of its own (it holds a copy of the server's descriptors, the listener among them,
// until it closes them to run its program), and the server is then killed. The child goes on
// when it is released. All of it from the thread that made it.
class KilledWhileStarting {
 public:
  // False in `traced` where this process may not trace the server.
  explicit KilledWhileStarting(pid_t pid) : pid_(pid) {
    // Threads that start while the first are being traced are traced with their parent.
    for (std::set<pid_t> seen; seen != threads_of(pid);) {
      for (pid_t tid : threads_of(pid)) {
        if (seen.contains(tid)) continue;
        seen.insert(tid);
        if (::ptrace(PTRACE_SEIZE, tid, nullptr,
                     PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_EXITKILL) != 0)
          return;
        threads_.insert(tid);
      }
    }
    traced = true;
  }
  bool traced = false;

  // Lets the traced threads run until one of them has started a child, which stays stopped; then
  // kills the server and collects its threads (its leader is left to its parent). False when no
  // child came within `wait`.
  bool catch_child_and_kill(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (child_ == 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t tid = ::waitpid(-1, &status, __WALL | WNOHANG);
      if (tid <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (!WIFSTOPPED(status)) {
        threads_.erase(tid);
        continue;
      }
      const int event = status >> 16;
      if (event == PTRACE_EVENT_STOP && !threads_of(pid_).contains(tid)) {
        child_ = tid;  // a new child's first stop: it stays there
        continue;
      }
      if (event == PTRACE_EVENT_CLONE) {
        unsigned long thread = 0;
        ::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &thread);
        threads_.insert(static_cast<pid_t>(thread));
      }
      // A thread's first stop, the report of a start, or a signal, which it is given as it came.
      int signal = event == 0 ? WSTOPSIG(status) : 0;
      ::ptrace(PTRACE_CONT, tid, nullptr, signal);
    }
    kill_server();
    return child_ != 0;
  }

  // Lets the child go on.
  void release() {
    if (child_ != 0) ::ptrace(PTRACE_DETACH, child_, nullptr, 0);
    child_ = 0;
  }

  ~KilledWhileStarting() {
    kill_server();
    release();
  }

 private:
  // Kills the server and collects its traced threads, which its leader waits for.
  void kill_server() {
    if (!traced || killed_) return;
    killed_ = true;
    ::kill(pid_, SIGKILL);
    test::until([&] {
      for (pid_t tid : threads_of(pid_))
        if (tid != pid_) ::waitpid(tid, nullptr, __WALL | WNOHANG);
      return threads_of(pid_).size() <= 1;
    });
  }

  pid_t pid_;
  std::set<pid_t> threads_;
  pid_t child_ = 0;
  bool killed_ = false;
};

class HeadlessProgram : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> env(std::optional<std::string> db) {
    return {{"HOME", home_.path().string()},
            {"CORVELANE_FAKE_ENGINE", "1"},
            {"CORVELANE_TEST_PORT", std::to_string(port_)},
            {"CORVELANE_DB", db},
            {"XDG_DATA_HOME", std::nullopt}};
  }
  test::TempDir home_;
  unsigned short port_ = test::free_port();
};

TEST_F(HeadlessProgram, StopsWithStatusZeroOnEitherSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    test::Program program({.env = env((home_ / ("db-" + std::to_string(sig)) / "corvelane.db").string())});
    ASSERT_TRUE(test::wait_for_server(port_));
    EXPECT_EQ(test::Client(port_).get("/nothing").status, 404);
    // A broken pipe does not end the program.
    program.signal(SIGPIPE);
    EXPECT_EQ(test::Client(port_).get("/nothing").status, 404);
    program.signal(sig);
    // A second signal during the stop changes nothing.
    program.signal(sig == SIGTERM ? SIGINT : SIGTERM);
    EXPECT_EQ(program.wait(), 0) << sig;
    auto err = test::split_err(program.err());
    EXPECT_EQ(err.other, std::vector<std::string>{});
    EXPECT_EQ(err.messages("ERROR"), std::vector<std::string>{});
    EXPECT_EQ(test::Client(port_).get("/nothing").status, 0);  // nothing listens any more
  }
}

TEST_F(HeadlessProgram, DefaultDatabaseLivesUnderTheHomeDataFolder) {
  test::Program program({.env = env(std::nullopt)});
  ASSERT_TRUE(test::wait_for_server(port_));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
  EXPECT_TRUE(std::filesystem::exists(home_ / ".local/share/com.dravelin.vantrel/corvelane.db"));
}

// A process that listens on `port` and never started a program of its own: the child of a
// Python program that forked it and ended. Its id, 0 when it did not start.
pid_t forked_listener(unsigned short port, const std::filesystem::path& dir) {
  const std::string file = (dir / "pid").string();
  std::string code = "import os, socket, time\n"
                     "s = socket.socket()\n"
                     "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                     "s.bind(('127.0.0.1', " + std::to_string(port) + "))\n"
                     "s.listen(8)\n"
                     "if os.fork() == 0:\n"
                     "    open('" + file + ".part', 'w').write(str(os.getpid()))\n"
                     "    os.rename('" + file + ".part', '" + file + "')\n"
                     "    time.sleep(120)\n"
                     "os._exit(0)\n";
  pid_t parent = test::spawn_group_leader({"/usr/bin/python3", "-c", code});
  ::waitpid(parent, nullptr, 0);
  return test::read_pid(file);
}

TEST_F(HeadlessProgram, FailureLines) {
  {
    // The port is taken by a running process, which is not waited for: by this one, or by the
    // child of another program that never started a program of its own.
    test::Server other;
    test::TempDir dir;
    const unsigned short forked_port = test::free_port();
    const pid_t forked = forked_listener(forked_port, dir.path());
    ASSERT_GT(forked, 0);
    for (unsigned short taken : {other.port(), forked_port}) {
      auto e = env((home_ / "a.db").string());
      e["CORVELANE_TEST_PORT"] = std::to_string(taken);
      test::Program program({.env = e});
      EXPECT_EQ(program.wait(), 1);
      auto err = test::split_err(program.err());
      EXPECT_EQ(err.other, (std::vector<std::string>{"Vantrel server failed: Internal server error"}));
      auto errors = err.messages("ERROR");
      ASSERT_FALSE(errors.empty());
      EXPECT_TRUE(errors[0].starts_with("Cannot listen on 127.0.0.1:" + std::to_string(taken) + ": ")) << errors[0];
      EXPECT_EQ(err.messages("WARN"), std::vector<std::string>{}) << taken;
      EXPECT_FALSE(std::filesystem::exists(home_ / "a.db"));
    }
    ::kill(forked, SIGKILL);
  }
  struct Case {
    std::string db, line;
  } cases[] = {
      {"", "Vantrel server failed: File not found"},
      {"/", "Vantrel server failed: Internal server error"},
  };
  for (const auto& c : cases) {
    test::Program program({.env = env(c.db)});
    EXPECT_EQ(program.wait(), 1);
    // The failure line comes last, after the log lines that led to it.
    auto err = test::split_err(program.err());
    EXPECT_EQ(err.other, std::vector<std::string>{c.line}) << c.db;
  }
}

// Every log record is one line on standard error, formatted as the desktop log formats it;
// standard output stays silent.
TEST_F(HeadlessProgram, LogsOnStandardErrorOneLinePerRecord) {
  test::TempDir out;
  test::Program program({.env = env((home_ / "db" / "log.db").string()), .out = out / "stdout"});
  ASSERT_TRUE(test::wait_for_server(port_));
  // A refused Host header is a warning of the guard.
  auto refused = test::Client(port_).request("GET", "/workspaces", "", {{"Host", "example.com"}});
  EXPECT_EQ(refused.status, 403);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
  auto err = test::split_err(program.err());
  EXPECT_EQ(err.other, std::vector<std::string>{});
  std::vector<std::string> seen;
  for (const auto& line : err.log) seen.push_back(line.level + " " + line.target + ": " + line.message);
  auto has = [&](const std::string& wanted) { return std::find(seen.begin(), seen.end(), wanted) != seen.end(); };
  EXPECT_TRUE(has("INFO app_lib::server: Vantrel backend listening on 127.0.0.1:" + std::to_string(port_)))
      << testing::PrintToString(seen);
  EXPECT_TRUE(has("WARN app_lib::server::routes: Rejected non-local API origin or host"))
      << testing::PrintToString(seen);
  EXPECT_EQ(test::read_file(out / "stdout"), "");
}

// Refusals that another local user's program, or any web page in the owner's browser, can repeat
// at will add a few lines to the log, never one each: the first is logged at once under its own
// reason, those after it are counted, and the count is written when a minute has passed or at the
// stop. Every refusal is still answered 403 with the same message.
TEST_F(HeadlessProgram, FloodsOfRefusalsAreLoggedAtABoundedRateWithTheirCount) {
  const std::string other_user = "Refused a loopback connection of another local user";
  const std::string non_local = "Rejected non-local API origin or host";
  test::OtherUser other;
  // The client, where the other user can read it.
  test::TempDir dir;
  test::write_file(dir / "client.py",
                   test::read_file(std::filesystem::path(CORVELANE_STUB_AGENT).parent_path() / "refused-client"));
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir / "client.py").c_str(), 0644);
  struct Case {
    std::string name;
    bool as_other;
    int connections;
    std::string gap, origin, logged, not_logged;
  } cases[] = {
      {"a page's requests of a foreign origin", false, 400, "0", "http://evil.example", non_local, other_user},
      {"another user's burst", true, 400, "0", "", other_user, non_local},
      {"another user's drip", true, 20, "0.1", "", other_user, non_local},
  };
  for (const auto& c : cases) {
    if (c.as_other && !other.made()) GTEST_SKIP() << "cannot add a local account (needs root and useradd)";
    test::Program program({.env = env((home_ / "db" / "flood.db").string())});
    ASSERT_TRUE(test::wait_for_server(port_));
    auto began = std::chrono::steady_clock::now();
    std::string command = "/usr/bin/python3 " + (dir / "client.py").string() + " " + std::to_string(port_) + " " +
                          std::to_string(c.connections) + " " + c.gap + " '" + c.origin + "'";
    std::string printed = test::sh(c.as_other ? other.run(command) : command);
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(printed, "forbidden=" + std::to_string(c.connections) + "\n") << c.name;
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << c.name;
    // Each line stands for one refusal, or for the count it names.
    std::size_t lines = 0;
    long long counted = 0;
    const std::string more = " more since the last such line)";
    for (const auto& line : test::split_err(program.err()).log) {
      EXPECT_FALSE(line.message.starts_with(c.not_logged)) << c.name << ": " << line.message;
      if (!line.message.starts_with(c.logged)) continue;
      EXPECT_EQ(line.level, "WARN") << c.name;
      ++lines;
      if (line.message == c.logged) {
        ++counted;
      } else if (line.message.starts_with(c.logged + " (") && line.message.ends_with(more)) {
        auto n = line.message.substr(c.logged.size() + 2);
        counted += std::stoll(n.substr(0, n.size() - more.size()));
      } else {
        ADD_FAILURE() << c.name << ": " << line.message;
      }
    }
    // The first line, one a minute while they come, and the count at the stop.
    EXPECT_GE(lines, 1u) << c.name;
    EXPECT_LE(lines, 2u + static_cast<std::size_t>(minutes)) << c.name;
    EXPECT_EQ(counted, c.connections) << c.name;
  }
}

TEST_F(HeadlessProgram, RequestInFlightAtStopIsAnswered) {
  test::Program program({.env = env((home_ / "db" / "c.db").string())});
  ASSERT_TRUE(test::wait_for_server(port_));
  int fd = test::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  std::string head = "POST /nothing HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                     "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n12345";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  // The server has read the head and waits for the rest of the body when the stop begins; the
  // rest comes once it no longer takes connections.
  ASSERT_TRUE(test::until([&] { return test::peer_read_all(fd); }));
  program.signal(SIGTERM);
  ASSERT_TRUE(test::until([&] { return !test::port_answers(port_); }));
  ::send(fd, "67890", 5, MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
  EXPECT_NE(answer.find(R"({"error":"Not found"})"), std::string::npos);
  EXPECT_EQ(program.wait(), 0);
}

// A server killed while it starts a program leaves its listener behind in the child it was
// starting, which holds a copy of the server's descriptors until it closes them to run its own
// program: the port stays taken after the server has gone. A start meanwhile waits for that
// listener to go, with one line in the log, and then serves; a stop ends the wait.
TEST_F(HeadlessProgram, AStartWaitsForTheListenerThatAKilledServerLeftBehind) {
  test::TempDir work;
  test::init_repo(work.path());
  const auto vars = env((home_ / "db" / "left.db").string());
  test::Program first({.env = vars});
  ASSERT_TRUE(test::wait_for_server(port_));
  KilledWhileStarting killed(first.pid());
  if (!killed.traced) GTEST_SKIP() << "this process may not trace the server";
  // Adding a workspace makes the server run git.
  auto adding = std::async(std::launch::async, [&] {
    return test::Client(port_).post("/workspaces", {{"path", work.path().string()}, {"name", "w"}}).status;
  });
  ASSERT_TRUE(killed.catch_child_and_kill(std::chrono::seconds(10)));
  EXPECT_EQ(first.wait(), 128 + SIGKILL);
  ASSERT_FALSE(test::port_free(port_)) << "the killed server's listener is still there";

  // Two starts wait for it; a stop ends the one it reaches without serving.
  test::Program second({.env = vars});
  test::Program stopped({.env = vars});
  const std::string waiting = "127.0.0.1:" + std::to_string(port_) +
                              " is still held by what is left of a program that ended; waiting up to 10 s for it to be let go";
  std::string err, stopped_err;
  EXPECT_TRUE(test::until([&] {
    err += second.err();
    stopped_err += stopped.err();
    return err.find(waiting) != std::string::npos && stopped_err.find(waiting) != std::string::npos;
  }));
  EXPECT_EQ(second.wait(std::chrono::milliseconds(0)), -1) << err;
  stopped.signal(SIGTERM);
  EXPECT_EQ(stopped.wait(), 0) << stopped_err;
  EXPECT_EQ(test::split_err(stopped_err + stopped.err()).messages("ERROR"), std::vector<std::string>{});
  killed.release();
  // The request's connection was the child's too: it ends with the child's copy.
  EXPECT_EQ(adding.get(), 0);
  ASSERT_TRUE(test::wait_for_server(port_));
  EXPECT_EQ(test::Client(port_).get("/workspaces").status, 200);
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(), 0);
  err += second.err();
  auto warnings = test::split_err(err).messages("WARN");
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), waiting), 1) << testing::PrintToString(warnings);
  EXPECT_EQ(test::split_err(err).messages("ERROR"), std::vector<std::string>{});
}

TEST_F(HeadlessProgram, StopDuringARunningAgentPaneRaisesNoFailure) {
  test::Stub stub;
  stub.set("run.sleep", "600");
  test::TempDir work;
  auto vars = env((home_ / "db" / "p.db").string());
  vars["STUB_CONTROL"] = stub.control().string();
  vars["CORVELANE_CLAUDE_BIN"] = CORVELANE_STUB_AGENT;
  vars["SHELL"] = "/bin/bash";
  test::Client client(port_);
  pid_t agent = 0;
  {
    test::Program program({.env = vars});
    ASSERT_TRUE(test::wait_for_server(port_));
    auto workspace = test::add_workspace(client, work.path());
    auto res = client.post("/panes", {{"workspaceId", workspace["id"]}, {"kind", "agent"}, {"engine", "claude"}});
    ASSERT_EQ(res.status, 200) << res.body;
    ASSERT_TRUE(test::until([&] { return !stub.runs().empty(); }));
    ASSERT_EQ(stub.runs().size(), 1u);
    agent = stub.runs()[0].pid;
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
  }
  EXPECT_TRUE(test::eventually_gone(agent));
  test::Program again({.env = vars});
  ASSERT_TRUE(test::wait_for_server(port_));
  auto notifications = client.get("/notifications");
  ASSERT_EQ(notifications.status, 200);
  EXPECT_EQ(notifications.json(), test::Json::array());
  auto panes = client.get("/panes").json();
  ASSERT_EQ(panes.size(), 1u);
  EXPECT_EQ(panes[0]["alive"], false);
  EXPECT_EQ(panes[0]["status"], "idle");
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0);
}

}  // namespace

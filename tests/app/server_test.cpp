// Server state helpers, start and stop, and the headless program run as a real child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <regex>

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
    ASSERT_TRUE(test::wait_for_port(port_));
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
  ASSERT_TRUE(test::wait_for_port(port_));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
  EXPECT_TRUE(std::filesystem::exists(home_ / ".local/share/com.dravelin.vantrel/corvelane.db"));
}

TEST_F(HeadlessProgram, FailureLines) {
  {
    // The port is taken.
    test::Server other;
    auto e = env((home_ / "a.db").string());
    e["CORVELANE_TEST_PORT"] = std::to_string(other.port());
    test::Program program({.env = e});
    EXPECT_EQ(program.wait(), 1);
    auto err = test::split_err(program.err());
    EXPECT_EQ(err.other, (std::vector<std::string>{"Vantrel server failed: Internal server error"}));
    auto errors = err.messages("ERROR");
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(errors[0].starts_with("Cannot listen on 127.0.0.1:" + std::to_string(other.port()) + ": "))
        << errors[0];
    EXPECT_FALSE(std::filesystem::exists(home_ / "a.db"));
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
  ASSERT_TRUE(test::wait_for_port(port_));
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
    ASSERT_TRUE(test::wait_for_port(port_));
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
  ASSERT_TRUE(test::wait_for_port(port_));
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

TEST_F(HeadlessProgram, StopDuringARunningAgentPaneRaisesNoFailure) {
  test::Stub stub;
  stub.set("run.sleep", "60");
  test::TempDir work;
  auto vars = env((home_ / "db" / "p.db").string());
  vars["STUB_CONTROL"] = stub.control().string();
  vars["CORVELANE_CLAUDE_BIN"] = CORVELANE_STUB_AGENT;
  vars["SHELL"] = "/bin/bash";
  test::Client client(port_);
  pid_t agent = 0;
  {
    test::Program program({.env = vars});
    ASSERT_TRUE(test::wait_for_port(port_));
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
  ASSERT_TRUE(test::wait_for_port(port_));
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

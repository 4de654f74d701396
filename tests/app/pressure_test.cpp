// The programs under pressure, as real child processes: request bodies that cost much to read,
// floods of terminal WebSockets and stalled event streams, the stop meanwhile, little address
// space, and few threads.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using test::Json;

// The resident memory of a process, in MB.
long resident_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) / 1024;
  return -1;
}

// Sends all of `bytes`; false when the connection failed first.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether the server's end of each connection (whose client ends are `fds`) to `port` has been
// accepted and has no unread byte left in the kernel: the server has read all that was sent. Read
// from the kernel's table of IPv4 TCP sockets.
bool all_read(unsigned short port, const std::vector<int>& fds) {
  auto hex_port = [](unsigned short p) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", p);
    return std::string(buf);
  };
  std::map<std::string, bool> read;  // by the client's port
  for (int fd : fds) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
    read[hex_port(ntohs(addr.sin_port))] = false;
  }
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  const std::string local = "0100007F:" + hex_port(port);
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string sl, own, remote, state, queues;
    if (!(row >> sl >> own >> remote >> state >> queues) || own != local) continue;
    auto it = read.find(remote.substr(remote.find(':') + 1));
    if (it != read.end()) it->second = queues.substr(queues.find(':') + 1) == "00000000";
  }
  for (auto& [client, done] : read)
    if (!done) return false;
  return true;
}

class ProgramUnderPressure : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> env() {
    return {{"HOME", home_.path().string()},
            {"CORVELANE_FAKE_ENGINE", "1"},
            {"CORVELANE_TEST_PORT", std::to_string(port_)},
            {"CORVELANE_DB", (home_ / "data" / "corvelane.db").string()},
            {"SHELL", "/bin/sh"},
            {"XDG_DATA_HOME", std::nullopt}};
  }
  // A POST /workspaces whose "path" is an array of `count` copies of `element`: a body of a few
  // MiB that makes a value of very many small parts.
  std::string many_parts(std::string_view element, std::size_t count) const {
    std::string body = R"({"path":[)";
    body.reserve(body.size() + count * (element.size() + 1) + 2);
    for (std::size_t i = 0; i < count; ++i) {
      if (i) body += ',';
      body += element;
    }
    body += "]}";
    return "POST /workspaces HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // Sends each request on a connection of its own, all at once; the open connections.
  std::vector<int> send_each(const std::vector<std::string>& requests) const {
    std::vector<int> fds(requests.size(), -1);
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < requests.size(); ++i)
      senders.emplace_back([&, i] {
        fds[i] = test::connect_loopback(port_);
        if (fds[i] >= 0 && !send_all(fds[i], requests[i])) {
          ::close(fds[i]);
          fds[i] = -1;
        }
      });
    for (auto& t : senders) t.join();
    return fds;
  }
  // Reads each connection's answer and closes it; the status lines.
  static std::vector<std::string> answers(std::vector<int>& fds, std::chrono::milliseconds wait) {
    std::vector<std::string> lines;
    for (int& fd : fds) {
      auto got = fd < 0 ? std::string() : test::read_until(fd, "\r\n", wait);
      lines.push_back(got.substr(0, got.find("\r\n")));
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    return lines;
  }
  // How a program under pressure ended.
  struct Ending {
    bool answered = false;  // it answered on the port first
    int status = -1;        // its exit status; -1 while it still runs
  };
  // Waits until `program` answers HTTP on the port or ends. One that answers is asked to stop
  // (SIGTERM) unless it failed meanwhile, and waited for.
  Ending run_out(test::Program& program) const {
    Ending end;
    if (!test::until([&] { return (end.status = program.wait(10ms)) != -1 || test::server_answers(port_); }, 20s)) {
      ADD_FAILURE() << "it neither answers nor ends";
      return end;
    }
    if (end.status != -1) return end;
    end.answered = true;
    // It answers and SIGTERM ends it, or it fails while answering or stopping and ends with its
    // failure line.
    if (test::Client(port_).get("/workspaces").status != 0) program.signal(SIGTERM);
    end.status = program.wait(10s);
    if (end.status == -1) ADD_FAILURE() << "still running";
    return end;
  }
  test::TempDir home_;
  unsigned short port_ = test::free_port();
};

const std::string kBadRequest = "HTTP/1.1 400 Bad Request";

// A body of a million empty objects is read in time linear in its size: eight of them at once
// do not hold the stop up.
TEST_F(ProgramUnderPressure, TheStopEndsTheProgramWithinSecondsWhileLargeBodiesAreRead) {
  test::Program program({.env = env()});
  ASSERT_TRUE(test::wait_for_server(port_));
  auto fds = send_each(std::vector<std::string>(8, many_parts("{}", 1'000'000)));
  for (int fd : fds) ASSERT_GE(fd, 0);
  // Every byte of the eight bodies is in the server's hands.
  ASSERT_TRUE(test::until([&] { return all_read(port_, fds); }, 20s));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(test::kHang), 0);
  // Each was answered before the program ended.
  for (auto& line : answers(fds, 1s)) EXPECT_EQ(line, kBadRequest);
}

// A body nested deeper than 128 levels is refused before any value is built, and the memory that
// large bodies took while they were read is given back once they are answered.
TEST_F(ProgramUnderPressure, MemoryComesBackOnceLargeBodiesAreAnswered) {
  test::Program program({.env = env()});
  ASSERT_TRUE(test::wait_for_server(port_));
  // The memory that any body leaves in use is in use before the measure.
  auto fds = send_each({many_parts("[]", 100'000)});
  EXPECT_EQ(answers(fds, 10s)[0], kBadRequest);
  const long start = resident_mb(program.pid());
  ASSERT_GT(start, 0);

  std::string deep = "POST /workspaces HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                     "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 3145728\r\n\r\n" +
                     std::string(3 * 1024 * 1024, '[');
  fds = send_each(std::vector<std::string>(4, deep));
  for (auto& line : answers(fds, 10s)) EXPECT_EQ(line, kBadRequest);
  fds = send_each(std::vector<std::string>(16, many_parts("[]", 1'000'000)));
  for (auto& line : answers(fds, 60s)) EXPECT_EQ(line, kBadRequest);
  // Kept, the bodies' memory is hundreds of megabytes; on a loaded machine more of the pool's
  // threads read bodies at once, and each keeps a little of its own arena.
  long now = 0;
  EXPECT_TRUE(test::until([&] { return (now = resident_mb(program.pid())) <= start + 32; }, 10s))
      << start << " MB before the bodies, " << now << " MB after";
}

// Terminal WebSockets by the thousand, or stalled activity streams by the hundred: once they are
// gone, the resident memory is back within 10 MB of where it was.
TEST_F(ProgramUnderPressure, MemoryComesBackAfterFloodsOfTerminalSocketsOrStalledStreams) {
  struct Case {
    std::string name;
    bool stream;
    int floods, count;
  } cases[] = {{"terminal WebSockets", false, 3, 3000}, {"stalled activity streams", true, 1, 200}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vars = env();
    vars["CORVELANE_DB"] = (home_ / c.name / "corvelane.db").string();
    test::Program program({.env = vars});
    ASSERT_TRUE(test::wait_for_server(port_));
    test::Client client(port_);
    test::TempDir folder;
    auto workspace = test::add_workspace(client, folder.path());
    std::string request;
    if (c.stream) {
      // Threads make the stream's first message large.
      for (int i = 0; i < 600; ++i) {
        auto made = client.post("/threads", {{"workspaceId", workspace["id"]},
                                             {"engine", "claude"},
                                             {"model", "m1"},
                                             {"effort", "max"},
                                             {"mode", "build"}});
        ASSERT_EQ(made.status, 200) << made.body;
      }
      request = "GET /activity/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    } else {
      auto pane = client.post("/panes", Json{{"workspaceId", workspace["id"]}, {"kind", "shell"}});
      ASSERT_EQ(pane.status, 200) << pane.body;
      request = "GET /panes/" + pane.json()["pane"]["id"].get<std::string>() +
                "/terminal HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    }
    // A flood opens its connections, waits until each is answered, and closes them all. A
    // stream's client reads no more than the head: the rest of the stream stays with the server.
    auto flood = [&](int count) {
      std::vector<int> fds;
      for (int i = 0; i < count; ++i) {
        int fd = test::connect_loopback(port_);
        ASSERT_GE(fd, 0) << i;
        if (c.stream) {
          int size = 4096;
          ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        fds.push_back(fd);
        ASSERT_TRUE(send_all(fd, request));
      }
      for (int fd : fds) {
        auto head = test::read_until(fd, "\r\n", 20s);
        EXPECT_TRUE(head.starts_with(c.stream ? "HTTP/1.1 200" : "HTTP/1.1 101")) << head.substr(0, 80);
      }
      for (int fd : fds) ::close(fd);
    };
    // The memory that any connection leaves in use is in use before the measure.
    flood(c.count / 20);
    const long start = resident_mb(program.pid());
    ASSERT_GT(start, 0);
    for (int round = 0; round < c.floods; ++round) flood(c.count);
    long now = 0;
    EXPECT_TRUE(test::until([&] { return (now = resident_mb(program.pid())) <= start + 10; }, 15s))
        << start << " MB before, " << now << " MB after";
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
  }
}

// However little address space the program has, it either serves (and SIGTERM ends it) or exits
// at once with its failure line; it never holds its port without answering. The desktop program is
// not in this table: the web engine it links reserves GBs of address space, as it loads and as it
// starts, and ends the process under any limit that would leave its runtime short.
TEST_F(ProgramUnderPressure, WithLittleAddressSpaceItServesOrExitsWithItsFailureLine) {
  for (long kib : {40'000L, 120'000L, 200'000L, 240'000L, 400'000L}) {
    SCOPED_TRACE("ulimit -v " + std::to_string(kib));
    test::Program program(
        {.env = env(), .runner = {"/usr/bin/prlimit", "--as=" + std::to_string(kib * 1024), "--"}});
    auto [answered, exited] = run_out(program);
    ASSERT_NE(exited, -1);
    if (answered && exited == 0) continue;
    auto err = test::split_err(program.err());
    ASSERT_FALSE(err.other.empty()) << "exit " << exited;
    if (exited == 101) {
      EXPECT_NE(err.other.back().find("Failed building the Runtime"), std::string::npos) << err.other.back();
    } else {
      EXPECT_EQ(exited, 1);
      EXPECT_TRUE(err.other.back().starts_with("Vantrel server failed: ")) << err.other.back();
    }
  }
}

// However few threads it may have, each program either serves (and SIGTERM ends it) or exits with
// its failure line. With too few for its runtime, it says so before anything of it ran: no port,
// no database, no folder. The desktop program runs without a display, which it needs only after
// its runtime is built.
TEST_F(ProgramUnderPressure, WithFewThreadsEachProgramServesOrExitsWithItsFailureLine) {
  const std::string kRuntime = "Failed building the Runtime: ";
  struct Case {
    std::string name, binary;
    // The start of the line of its other failures, and their status.
    std::string failed;
    int status;
  } cases[] = {{"corvelane-server", CORVELANE_SERVER_BIN, "Vantrel server failed: ", 1},
               {"vantrel", CORVELANE_DESKTOP_BIN, "Vantrel: ", 101}};
  // Two and five are too few for any runtime: its blocking pool alone has four threads.
  for (auto& c : cases) {
    for (int max : {2, 5, 12, 24, 48, 4096}) {
      SCOPED_TRACE(c.name + " with at most " + std::to_string(max) + " threads");
      test::ThreadLimit limit(max);
      if (!limit.made()) GTEST_SKIP() << "cannot make a pids control group (needs root and the pids controller)";
      test::TempDir home;
      std::map<std::string, std::optional<std::string>> vars = {
          {"HOME", home.path().string()},
          {"CORVELANE_FAKE_ENGINE", "1"},
          {"CORVELANE_TEST_PORT", std::to_string(port_)},
          {"CORVELANE_DB", (home / "data" / "corvelane.db").string()},
          {"SHELL", "/bin/sh"}};
      for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
        vars[name] = std::nullopt;
      test::Program program({.binary = c.binary, .env = vars, .runner = limit.runner()});
      auto [answered, exited] = run_out(program);
      ASSERT_NE(exited, -1);
      if (answered) ASSERT_GT(max, 5) << "it answers with too few threads for its runtime";
      if (answered && exited == 0) continue;
      auto err = test::split_err(program.err());
      ASSERT_FALSE(err.other.empty()) << "exit " << exited;
      const std::string& line = err.other.back();
      if (max <= 5 || line.find(kRuntime) != std::string::npos) {
        EXPECT_EQ(exited, 101);
        EXPECT_TRUE(line.starts_with(c.name == "vantrel" ? "Vantrel: " + kRuntime : kRuntime)) << line;
        EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "something was made before the runtime";
      } else {
        EXPECT_EQ(exited, c.status);
        EXPECT_TRUE(line.starts_with(c.failed)) << line;
      }
    }
  }
}

}  // namespace

// The server's threads do not grow with its terminals or its polled workspaces: the program
// `corvelane-server`, on four cores, with 100 live shell panes and 100 workspaces watched by
// polling.
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../loopback.hpp"
#include "../support.hpp"

namespace {

using namespace std::chrono_literals;
using test::Json;
namespace fs = std::filesystem;

int threads_of(pid_t pid) {
  int count = 0;
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count;
}

// Runs the calling thread (and what it starts) on at most four of its cores until it goes.
class FourCores {
 public:
  FourCores() {
    CPU_ZERO(&saved_);
    pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_);
    cpu_set_t four;
    CPU_ZERO(&four);
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 4; ++c)
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &four);
        ++n;
      }
    pthread_setaffinity_np(pthread_self(), sizeof four, &four);
  }
  ~FourCores() { pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_;
};

TEST(TerminalThreads, AHundredPanesAndPolledWorkspacesStayUnderThirtyTwoThreads) {
  constexpr int kCount = 100;
  test::TempDir home{"corvelane-threads-home"};
  test::TempDir work{"corvelane-threads-work"};
  unsigned short port = test::free_port();
  std::optional<test::Program> program;
  {
    FourCores pinned;
    program.emplace(test::Program::Options{.live_home = std::nullopt,
                                           .env = {{"HOME", home.path().string()},
                                                   {"CORVELANE_FAKE_ENGINE", "1"},
                                                   {"CORVELANE_TEST_PORT", std::to_string(port)},
                                                   {"CORVELANE_DB", (home / "data" / "corvelane.db").string()},
                                                   {"CORVELANE_POLL_WATCHER", "1"},
                                                   {"XDG_DATA_HOME", std::nullopt},
                                                   {"SHELL", "/bin/bash"}},
                                           .terminal = {}});
  }
  ASSERT_TRUE(test::wait_for_server(port));
  test::Client client(port);
  std::vector<fs::path> folders;
  for (int i = 0; i < kCount; ++i) {
    fs::path folder = folders.emplace_back(work / ("ws" + std::to_string(i)));
    test::init_repo(folder);
    test::write_file(folder / "file.txt", "text\n");
    Json workspace = test::add_workspace(client, folder, "ws" + std::to_string(i));
    auto made = client.post("/panes", Json{{"workspaceId", workspace["id"]}, {"kind", "shell"}});
    ASSERT_EQ(made.status, 200) << made.body;
  }
  // Every pane runs.
  int alive = 0;
  EXPECT_TRUE(test::until(
      [&] {
        alive = 0;
        for (const auto& pane : client.get("/panes").json())
          if (pane.value("alive", false)) ++alive;
        return alive == kCount;
      },
      60s));
  ASSERT_EQ(alive, kCount);
  // Every watch has taken its first snapshot, and its rescan finds a change that its check
  // announces.
  test::EventStream activity(port, "/activity/stream");
  ASSERT_TRUE(activity.next());
  for (const auto& folder : folders) test::write_file(folder / "changed.txt", "new\n");
  std::set<std::string> announced;
  while (announced.size() < static_cast<std::size_t>(kCount)) {
    auto event = activity.next(60s);
    ASSERT_TRUE(event) << announced.size() << " workspaces announced their change";
    if ((*event)["type"] == "git.changed") announced.insert((*event)["workspaceId"].get<std::string>());
  }
  EXPECT_LT(threads_of(program->pid()), 32);
  // The program's stop ends every pane's shell.
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
}

}  // namespace

// Opening workspace folders in external applications, showing files in the file manager, and
// the detached start of those applications.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "platform/desktop.hpp"
#include "server/app/serve.hpp"
#include "server/external/open.hpp"
#include "support.hpp"

namespace {

using test::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of stand-in applications. Each one, when run, writes its name, its working folder
// and its arguments (one a line, then "end") to marks/<name>.out.
class FakeApps {
 public:
  explicit FakeApps(const std::vector<std::string>& commands) : dir_("corvelane-apps") {
    fs::create_directories(bin());
    fs::create_directories(marks());
    for (const auto& c : commands) add(c);
  }
  void add(const std::string& command, bool executable = true) {
    fs::path p = bin() / command;
    test::write_file(p, "#!/bin/sh\n{ echo \"${0##*/}\"; pwd; for a in \"$@\"; do echo \"$a\"; done; echo end; } > '" +
                            (marks() / (command + ".out")).string() + "'\n");
    fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path marks() const { return dir_ / "marks"; }
  // The lines an application wrote (name, working folder, arguments), once it has run.
  std::vector<std::string> ran(const std::string& command) const {
    fs::path out = marks() / (command + ".out");
    std::vector<std::string> lines;
    bool ended = test::until([&] {
      lines.clear();
      std::ifstream in(out);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return !lines.empty() && lines.back() == "end";
    });
    if (!ended) return {};
    lines.pop_back();
    return lines;
  }
  bool anything_ran() const { return !fs::is_empty(marks()); }
  // How many processes run one of the applications now.
  std::size_t running() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      // A process may end while it is read: it then reads as empty.
      n += test::read_file(entry.path() / "cmdline").find(bin().string()) != std::string::npos;
    }
    return n;
  }

 private:
  test::TempDir dir_;
};

// The openings a server's opener was asked for.
struct Recorder {
  std::mutex mutex;
  std::vector<server::external::Opening> openings;

  void attach(const test::Server& server) {
    server.state().open_apps->runner = [this](const server::external::Opening& o) -> std::expected<void, std::error_code> {
      std::lock_guard lock(mutex);
      openings.push_back(o);
      return {};
    };
  }
  std::vector<std::pair<std::string, std::string>> taken() {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& o : openings) out.emplace_back(o.app, o.path.string());
    openings.clear();
    return out;
  }
};

// A workspace with one tab of two panes: one with a worktree of its own, one without.
struct Workspace {
  test::TempDir folder{"corvelane-ws"};
  test::TempDir worktree{"corvelane-wt"};
  std::string id = server::uid();

  explicit Workspace(const test::Server& server) {
    fs::create_directories(folder / "sub");
    test::write_file(folder / "file.txt", "x");
    auto inner = server.state().lock();
    EXPECT_TRUE(inner->updated(server::Table::workspaces, Json{{"id", id},
                                                                {"name", "ws"},
                                                                {"path", root()},
                                                                {"pinned", false},
                                                                {"createdAt", server::now()}}));
    EXPECT_TRUE(inner->updated(server::Table::tabs, Json{{"id", "tab-1"}, {"workspaceId", id}}));
    EXPECT_TRUE(inner->updated(server::Table::panes,
                               Json{{"id", "pane-1"}, {"tabId", "tab-1"}, {"worktree", {{"path", wt()}}}}));
    EXPECT_TRUE(inner->updated(server::Table::panes, Json{{"id", "pane-2"}, {"tabId", "tab-1"}, {"worktree", nullptr}}));
  }
  std::string root() const { return fs::canonical(folder.path()).string(); }
  std::string wt() const { return fs::canonical(worktree.path()).string(); }
};

test::Server::Options with_path(const fs::path& bin) {
  test::Server::Options options;
  options.env["PATH"] = bin.string();
  return options;
}

TEST(OpenTargets, ListsTheApplicationsInstalledOnThisMachineInTableOrder) {
  struct Case {
    std::vector<std::string> commands;
    Json expected;
  } cases[] = {
      {{}, Json::array()},
      {{"code", "xterm", "nautilus"},
       {{{"id", "finder"}, {"name", "Finder"}},
        {{"id", "terminal"}, {"name", "Terminal"}},
        {{"id", "vscode"}, {"name", "Visual Studio Code"}}}},
      {{"zeditor", "windsurf", "cursor", "konsole"},
       {{{"id", "terminal"}, {"name", "Terminal"}},
        {{"id", "cursor"}, {"name", "Cursor"}},
        {{"id", "zed"}, {"name", "Zed"}},
        {{"id", "windsurf"}, {"name", "Windsurf"}}}},
      {{"dolphin", "zed", "xcode"}, {{{"id", "finder"}, {"name", "Finder"}}, {{"id", "zed"}, {"name", "Zed"}}}},
      {{"xdg-open"}, {{{"id", "finder"}, {"name", "Finder"}}}},
  };
  for (const auto& c : cases) {
    FakeApps apps(c.commands);
    apps.add("gnome-terminal", false);  // present but not executable: not installed
    test::Server server(with_path(apps.bin()));
    auto client = server.client();
    auto res = client.get("/open-targets");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.json(), c.expected) << Json(c.commands).dump();
  }
}

TEST(OpenTargets, InstalledApplicationsAppearOnlyOnceTheCacheIsAMinuteOld) {
  FakeApps apps({"nautilus"});
  test::ScopedEnv path("PATH", apps.bin().string());
  server::external::OpenApps open_apps(true);
  auto t0 = server::external::OpenApps::Clock::now();
  using Target = server::external::OpenTarget;
  EXPECT_EQ(open_apps.list_at(t0), (std::vector<Target>{{"finder", "Finder"}}));
  apps.add("code");
  EXPECT_EQ(open_apps.list_at(t0 + 59s + 999ms), (std::vector<Target>{{"finder", "Finder"}}));
  // Still fresh, so the new editor cannot be launched yet.
  auto refused = open_apps.launch("vscode", "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Unknown or unavailable target");
  EXPECT_EQ(open_apps.list_at(t0 + 60s),
            (std::vector<Target>{{"finder", "Finder"}, {"vscode", "Visual Studio Code"}}));
  EXPECT_TRUE(open_apps.launch("vscode", "/"));
}

TEST(OpenTargets, OpensTheWorkspaceFolderOrAPaneWorktree) {
  FakeApps apps({"nautilus", "code"});
  test::Server server(with_path(apps.bin()));
  Recorder recorder;
  recorder.attach(server);
  Workspace ws(server);
  test::TempDir links("corvelane-links");
  fs::create_directory_symlink(ws.folder.path(), links / "to-ws");
  fs::create_directory_symlink(ws.worktree.path(), links / "to-wt");

  struct Case {
    Json body;
    std::pair<std::string, std::string> opened;
  } cases[] = {
      {{{"target", "finder"}}, {"finder", ws.root()}},
      {{{"target", "vscode"}, {"path", ws.wt()}}, {"vscode", ws.wt()}},
      {{{"target", "finder"}, {"path", ws.root()}}, {"finder", ws.root()}},
      {{{"target", "vscode"}, {"path", (links / "to-ws").string()}}, {"vscode", ws.root()}},
      {{{"target", "finder"}, {"path", (links / "to-wt").string() + "/"}}, {"finder", ws.wt()}},
  };
  auto client = server.client();
  for (const auto& c : cases) {
    auto res = client.post("/workspaces/" + ws.id + "/open", c.body);
    EXPECT_EQ(res.status, 204) << c.body.dump() << " " << res.body;
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(recorder.taken(), (std::vector<std::pair<std::string, std::string>>{c.opened})) << c.body.dump();
  }
}

TEST(OpenTargets, OpenRefusesUnknownTargetsAndFoldersThatAreNotTheWorkspaceOrAWorktree) {
  FakeApps apps({"nautilus", "code"});
  test::Server server(with_path(apps.bin()));
  Recorder recorder;
  recorder.attach(server);
  Workspace ws(server);
  test::TempDir other("corvelane-other");

  struct Case {
    std::string id;
    Json body;
    int status;
    std::string error;
  } cases[] = {
      {ws.id, {{"target", "xcode"}}, 400, "Unknown or unavailable target"},
      {ws.id, {{"target", "cursor"}}, 400, "Unknown or unavailable target"},
      {ws.id, {{"target", "safari"}}, 400, "Unknown or unavailable target"},
      {ws.id, {{"target", "Finder"}}, 400, "Unknown or unavailable target"},
      {ws.id, {{"target", ""}}, 400, "Invalid target"},
      {ws.id, {{"target", "  "}}, 400, "Invalid target"},
      {ws.id, {{"path", ws.root()}}, 400, "Invalid target"},
      {ws.id, {{"target", std::string(129, 'f')}}, 400, "Invalid target"},
      {ws.id, {{"target", "finder"}, {"app", "x"}}, 400, "Unknown field"},
      {ws.id, {{"target", "finder"}, {"path", nullptr}}, 400, "Invalid path"},
      {ws.id, {{"target", "finder"}, {"path", "sub"}}, 400, "Invalid path"},
      {ws.id, {{"target", "finder"}, {"path", ws.root() + "/sub/.."}}, 400, "Invalid path"},
      {ws.id, {{"target", "finder"}, {"path", ws.root() + "/missing"}}, 400, "Invalid path"},
      {ws.id, {{"target", "finder"}, {"path", ws.root() + "/sub"}}, 400, "Path is not a workspace or pane worktree"},
      {ws.id, {{"target", "finder"}, {"path", ws.root() + "/file.txt"}}, 400, "Path is not a workspace or pane worktree"},
      {ws.id, {{"target", "finder"}, {"path", other.path().string()}}, 400, "Path is not a workspace or pane worktree"},
      {ws.id, {{"target", "finder"}, {"path", "/"}}, 400, "Path is not a workspace or pane worktree"},
      {"no-such-workspace", {{"target", "finder"}}, 404, "Not found"},
  };
  auto client = server.client();
  for (const auto& c : cases) {
    auto res = client.post("/workspaces/" + c.id + "/open", c.body);
    EXPECT_EQ(res.status, c.status) << c.body.dump();
    EXPECT_EQ(res.json(), Json({{"error", c.error}})) << c.body.dump();
    EXPECT_EQ(res.header("content-type"), "application/json");
  }
  EXPECT_TRUE(recorder.taken().empty());
}

TEST(OpenTargets, RevealShowsOnlyPathsInsideTheWorkspace) {
  test::Server server;
  Recorder recorder;
  recorder.attach(server);
  Workspace ws(server);
  fs::create_directories(ws.folder / ".git");
  test::write_file(ws.folder / ".git/config", "");
  test::TempDir outside("corvelane-outside");
  test::write_file(outside / "secret", "x");
  fs::create_symlink(outside / "secret", ws.folder / "escape");
  fs::create_symlink(ws.folder / "file.txt", ws.folder / "alias");

  struct Case {
    std::string id;
    Json body;
    int status;
    std::string result;  // the path shown, or the error
  } cases[] = {
      {ws.id, {{"path", "file.txt"}}, 204, ws.root() + "/file.txt"},
      {ws.id, {{"path", "sub"}}, 204, ws.root() + "/sub"},
      {ws.id, {{"path", "./sub/../file.txt"}}, 400, "Path must stay inside the workspace and outside .git"},
      {ws.id, {{"path", "alias"}}, 204, ws.root() + "/file.txt"},
      {ws.id, {{"path", "missing.txt"}}, 404, "File not found"},
      {ws.id, {{"path", "/etc/passwd"}}, 400, "Path must stay inside the workspace and outside .git"},
      {ws.id, {{"path", ".git/config"}}, 400, "Path must stay inside the workspace and outside .git"},
      {ws.id, {{"path", "../x"}}, 400, "Path must stay inside the workspace and outside .git"},
      {ws.id, {{"path", "escape"}}, 400, "Path escapes the workspace"},
      {ws.id, {{"path", " "}}, 400, "Invalid path"},
      {ws.id, {{"path", 3}}, 400, "Invalid path"},
      {ws.id, {{"path", "file.txt"}, {"target", "finder"}}, 400, "Unknown field"},
      {"no-such-workspace", {{"path", "file.txt"}}, 404, "Not found"},
  };
  auto client = server.client();
  for (const auto& c : cases) {
    auto res = client.post("/workspaces/" + c.id + "/reveal", c.body);
    EXPECT_EQ(res.status, c.status) << c.body.dump() << " " << res.body;
    auto taken = recorder.taken();
    if (c.status == 204) {
      EXPECT_EQ(taken, (std::vector<std::pair<std::string, std::string>>{{"", c.result}})) << c.body.dump();
    } else {
      EXPECT_EQ(res.json(), Json({{"error", c.result}})) << c.body.dump();
      EXPECT_TRUE(taken.empty()) << c.body.dump();
    }
  }
}

TEST(OpenTargets, TestModeStartsNothing) {
  FakeApps apps({"nautilus", "xdg-open", "code", "xterm"});
  test::Server server(with_path(apps.bin()));
  Workspace ws(server);
  auto client = server.client();
  for (const char* target : {"finder", "vscode", "terminal"}) {
    EXPECT_EQ(client.post("/workspaces/" + ws.id + "/open", {{"target", target}}).status, 204) << target;
  }
  EXPECT_EQ(client.post("/workspaces/" + ws.id + "/reveal", {{"path", "file.txt"}}).status, 204);
  EXPECT_EQ(client.post("/browser/open", {{"url", "http://localhost:5173/"}}).status, 204);
  // Each answer came after its opener returned: an application it started runs now, or has
  // ended, and wrote its mark first.
  EXPECT_EQ(apps.running(), 0u);
  EXPECT_FALSE(apps.anything_ran());
}

TEST(OpenTargets, XdgOpenAloneOpensTheWorkspaceInTheFileManager) {
  FakeApps apps({"xdg-open"});
  test::Server server(with_path(apps.bin()));
  server.state().open_apps->runner = server::external::OpenApps(false).runner;  // the desktop's opener
  Workspace ws(server);
  auto client = server.client();
  EXPECT_EQ(client.get("/open-targets").json(), Json::array({{{"id", "finder"}, {"name", "Finder"}}}));
  EXPECT_EQ(client.post("/workspaces/" + ws.id + "/open", {{"target", "finder"}}).status, 204);
  auto lines = apps.ran("xdg-open");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), std::vector<std::string>{ws.root()});
  EXPECT_EQ(client.post("/workspaces/" + ws.id + "/open", {{"target", "terminal"}}).json()["error"],
            "Unknown or unavailable target");
}

TEST(OpenTargets, DesktopOpensFoldersWithTheInstalledApplication) {
  test::TempDir folder("corvelane-open");
  std::string dir = fs::canonical(folder.path()).string();
  struct Case {
    std::vector<std::string> installed;
    std::string app;
    std::string program;                 // the command that runs
    std::vector<std::string> arguments;  // what it receives
    bool starts_in_folder;
  } cases[] = {
      {{"nautilus", "xdg-open"}, "finder", "xdg-open", {dir}, false},
      {{"dolphin"}, "finder", "dolphin", {dir}, false},
      {{"gnome-terminal"}, "terminal", "gnome-terminal", {"--working-directory=" + dir}, true},
      {{"konsole", "xterm"}, "terminal", "konsole", {"--workdir", dir}, true},
      {{"xterm"}, "terminal", "xterm", {}, true},
      {{"code"}, "vscode", "code", {dir}, false},
      {{"zeditor"}, "zed", "zeditor", {dir}, false},
      {{"cursor"}, "cursor", "cursor", {dir}, false},
  };
  for (const auto& c : cases) {
    FakeApps apps(c.installed);
    test::ScopedEnv path("PATH", apps.bin().string());
    ASSERT_TRUE(platform::desktop::open_folder(c.app, dir)) << c.app;
    auto lines = apps.ran(c.program);
    ASSERT_GE(lines.size(), 2u) << c.program;
    EXPECT_EQ(lines[0], c.program);
    if (c.starts_in_folder) {
      EXPECT_EQ(lines[1], dir) << c.program;
    }
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), c.arguments) << c.program;
  }
  FakeApps none({});
  test::ScopedEnv path("PATH", none.bin().string());
  for (const char* app : {"finder", "terminal", "vscode", "xcode", "unknown"}) {
    auto done = platform::desktop::open_folder(app, dir);
    ASSERT_FALSE(done) << app;
    EXPECT_EQ(done.error(), std::errc::no_such_file_or_directory) << app;
  }
}

TEST(OpenTargets, RevealWithoutAFileManagerOnTheBusOpensTheHoldingFolder) {
  test::TempDir folder("corvelane-reveal");
  test::write_file(folder / "file.txt", "x");
  FakeApps apps({"nautilus", "xdg-open"});
  test::ScopedEnv path("PATH", apps.bin().string());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder / "no-bus").string());
  test::ScopedEnv display("DISPLAY", std::nullopt);
  ASSERT_TRUE(platform::desktop::reveal(folder / "file.txt"));
  EXPECT_EQ(apps.ran("xdg-open"), (std::vector<std::string>{"xdg-open", fs::current_path().string(),
                                                            folder.path().string()}));
}

// The children of this process that have ended but were not reaped.
std::vector<pid_t> zombie_children() {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    pid_t ppid = std::atoi(stat.c_str() + close + 4);
    if (state == 'Z' && ppid == ::getpid()) out.push_back(std::atoi(stat.c_str()));
  }
  return out;
}

// Waits until the process is gone entirely (reaped); false when it is still there after 10 s.
bool reaped(pid_t pid) { return test::eventually_reaped(pid, std::chrono::seconds(10)); }

platform::desktop::Launch program(std::initializer_list<std::string> argv) {
  platform::desktop::Launch launch;
  launch.argv = argv;
  return launch;
}

TEST(OpenTargets, LaunchedProgramsAreReapedInTheBackground) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 5; ++i) {
    auto pid = platform::desktop::launch(program({"true"}));
    ASSERT_TRUE(pid);
    pids.push_back(*pid);
  }
  auto failing = platform::desktop::launch(program({"/bin/sh", "-c", "exit 3"}));
  ASSERT_TRUE(failing);
  pids.push_back(*failing);
  for (pid_t pid : pids) EXPECT_TRUE(reaped(pid)) << pid;
  EXPECT_TRUE(zombie_children().empty());

  // A long-running program runs detached in a session of its own and is reaped once it ends.
  auto sleeper = platform::desktop::launch(program({"sleep", "30"}));
  ASSERT_TRUE(sleeper);
  EXPECT_EQ(::getsid(*sleeper), *sleeper);
  EXPECT_NE(::getpgid(*sleeper), ::getpgid(0));
  ::kill(*sleeper, SIGKILL);
  EXPECT_TRUE(reaped(*sleeper));
  EXPECT_TRUE(zombie_children().empty());

  auto missing = platform::desktop::launch(program({"no-such-program-anywhere"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  auto missing_path = platform::desktop::launch(program({"/nonexistent/program"}));
  ASSERT_FALSE(missing_path);
  EXPECT_EQ(missing_path.error(), std::errc::no_such_file_or_directory);
}

}  // namespace

// The workspace records over real HTTP: adding (folder checks, home expansion, canonical path,
// branch probe), listing, changing, removing with everything the workspace owns, and the events.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "server/agents/engines.hpp"
#include "server/app/serve.hpp"
#include "server/core/clock.hpp"
#include "support.hpp"
#include "support_impl.hpp"

namespace {

using test::Json;
namespace fs = std::filesystem;
using server::Table;
using test::drain;

// Runs a real server inside each test, sends it requests through a client and compares status,
// body and events with exact expected values. Where HTTP cannot show an effect, the tests reach
// into the shared State: lock() guards the database, running turns, buses and watchers, the
// engines' cache holds the PATH for child programs, and write_lock orders changes. Event receivers
// are opened after a test's setup and before the request under test, so drain returns that
// request's events alone. The branch probe meets real repositories first, then shell scripts named
// git that record, fail or hang.
server::State state_of(test::Server& server) { return server.state(); }

// Compares the whole body, so an extra member beside "error" fails too. The EXPECT forms let a
// loop over cases go on after a failure, and `what` tells which case it was.
void expect_error(const test::HttpResponse& res, int status, const std::string& message, const std::string& what) {
  EXPECT_EQ(res.status, status) << what << ": " << res.body;
  EXPECT_EQ(res.header("content-type"), "application/json") << what;
  EXPECT_EQ(res.json(), (Json{{"error", message}})) << what;
}

// A repository with one commit on the branch "main".
void make_repo(const fs::path& dir, bool commit = true) {
  test::init_repo(dir);
  // Without the commit HEAD names a branch that does not exist yet, so git cannot resolve HEAD and
  // the probe has nothing to report.
  if (commit) test::sh("echo a > a.txt && git add a.txt && git commit -q -m one", dir);
}

bus::Receiver<server::Event> activity(test::Server& server) {
  auto state = state_of(server);
  // The temporary guard from lock() lives until the end of this statement, so the subscription is
  // made under the state's lock and the lock is free again on return.
  return state.lock()->activity.subscribe();
}

TEST(WorkspaceRoutes, AddAnswersAndStoresTheNewRecord) {
  test::Server server;
  auto client = server.client();
  test::TempDir dir;
  auto events = activity(server);

  // The second of slack on both sides allows for a createdAt text coarser than the clock. Cut to
  // whole seconds, 12:00:00.9 becomes 12:00:00, which still passes against 11:59:59.9.
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  auto res = client.post("/workspaces", {{"name", "  my app  "}, {"path", dir.path().string()}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("content-type"), "application/json");
  auto record = res.json();
  // Blanks count only when deciding whether a name is blank; an accepted name is stored untrimmed.
  EXPECT_EQ(record["name"], "  my app  ");
  // The server stores the canonical path, so this equality also relies on TempDir giving a path
  // without symlinks.
  EXPECT_EQ(record["path"], dir.path().string());
  EXPECT_EQ(record["pinned"], false);
  EXPECT_FALSE(record.contains("branch"));
  // The five are id, name, path, pinned and createdAt. An unknown branch is left out rather than
  // sent as null, which would make six.
  EXPECT_EQ(record.size(), 5u) << record;
  ASSERT_TRUE(record["id"].is_string());
  auto created = clock_text::parse_rfc3339(record["createdAt"].get<std::string>());
  ASSERT_TRUE(created.has_value());
  EXPECT_GE(*created, before);
  EXPECT_LE(*created, std::chrono::system_clock::now() + std::chrono::seconds(1));

  // Exactly one event, carrying the same record as the answer.
  EXPECT_EQ(drain(events), (std::vector<Json>{{{"type", "workspace.updated"}, {"workspace", record}}}));
  EXPECT_EQ(client.get("/workspaces").json(), Json::array({record}));
}

TEST(WorkspaceRoutes, AddRefusesBadBodiesWithTheirMessages) {
  test::Server server;
  auto client = server.client();
  test::TempDir dir;
  test::write_file(dir / "file.txt", "x");
  // A folder that would be accepted, so a case using it can fail only for the fault it names.
  const std::string folder = dir.path().string();
  // Some cases fix the order of the checks: an extra member is refused although name and path are
  // valid, and an empty body reports the name, not the path. Lengths count bytes: "/" plus 4096
  // letters makes 4097. Strings with a NUL are built with an explicit length, because a plain C
  // string would end at the NUL. Paths are not trimmed, so " ~" is a relative path and not the
  // home folder.
  struct Case {
    std::string what;
    Json body;
    std::string message;
  } cases[] = {
      {"array body", Json::array(), "Expected a JSON object"},
      {"extra member", {{"name", "a"}, {"path", folder}, {"pinned", false}}, "Unknown field"},
      {"only path", {{"path", folder}}, "Invalid name"},
      {"only name", {{"name", "a"}}, "Invalid path"},
      {"empty body", Json::object(), "Invalid name"},
      {"blank name", {{"name", " \t\u3000"}, {"path", folder}}, "Invalid name"},
      {"name as number", {{"name", 5}, {"path", folder}}, "Invalid name"},
      {"name with NUL", {{"name", std::string("a\0b", 3)}, {"path", folder}}, "Invalid name"},
      {"name of 257 bytes", {{"name", std::string(257, 'n')}, {"path", folder}}, "Invalid name"},
      {"blank path", {{"name", "a"}, {"path", "  "}}, "Invalid path"},
      {"path null", {{"name", "a"}, {"path", nullptr}}, "Invalid path"},
      {"path of 4097 bytes", {{"name", "a"}, {"path", "/" + std::string(4096, 'p')}}, "Invalid path"},
      {"path with NUL", {{"name", "a"}, {"path", folder + std::string("\0x", 2)}}, "Invalid path"},
      {"relative path", {{"name", "a"}, {"path", "relative/folder"}}, "Workspace path must be an existing directory"},
      {"path of a file", {{"name", "a"}, {"path", (dir / "file.txt").string()}},
       "Workspace path must be an existing directory"},
      {"missing folder", {{"name", "a"}, {"path", (dir / "nope").string()}},
       "Workspace path must be an existing directory"},
      {"tilde with a user name", {{"name", "a"}, {"path", "~root"}}, "Workspace path must be an existing directory"},
      {"blank before the tilde", {{"name", "a"}, {"path", " ~"}}, "Workspace path must be an existing directory"},
  };
  for (auto& c : cases) expect_error(client.post("/workspaces", c.body), 400, c.message, c.what);

  // Sent as raw text, since a Json value could not express a body that is cut off.
  expect_error(client.request("POST", "/workspaces", "{\"name\":", {{"Content-Type", "application/json"}}), 400,
               "Expected a valid JSON body", "broken JSON");
  // With a JSON content type this same body gives "Invalid name", as the empty body case shows, so
  // the message proves that the content type is checked before the members.
  expect_error(client.request("POST", "/workspaces", "{}", {{"Content-Type", "text/plain"}}), 400,
               "Expected a valid JSON body", "not JSON content");
  // None of the refused requests may leave a record behind.
  EXPECT_EQ(client.get("/workspaces").json(), Json::array());

  // The longest name is accepted.
  auto res = client.post("/workspaces", {{"name", std::string(256, 'n')}, {"path", folder}});
  EXPECT_EQ(res.status, 200) << res.body;
}

TEST(WorkspaceRoutes, AddExpandsTheHomeFolder) {
  test::Server server;
  auto client = server.client();
  fs::create_directories(server.home() / "projects" / "site");
  // Made canonical because the server resolves the path after expanding "~"; a symlink above the
  // home folder would otherwise break the comparisons.
  const std::string home = fs::canonical(server.home()).string();

  auto res = client.post("/workspaces", {{"name", "home"}, {"path", "~"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["path"], home);

  res = client.post("/workspaces", {{"name", "site"}, {"path", "~/projects/site"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["path"], home + "/projects/site");

  res = client.post("/workspaces", {{"name", "gone"}, {"path", "~/projects/missing"}});
  expect_error(res, 400, "Workspace path must be an existing directory", "missing folder under home");

  // The server runs in this process and is already started, so the refusals below also show that
  // HOME is read for each request and not kept from startup. The folders still exist; only the
  // variable is gone.
  test::ScopedEnv no_home("HOME", std::nullopt);
  for (const char* path : {"~", "~/projects/site"})
    expect_error(client.post("/workspaces", {{"name", "x"}, {"path", path}}), 400, "Home directory unavailable", path);
}

TEST(WorkspaceRoutes, AddStoresTheCanonicalFolderAndAllowsTheSameFolderTwice) {
  test::Server server;
  auto client = server.client();
  test::TempDir dir;
  fs::create_directories(dir / "real" / "inner");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const std::string real = (dir / "real").string();

  auto through_link = client.post("/workspaces", {{"name", "a"}, {"path", (dir / "link").string()}});
  // "real/inner/../." plus a final "/" must reduce to "real" with no slash at the end, the same
  // text the symlink resolves to.
  auto with_dots = client.post("/workspaces", {{"name", "b"}, {"path", (dir / "real/inner/../.").string() + "/"}});
  ASSERT_EQ(through_link.status, 200) << through_link.body;
  ASSERT_EQ(with_dots.status, 200) << with_dots.body;
  EXPECT_EQ(through_link.json()["path"], real);
  EXPECT_EQ(with_dots.json()["path"], real);
  // The path is no key: two records may share a folder and are told apart by id alone.
  EXPECT_NE(through_link.json()["id"], with_dots.json()["id"]);

  // Listed oldest first.
  EXPECT_EQ(client.get("/workspaces").json(), Json::array({through_link.json(), with_dots.json()}));

  // A folder whose canonical path is not UTF-8 cannot be kept as text.
  fs::create_directories(dir.path() / "bad\xff");
  // JSON text must be UTF-8, so the request cannot name the bad folder itself. The link has a
  // plain name and leads there, which makes the check fall on the resolved path.
  fs::create_directory_symlink(dir.path() / "bad\xff", dir / "to-bad");
  expect_error(client.post("/workspaces", {{"name", "c"}, {"path", (dir / "to-bad").string()}}), 400, "Invalid path",
               "folder not named in UTF-8");
  // Only the two records from the start of the test remain; the refused one was not stored.
  EXPECT_EQ(client.get("/workspaces").json().size(), 2u);
}

TEST(WorkspaceRoutes, BranchProbeNamesTheCheckedOutBranch) {
  test::Server server;
  auto client = server.client();
  test::TempDir dir;
  make_repo(dir / "repo");
  test::sh("git checkout -q -b feature/x", dir / "repo");
  make_repo(dir / "detached");
  test::sh("git checkout -q --detach", dir / "detached");
  make_repo(dir / "unborn", false);
  fs::create_directories(dir / "plain");
  make_repo(dir / "nested");
  fs::create_directories(dir / "nested" / "sub");

  // On a detached HEAD git prints the word "HEAD", which is stored like a branch name. "unborn"
  // and "plain" make git fail, so the member is missing. "nested/sub" holds no repository of its
  // own; git searches upwards and finds the one in "nested".
  struct Case {
    std::string folder;
    std::optional<std::string> branch;
  } cases[] = {
      {"repo", "feature/x"}, {"detached", "HEAD"}, {"unborn", std::nullopt},
      {"plain", std::nullopt}, {"nested/sub", "main"},
  };
  for (auto& c : cases) {
    auto res = client.post("/workspaces", {{"name", c.folder}, {"path", (dir / c.folder).string()}});
    ASSERT_EQ(res.status, 200) << res.body;
    auto record = res.json();
    // value() gives null for a missing member, so a lost branch shows up as a plain mismatch with
    // the folder's name beside it.
    if (c.branch)
      EXPECT_EQ(record.value("branch", Json()), *c.branch) << c.folder;
    else
      EXPECT_FALSE(record.contains("branch")) << c.folder << ": " << record;
  }
}

// Points the registry's PATH for child programs at `dir`, as an engine refresh would.
void set_child_path(test::Server& server, const fs::path& dir) {
  auto state = state_of(server);
  // The cache has its own mutex, apart from the state's lock, and the server's threads may use it
  // meanwhile. It is reached through the `engines` pointer, so the change is seen by the running
  // server.
  std::lock_guard lock(state.engines->cache_mutex);
  state.engines->cache.runtime.path = dir.string();
}

void write_script(const fs::path& path, const std::string& body) {
  test::write_file(path, "#!/bin/sh\n" + body);
  // Replaces the file's permissions, giving the owner the execute bit without which the script
  // could not be started as git.
  fs::permissions(path, fs::perms::owner_all);
}

TEST(WorkspaceRoutes, BranchProbeRunsGitFromTheChildPath) {
  test::Server server;
  auto client = server.client();
  test::TempDir dir;
  fs::create_directories(dir / "folder");
  const std::string folder = (dir / "folder").string();

  // A git that answers with blanks around the name and leaves a trace of its arguments and folder.
  write_script(dir / "bin" / "git", "echo \"$@|$(pwd)\" > '" + (dir / "args").string() + "'\nprintf ' \\t fake/branch\\n\\n'\n");
  set_child_path(server, dir / "bin");
  auto res = client.post("/workspaces", {{"name", "a"}, {"path", folder}});
  ASSERT_EQ(res.status, 200) << res.body;
  // The script prints " \t fake/branch\n\n"; blanks and line ends on both sides are cut off.
  EXPECT_EQ(res.json()["branch"], "fake/branch");
  // The text before the bar is the argument list, the text after it the working folder: git runs
  // inside the workspace folder instead of getting it as an argument.
  EXPECT_EQ(test::read_file(dir / "args"), "rev-parse --abbrev-ref HEAD|" + folder + "\n");

  // A git that fails gives no branch.
  write_script(dir / "bin" / "git", "echo branch\necho oops >&2\nexit 3\n");
  res = client.post("/workspaces", {{"name", "b"}, {"path", folder}});
  ASSERT_EQ(res.status, 200) << res.body;
  // The script did print "branch", but it exits with 3, so its output must be ignored.
  EXPECT_FALSE(res.json().contains("branch"));

  // No git at all, or a git that may not be run, gives no branch either, and nothing is logged.
  test::LogCapture logs;
  test::write_file(dir / "locked" / "git", "#!/bin/sh\necho locked\n");
  // With no execute bit at all, starting the file is refused even for root, so the case holds
  // whatever user runs the tests.
  fs::permissions(dir / "locked" / "git", fs::perms::owner_read | fs::perms::owner_write);
  // The folder "empty" is never created, so the PATH leads nowhere and git is not found; in
  // "locked" it is found but cannot be started.
  for (const char* bin : {"empty", "locked"}) {
    set_child_path(server, dir / bin);
    res = client.post("/workspaces", {{"name", "c"}, {"path", folder}});
    ASSERT_EQ(res.status, 200) << bin << ": " << res.body;
    EXPECT_FALSE(res.json().contains("branch")) << bin;
  }
  // Checked after the loop, so it covers both ways of failing to start git.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
}

TEST(WorkspaceRoutes, BranchProbeIgnoresTheRepositoryVariablesOfTheServer) {
  test::TempDir dir;
  make_repo(dir / "own");
  test::sh("git checkout -q -b own-branch", dir / "own");
  make_repo(dir / "other");
  test::sh("git checkout -q -b other-branch", dir / "other");
  // As in a server started from a git hook of another repository.
  test::ScopedEnv git_dir("GIT_DIR", (dir / "other" / ".git").string());
  test::ScopedEnv work_tree("GIT_WORK_TREE", (dir / "other").string());
  // Started after the variables are set, so it inherits them. The repositories had to be built
  // earlier, because git commands that inherit GIT_DIR work on that repository whatever folder
  // they run in.
  test::Server server;
  auto client = server.client();
  auto res = client.post("/workspaces", {{"name", "own"}, {"path", (dir / "own").string()}});
  ASSERT_EQ(res.status, 200) << res.body;
  // "other-branch" here would mean that GIT_DIR reached the probe's git and overrode the workspace
  // folder.
  EXPECT_EQ(res.json().value("branch", Json()), "own-branch");
}

TEST(WorkspaceRoutes, BranchProbeGivesUpOnAGitThatHangs) {
  test::Server server;
  auto client = server.client();
  test::TempDir dir;
  fs::create_directories(dir / "folder");
  // The `exec` turns the shell into sleep under the same pid, so the pid file names the process
  // that really hangs. sleep needs its full path because the child PATH holds only the script's
  // folder. "almost" is printed first to show that output from an unfinished git is not taken as a
  // branch.
  write_script(dir / "bin" / "git", "echo $$ > '" + (dir / "pid").string() + "'\necho almost\nexec /bin/sleep 600\n");
  set_child_path(server, dir / "bin");

  // The answer can come only if the probe stops waiting by itself, as the script sleeps for 600
  // seconds. Giving up is no error: the workspace is added without a branch.
  auto res = client.post("/workspaces", {{"name", "slow"}, {"path", (dir / "folder").string()}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(res.json().contains("branch"));
  EXPECT_EQ(client.get("/workspaces").json().size(), 1u);

  // The hanging git was killed.
  pid_t pid = std::stoi(test::read_file(dir / "pid"));
  EXPECT_TRUE(test::eventually_reaped(pid));
}

TEST(WorkspaceRoutes, ChangeRefusesBadBodiesWithTheirMessages) {
  test::Server server;
  auto client = server.client();
  test::TempDir dir;
  auto record = test::add_workspace(client, dir.path(), "app");
  const std::string target = "/workspaces/" + record["id"].get<std::string>();
  // A refused change is refused whole: the case with valid "name" and "pinned" beside "x" must
  // apply neither. When both members are bad, the name is reported first. "pinned" takes only a
  // JSON boolean, not 1, "true" or null.
  struct Case {
    std::string what;
    Json body;
    std::string message;
  } cases[] = {
      {"path member", {{"path", "/tmp"}}, "Unknown field"},
      {"unknown and valid members", {{"name", "b"}, {"pinned", true}, {"x", 1}}, "Unknown field"},
      {"name of spaces", {{"name", "   "}}, "Invalid name"},
      {"name null", {{"name", nullptr}}, "Invalid name"},
      {"name of 257 bytes", {{"name", std::string(257, 'n')}}, "Invalid name"},
      {"name before pinned", {{"name", ""}, {"pinned", "yes"}}, "Invalid name"},
      {"pinned as text", {{"pinned", "true"}}, "Invalid pinned"},
      {"pinned null", {{"pinned", nullptr}}, "Invalid pinned"},
      {"pinned as number", {{"pinned", 1}}, "Invalid pinned"},
      {"array body", Json::array({1}), "Expected a JSON object"},
  };
  for (auto& c : cases) expect_error(client.patch(target, c.body), 400, c.message, c.what);
  expect_error(client.request("PATCH", target, "nope", {{"Content-Type", "application/json"}}), 400,
               "Expected a valid JSON body", "broken JSON");
  expect_error(client.patch("/workspaces/no-such-id", {{"pinned", true}}), 404, "Not found", "unknown id");
  // Validation comes before the lookup.
  expect_error(client.patch("/workspaces/no-such-id", {{"pinned", 1}}), 400, "Invalid pinned", "unknown id, bad body");

  // The record is still exactly as it was added, so no refused body was applied in part.
  EXPECT_EQ(client.get("/workspaces").json(), Json::array({record}));
}

TEST(WorkspaceRoutes, ChangeStoresAndPublishesTheRecord) {
  test::Server server;
  auto client = server.client();
  test::TempDir dir;
  auto record = test::add_workspace(client, dir.path(), "app");
  const std::string target = "/workspaces/" + record["id"].get<std::string>();
  // Subscribed after the workspace was added, so the event of the adding is not among those
  // drained below.
  auto events = activity(server);

  // An empty change answers the record unchanged and still announces it.
  auto res = client.patch(target, Json::object());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json(), record);
  EXPECT_EQ(drain(events), (std::vector<Json>{{{"type", "workspace.updated"}, {"workspace", record}}}));

  res = client.patch(target, {{"pinned", true}});
  ASSERT_EQ(res.status, 200) << res.body;
  // The expected record is a copy of the first one with a single member changed, so the comparison
  // also proves that id, path and createdAt stay the same.
  auto pinned = record;
  pinned["pinned"] = true;
  EXPECT_EQ(res.json(), pinned);

  res = client.patch(target, {{"name", " renamed "}, {"pinned", false}});
  ASSERT_EQ(res.status, 200) << res.body;
  // Built from the first record, not from `pinned`, because this request also sets "pinned" back
  // to false.
  auto renamed = record;
  renamed["name"] = " renamed ";
  EXPECT_EQ(res.json(), renamed);

  // Drained once for both changes, which checks their order as well as their contents.
  EXPECT_EQ(drain(events), (std::vector<Json>{{{"type", "workspace.updated"}, {"workspace", pinned}},
                                              {{"type", "workspace.updated"}, {"workspace", renamed}}}));
  EXPECT_EQ(client.get("/workspaces").json(), Json::array({renamed}));
}

// A process group that stands for a running turn: a shell leading its group, with a child of its
// own. Returns the shell's pid and the child's pid.
std::pair<pid_t, pid_t> start_turn_group(const fs::path& dir) {
  const std::string pidfile = (dir / "child.pid").string();
  // The pid is written to a temporary name and then moved into place. A rename is atomic, so once
  // the file exists it holds the whole number and std::stoi cannot meet an empty file. The final
  // `wait` keeps the shell alive as leader of the group.
  std::string script = "/bin/sleep 600 & echo $! > '" + pidfile + ".tmp' && mv '" + pidfile + ".tmp' '" + pidfile +
                       "'; wait";
  pid_t pid = test::spawn_group_leader({"/bin/sh", "-c", script});
  EXPECT_TRUE(test::until([&] { return fs::exists(pidfile); }));
  return {pid, std::stoi(test::read_file(pidfile))};
}

TEST(WorkspaceRoutes, RemoveDeletesThreadsStopsTurnsAndDropsBuses) {
  test::Server server;
  auto client = server.client();
  test::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  auto doomed = test::add_workspace(client, dir / "a", "doomed");
  auto kept = test::add_workspace(client, dir / "b", "kept");
  const std::string id = doomed["id"], other = kept["id"];
  auto state = state_of(server);

  auto [leader, child] = start_turn_group(dir.path());
  // The entry in `active` gets a copy of this token; the check after the removal works because
  // copies share their cancelled state.
  runtime::Token turn;
  bus::Receiver<server::Event> stream, kept_stream;
  {
    // The guard's block ends before the removal request is sent, since the server has to change
    // this same state to answer it.
    auto inner = state.lock();
    // The last argument of put names the owner: a thread belongs to its workspace, a message to
    // its thread. "t-running" has a turn and a bus, "t-idle" has neither, and "t-kept" belongs to
    // the other workspace and must survive.
    for (auto [thread, workspace] : {std::pair{"t-running", id}, std::pair{"t-idle", id}, std::pair{"t-kept", other}}) {
      ASSERT_TRUE(inner->db.put(Table::threads, {{"id", thread}, {"workspaceId", workspace}, {"status", "idle"}},
                                workspace));
      ASSERT_TRUE(inner->db.put(Table::messages, {{"id", std::string(thread) + "-m"}, {"threadId", thread}}, thread));
      ASSERT_TRUE(inner->db.set_resume(thread, "claude", "resume-1"));
    }
    // No engine is started; this hand-made entry with the shell's pid is what makes the thread
    // count as running.
    inner->active["t-running"] = server::Active{"run-1", leader, turn};
    stream = inner->bus("t-running").subscribe();
    kept_stream = inner->bus("t-kept").subscribe();
    // Adding a workspace started its watcher.
    EXPECT_TRUE(inner->watchers.contains(id));
    EXPECT_TRUE(inner->watchers.contains(other));
  }
  auto events = activity(server);

  auto res = client.del("/workspaces/" + id);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");

  // The running turn: stopped, its whole process group killed.
  EXPECT_TRUE(turn.cancelled());
  int status = 0;
  pid_t reaped = 0;
  // waitpid gives 0 while the shell still runs. Both the pid and the error value -1 end the loop,
  // and the assertion below tells them apart.
  test::until([&] { return (reaped = ::waitpid(leader, &status, WNOHANG)) != 0; });
  ASSERT_EQ(reaped, leader);
  // Death by SIGKILL is required; a shell that ended by itself would have an exit status instead.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The sleep is the shell's child, not this process's, so waitpid cannot be used on it. Killing
  // the leader alone would leave it running, so its end proves that the signal went to the group.
  EXPECT_TRUE(test::eventually_gone(child));

  // The thread's stream ends; the other workspace's stays open.
  EXPECT_TRUE(stream.try_recv().is_closed());
  // Empty, unlike closed, means the stream is open with nothing waiting.
  EXPECT_TRUE(kept_stream.try_recv().is_empty());
  {
    auto inner = state.lock();
    EXPECT_FALSE(inner->active.contains("t-running"));
    EXPECT_FALSE(inner->buses.contains("t-running"));
    EXPECT_TRUE(inner->buses.contains("t-kept"));
    EXPECT_FALSE(inner->watchers.contains(id));
    EXPECT_TRUE(inner->watchers.contains(other));
    for (const char* thread : {"t-running", "t-idle"}) {
      EXPECT_EQ(inner->db.get(Table::threads, thread).error().status, 404) << thread;
      EXPECT_EQ(inner->db.get(Table::messages, std::string(thread) + "-m").error().status, 404) << thread;
      // A missing resume entry is a success holding no value, unlike the records above, which give
      // a 404 error.
      EXPECT_EQ(inner->db.resume(thread, "claude").value(), std::nullopt) << thread;
    }
    EXPECT_TRUE(inner->db.get(Table::threads, "t-kept").has_value());
    EXPECT_TRUE(inner->db.get(Table::messages, "t-kept-m").has_value());
    EXPECT_EQ(inner->db.resume("t-kept", "claude").value(), "resume-1");
    EXPECT_EQ(inner->db.get(Table::workspaces, id).error().status, 404);
  }

  // The removal itself announces nothing.
  EXPECT_TRUE(drain(events).empty());
  EXPECT_EQ(client.get("/workspaces").json(), Json::array({kept}));
  expect_error(client.del("/workspaces/" + id), 404, "Not found", "second removal");
}

TEST(WorkspaceRoutes, RemovingAnUnknownWorkspaceChangesNothing) {
  test::Server server;
  auto client = server.client();
  test::TempDir dir;
  auto record = test::add_workspace(client, dir.path(), "app");
  auto state = state_of(server);
  {
    auto inner = state.lock();
    // A thread of the existing workspace, to show that a removal with an unknown id does not reach
    // other workspaces' threads.
    ASSERT_TRUE(inner->db.put(Table::threads, {{"id", "t1"}, {"workspaceId", record["id"]}}, record["id"].get<std::string>()));
  }
  expect_error(client.del("/workspaces/unknown"), 404, "Not found", "unknown id");
  EXPECT_EQ(client.get("/workspaces").json(), Json::array({record}));
  EXPECT_TRUE(state.lock()->db.get(Table::threads, "t1").has_value());
}

TEST(WorkspaceRoutes, RemovalWaitsForTheWriteLock) {
  test::Server server;
  auto client = server.client();
  test::TempDir dir;
  auto record = test::add_workspace(client, dir.path(), "app");
  auto state = state_of(server);

  // Taking the lock here plays the part of another change in progress.
  auto held = state.write_lock->try_lock();
  ASSERT_TRUE(held.has_value());
  std::promise<test::HttpResponse> answered;
  auto future = answered.get_future();
  // The request blocks until the lock is released, so it needs its own thread. That thread uses
  // locals by reference and must be joined before they go; from here to the join only EXPECT
  // checks are used, because a failing ASSERT would return early and destroy a joinable thread,
  // which ends the program.
  std::thread remover([&] { answered.set_value(client.del("/workspaces/" + record["id"].get<std::string>())); });
  // While another change holds the lock the removal waits for it, and the workspace stays.
  EXPECT_TRUE(test::until([&] { return state.write_lock->waiting() == 1; }));
  // The wait above has shown the removal queued at the lock, so a missing answer means that it is
  // blocked and not merely slow to arrive.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Listing answers while the lock is held, so reading does not need it.
  EXPECT_EQ(client.get("/workspaces").json().size(), 1u);
  // Must come before the join, or both sides would wait for each other forever.
  held->release();
  remover.join();
  EXPECT_EQ(future.get().status, 204);
  EXPECT_EQ(client.get("/workspaces").json(), Json::array());
}

}  // namespace

// The workspace file watcher: relevance rules, coalescing, branch tracking, both watch kinds.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "platform/fswatch.hpp"
#include "server/app/serve.hpp"
#include "server/workspaces/watcher.hpp"
#include "support.hpp"

namespace {

using test::Json;
using namespace std::chrono_literals;

TEST(WatcherRelevance, Table) {
  struct Case {
    std::string path;
    bool relevant;
  } cases[] = {
      {"", true},
      {"src/main.cpp", true},
      {".git/HEAD", true},
      {".git/index", true},
      {".git/packed-refs", true},
      {".git/refs", true},
      {".git/refs/heads/main", true},
      {".git/refs/heads/feature/x", true},
      {".git", false},
      {".git/HEAD/x", false},
      {".git/index.lock", false},
      {".git/refs/heads/main.lock", false},
      {".git/refs/x.lock/y", false},
      {".git/objects/ab/cdef", false},
      {".git/logs/HEAD", false},
      {".git/FETCH_HEAD", false},
      {"node_modules/pkg/index.js", false},
      {"build/.gradle/cache", false},
      {"a/.DS_Store", false},
      {"NODE_MODULES/x", true},
      {"sub/.git/HEAD", true},
      {"target", false},
      {"targets/x", true},
  };
  for (auto& c : cases) EXPECT_EQ(server::workspaces::relevant(c.path), c.relevant) << c.path;
}

// The events of an activity bus, in the order they came.
class Seen {
 public:
  explicit Seen(bus::Receiver<server::Event> rx) : rx_(std::move(rx)) {}
  // Every event so far, after taking what has come.
  const std::vector<Json>& all() {
    for (auto r = rx_.try_recv(); !r.is_empty() && !r.is_closed(); r = rx_.try_recv())
      if (r.is_event()) all_.push_back(**r.event);
    return all_;
  }
  std::size_t count(const std::string& type) {
    std::size_t n = 0;
    for (const auto& e : all()) n += e["type"] == type;
    return n;
  }
  // Whether `n` events of `type` have come, within ten seconds.
  bool reach(const std::string& type, std::size_t n) {
    return test::until([&] { return count(type) >= n; });
  }
  // The branch of the record in the last "workspace.updated": "" when it has none, nothing before
  // the first.
  std::optional<std::string> last_branch() {
    const auto& events = all();
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if ((*it)["type"] == "workspace.updated") return (*it)["workspace"].value("branch", "");
    return std::nullopt;
  }

 private:
  bus::Receiver<server::Event> rx_;
  std::vector<Json> all_;
};

// Switches the repository to the new branch `branch`, a change after every one made before, and
// waits for the record's update of the check that sees it: every announcement of an earlier
// change is published by then, and the barrier's own right before its update. Answers how many
// came before the barrier's own.
std::size_t announced_before(Seen& seen, const std::filesystem::path& repo, const std::string& branch) {
  test::sh("git checkout -q -b " + branch, repo);
  std::optional<std::size_t> at;
  EXPECT_TRUE(test::until([&] {
    const auto& events = seen.all();
    for (std::size_t i = 0; i < events.size() && !at; ++i)
      if (events[i]["type"] == "workspace.updated" && events[i]["workspace"].value("branch", "") == branch) at = i;
    return at.has_value();
  })) << "the record never took the branch " << branch;
  if (!at || *at == 0) return 0;
  const auto& events = seen.all();
  EXPECT_EQ(events[*at - 1]["type"], "git.changed") << "the barrier was not announced";
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < *at; ++i) n += events[i]["type"] == "git.changed";
  return n;
}

// Counts the ended reports of each workspace while alive.
class Reports {
 public:
  Reports() {
    server::workspaces::testing::set_report_hook([counts = counts_](const std::string& id) {
      std::lock_guard lock(counts->mutex);
      ++counts->of[id];
    });
  }
  ~Reports() { server::workspaces::testing::set_report_hook({}); }
  Reports(const Reports&) = delete;
  int of(const std::string& id) const {
    std::lock_guard lock(counts_->mutex);
    auto it = counts_->of.find(id);
    return it == counts_->of.end() ? 0 : it->second;
  }
  // Whether a report of `id` after its first `n` has ended, within ten seconds.
  bool after(const std::string& id, int n) const {
    return test::until([&] { return of(id) > n; });
  }

 private:
  struct Counts {
    mutable std::mutex mutex;
    std::map<std::string, int> of;
  };
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

class Watching : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) poll_ = std::make_unique<test::ScopedEnv>("CORVELANE_POLL_WATCHER", "1");
    server_ = std::make_unique<test::Server>();
    test::init_repo(repo_.path());
    test::sh("echo one > a.txt && mkdir -p node_modules/p && echo x > node_modules/p/i.js && "
             "printf 'node_modules/\\nbuild/\\n' > .gitignore && git add a.txt .gitignore && git commit -qm init",
             repo_.path());
    state_ = std::make_unique<server::State>(server_->state());
    record_ = {{"id", server::uid()}, {"name", "r"}, {"path", repo_.path().string()},
               {"pinned", false},     {"createdAt", server::now()}, {"branch", "main"}};
    ASSERT_TRUE(state_->lock()->updated(server::Table::workspaces, record_));
    seen_ = std::make_unique<Seen>(state_->lock()->activity.subscribe());
    ASSERT_TRUE(server::workspaces::watch(*state_, record_));
    ASSERT_TRUE(test::until([&] { return server::workspaces::testing::watching(*state_, id()); }));
  }
  void TearDown() override {
    seen_.reset();
    state_.reset();
    server_.reset();
  }
  std::string id() const { return record_["id"]; }
  std::size_t announced_before_barrier() {
    return announced_before(*seen_, repo_.path(), "barrier-" + std::to_string(++barriers_));
  }
  Reports reports_;
  std::unique_ptr<test::ScopedEnv> poll_;
  std::unique_ptr<test::Server> server_;
  test::TempDir repo_;
  std::unique_ptr<server::State> state_;
  Json record_;
  std::unique_ptr<Seen> seen_;
  int barriers_ = 0;
};

TEST_P(Watching, BurstOfEditsAnnouncesOnce) {
  for (int i = 0; i < 5; ++i) {
    test::write_file(repo_ / "a.txt", "edit " + std::to_string(i) + "\n");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(seen_->reach("git.changed", 1));
  EXPECT_EQ(announced_before_barrier(), 1u);
  EXPECT_EQ(seen_->all().front(), Json({{"type", "git.changed"}, {"workspaceId", id()}}));
}

TEST_P(Watching, IgnoredFoldersAndUnchangedReportsAnnounceNothing) {
  // Ignored by git but not by the watcher: a check runs, the report is unchanged, nothing is said.
  int reports = reports_.of(id());
  test::write_file(repo_ / "node_modules/p/i.js", "changed\n");
  test::write_file(repo_ / "build/out.o", "bin\n");
  ASSERT_TRUE(reports_.after(id(), reports));
  EXPECT_EQ(announced_before_barrier(), 0u);
}

// The watcher keeps only a digest of its last report: a change that alters nothing but a line
// count still announces, and touching the file again without a change announces nothing.
TEST_P(Watching, ChangeOfALineCountAloneAnnounces) {
  test::write_file(repo_ / "notes.txt", "one\n");
  ASSERT_TRUE(seen_->reach("git.changed", 1));
  int reports = reports_.of(id());
  test::write_file(repo_ / "notes.txt", "one\ntwo\n");
  ASSERT_TRUE(seen_->reach("git.changed", 2));
  ASSERT_TRUE(reports_.after(id(), reports));
  reports = reports_.of(id());
  test::write_file(repo_ / "notes.txt", "one\ntwo\n");
  ASSERT_TRUE(reports_.after(id(), reports));
  EXPECT_EQ(announced_before_barrier(), 2u);
}

TEST_P(Watching, OutsideCheckoutUpdatesTheBranch) {
  test::sh("git checkout -q -b feature", repo_.path());
  ASSERT_TRUE(test::until([&] { return seen_->last_branch() == "feature"; }));
  EXPECT_EQ(state_->lock()->db.get(server::Table::workspaces, id())->at("branch"), "feature");
  test::sh("git checkout -q --detach", repo_.path());
  ASSERT_TRUE(test::until([&] { return seen_->last_branch() == ""; }));
}

// A workspace folder removed and created again is watched again.
TEST_P(Watching, RemovedAndRecreatedFolderIsWatchedAgain) {
  std::filesystem::remove_all(repo_.path());
  // The removal is seen: the record has no branch.
  ASSERT_TRUE(test::until([&] { return seen_->last_branch() == ""; }));
  test::init_repo(repo_.path());
  test::sh("git checkout -q -b back", repo_.path());
  ASSERT_TRUE(test::until([&] { return seen_->last_branch() == "back"; }));
  std::size_t announced = seen_->count("git.changed");
  test::write_file(repo_ / "new.txt", "new\n");
  EXPECT_TRUE(seen_->reach("git.changed", announced + 1));
}

INSTANTIATE_TEST_SUITE_P(EventsAndPolling, Watching, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Polling") : std::string("Events"); });

std::size_t thread_count() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// Starts the shared watch service and the blocking pool once, so that their threads do not count
// below: a first report, made on the pool, has ended.
void warm_up(const server::State& state) {
  Reports reports;
  test::TempDir folder;
  ASSERT_TRUE(server::workspaces::watch(state, {{"id", "warm-up"}, {"path", folder.path().string()}}));
  ASSERT_TRUE(reports.after("warm-up", 0));
  state.lock()->watchers.erase("warm-up");
}

// The copies of the state held anywhere: a watched workspace holds one until its watch ends.
long holders(const server::State& state) { return state.inner.use_count(); }

// Waits until the state's holders are `n`, until a hang's deadline (a loaded machine ends a watch late).
long settle(const server::State& state, long n) {
  test::until([&] { return holders(state) == n; });
  return holders(state);
}

// The state's holders once their number has stayed the same for half a second, at most ten seconds:
// the server's start-up work holds copies for a while, longer on a loaded machine.
long quiet(const server::State& state) {
  long n = holders(state);
  auto since = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000 && std::chrono::steady_clock::now() - since < 500ms; ++i) {
    std::this_thread::sleep_for(10ms);
    if (long now = holders(state); now != n) {
      n = now;
      since = std::chrono::steady_clock::now();
    }
  }
  return n;
}

TEST(WatcherLife, RemovingTheWatcherEndsItsWatchAndWatchingTwiceIsOnce) {
  test::Server server;
  test::TempDir folder;
  auto state = server.state();
  warm_up(state);
  Json record = {{"id", server::uid()}, {"path", folder.path().string()}};
  std::size_t threads = thread_count();
  long before = quiet(state);
  ASSERT_TRUE(server::workspaces::watch(state, record));
  ASSERT_TRUE(server::workspaces::watch(state, record));
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(settle(state, before + 1), before + 1);
  EXPECT_EQ(state.lock()->watchers.size(), 1u);
  state.lock()->watchers.clear();
  EXPECT_EQ(settle(state, before), before);
}

// Every workspace is watched by the one watch service: a hundred of them add no thread, and their
// first reports all come.
TEST(WatcherLife, AHundredWorkspacesTakeNoThreadOfTheirOwn) {
  test::Server server;
  test::TempDir root;
  auto state = server.state();
  warm_up(state);
  std::size_t before = thread_count();
  std::vector<Json> records;
  for (int i = 0; i < 100; ++i) {
    auto folder = root / ("w" + std::to_string(i));
    test::init_repo(folder);
    records.push_back({{"id", server::uid()}, {"name", "w"}, {"path", folder.string()}, {"createdAt", server::now()}});
    ASSERT_TRUE(state.lock()->updated(server::Table::workspaces, records.back()));
    ASSERT_TRUE(server::workspaces::watch(state, records.back()));
  }
  EXPECT_EQ(state.lock()->watchers.size(), 100u);
  EXPECT_EQ(thread_count(), before);
  // Each keeps watching: a branch made outside the server reaches every record.
  auto watched = [&](const Json& r) { return server::workspaces::testing::watching(state, r["id"]); };
  ASSERT_TRUE(test::until([&] { return std::all_of(records.begin(), records.end(), watched); }, 20s));
  for (int i = 0; i < 100; ++i) test::sh("git checkout -qb other", root / ("w" + std::to_string(i)));
  std::size_t updated = 0;
  test::until(
      [&] {
        updated = 0;
        for (auto& r : records)
          if (server::string(*state.lock()->db.get(server::Table::workspaces, r["id"].get<std::string>()), "branch") ==
              "other")
            ++updated;
        return updated == records.size();
      },
      20s);
  EXPECT_EQ(updated, records.size());
  EXPECT_EQ(thread_count(), before);
}

// A change made while the watcher takes its first report is announced, though that report may
// already hold it: here a git whose first status waits a second makes sure it does.
TEST(WatcherLife, ChangeWhileTheFirstReportIsMadeIsAnnounced) {
  test::Server server;
  test::TempDir repo, bin;
  test::init_repo(repo.path());
  test::sh("echo one > a.txt && git add a.txt && git commit -qm init", repo.path());
  auto marker = bin / "first-status-done";
  test::write_file(bin / "git", "#!/bin/sh\ncase \" $* \" in *\" status \"*) if [ ! -e '" + marker.string() + "' ]; then : > '" +
                                    marker.string() + "'; sleep 1; fi ;; esac\nexec /usr/bin/git \"$@\"\n");
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));

  auto state = server.state();
  Json record = {{"id", server::uid()}, {"name", "r"}, {"path", repo.path().string()}, {"createdAt", server::now()}};
  ASSERT_TRUE(state.lock()->updated(server::Table::workspaces, record));
  Seen seen(state.lock()->activity.subscribe());
  ASSERT_TRUE(server::workspaces::watch(state, record));
  // The change lands while the first status waits, before it reads the folder.
  ASSERT_TRUE(test::until([&] { return std::filesystem::exists(marker); }));
  test::write_file(repo / "notes.txt", "one\n");
  ASSERT_TRUE(seen.reach("git.changed", 1));
  EXPECT_EQ(announced_before(seen, repo.path(), "barrier"), 1u);
}

TEST(WatcherLife, MissingFolderIsLoggedAndSkipped) {
  test::Server server;
  test::LogCapture logs;
  auto state = server.state();
  Json record = {{"id", server::uid()}, {"path", "/nonexistent/folder/for/watcher"}};
  EXPECT_TRUE(server::workspaces::watch(state, record));
  EXPECT_TRUE(state.lock()->watchers.empty());
  bool warned = false;
  for (auto& line : logs.lines())
    if (line.starts_with("WARN") && line.find("Workspace watcher unavailable: ") != std::string::npos) warned = true;
  EXPECT_TRUE(warned);
}

TEST(WatcherLife, TwoHundredWorkspacesAtOnce) {
  test::Server server;
  test::TempDir root;
  auto state = server.state();
  test::LogCapture logs;
  for (int i = 0; i < 200; ++i) {
    auto folder = root / ("w" + std::to_string(i));
    std::filesystem::create_directories(folder / "src" / "deep");
    Json record = {{"id", server::uid()}, {"path", folder.string()}};
    ASSERT_TRUE(server::workspaces::watch(state, record));
  }
  EXPECT_EQ(state.lock()->watchers.size(), 200u);
  EXPECT_EQ(logs.lines().size(), 0u);
}

TEST(WatcherLife, ShutdownEndsIdleWatches) {
  test::Server server;
  test::TempDir folder;
  // A copy of the state with a token of its own, so that only the watcher sees the shutdown.
  auto state = server.state();
  state.shutdown = runtime::Token();
  warm_up(state);
  std::size_t threads = thread_count();
  long before = quiet(state);
  ASSERT_TRUE(server::workspaces::watch(state, {{"id", "w"}, {"path", folder.path().string()}}));
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(settle(state, before + 1), before + 1);
  state.shutdown.cancel();
  EXPECT_EQ(settle(state, before), before);
}

}  // namespace

namespace {

// A folder renamed inside the watched tree keeps reporting changes under its new name.
TEST(WatcherLife, RenamedFolderIsWatchedUnderItsNewName) {
  test::TempDir root;
  std::filesystem::create_directories(root / "old" / "deep");
  std::mutex mutex;
  std::vector<std::string> seen;
  auto watch = platform::watch_events(
      root.path().string(),
      [&](std::vector<std::string> paths) {
        std::lock_guard lock(mutex);
        for (auto& p : paths) seen.push_back(p);
      },
      nullptr);
  ASSERT_TRUE(watch);
  // A file made at the root after a change is reported after everything that change reported.
  auto reported = [&](const std::filesystem::path& path) {
    std::lock_guard lock(mutex);
    return std::find(seen.begin(), seen.end(), path.string()) != seen.end();
  };
  std::filesystem::rename(root / "old", root / "new");
  test::write_file(root / "renamed", "x");
  ASSERT_TRUE(test::until([&] { return reported(root / "renamed"); }));
  {
    std::lock_guard lock(mutex);
    seen.clear();
  }
  test::write_file(root / "new" / "deep" / "f.txt", "x");
  test::write_file(root / "written", "x");
  ASSERT_TRUE(test::until([&] { return reported(root / "written"); }));
  std::lock_guard lock(mutex);
  bool new_path = false, old_path = false;
  for (auto& p : seen) {
    if (p == (root / "new" / "deep" / "f.txt").string()) new_path = true;
    if (p.find("/old/") != std::string::npos) old_path = true;
  }
  EXPECT_TRUE(new_path);
  EXPECT_FALSE(old_path);
}

// A start with many stored workspaces places every watch before any first report begins: a change
// that the first report's own git makes in the last workspace is announced, in both watch kinds.
// Every status waits until the test listens, so nothing is published before.
class StoredWorkspaces : public ::testing::TestWithParam<bool> {};

TEST_P(StoredWorkspaces, AreAllWatchedBeforeTheFirstReportBegins) {
  std::optional<test::ScopedEnv> poll;
  if (GetParam()) poll.emplace("CORVELANE_POLL_WATCHER", "1");
  test::Server server;
  test::TempDir root, bin;
  constexpr int kCount = 120;
  test::sh("for i in $(seq 0 " + std::to_string(kCount - 1) + "); do git init -q w$i; done", root.path());
  std::string last_id;
  {
    auto state = server.state();
    for (int i = 0; i < kCount; ++i) {
      last_id = server::uid();
      Json record = {{"id", last_id},
                     {"name", "w"},
                     {"path", (root / ("w" + std::to_string(i))).string()},
                     {"createdAt", server::now()}};
      ASSERT_TRUE(state.lock()->updated(server::Table::workspaces, record));
    }
  }
  auto last = root / ("w" + std::to_string(kCount - 1));
  auto go = bin / "go";
  test::write_file(bin / "git", "#!/bin/sh\ncase \" $* \" in *\" status \"*)\n"
                                "  if /bin/mkdir '" + (bin / "first").string() + "' 2>/dev/null; then echo late > '" +
                                    (last / "late.txt").string() + "'; fi\n"
                                "  i=0; while [ ! -e '" + go.string() + "' ] && [ $i -lt 600 ]; do /bin/sleep 0.05; i=$((i+1)); done ;;\n"
                                "esac\nexec /usr/bin/git \"$@\"\n");
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));

  server.restart();
  auto state = server.state();
  auto rx = state.lock()->activity.subscribe();
  test::write_file(go, "");
  EXPECT_TRUE(test::until([&] {
    for (auto r = rx.try_recv(); r.is_event(); r = rx.try_recv())
      if ((**r.event)["type"] == "git.changed" && (**r.event)["workspaceId"] == last_id) return true;
    return false;
  }, 30s));
}

INSTANTIATE_TEST_SUITE_P(EventsAndPolling, StoredWorkspaces, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Polling") : std::string("Events"); });

// Copies of one repository with the tracked file "a.txt" committed, one under each name in `root`.
void copies_of_a_repo(const std::filesystem::path& root, const std::vector<std::string>& names) {
  test::init_repo(root / "template");
  std::string copies;
  for (const auto& name : names) copies += " && cp -a template '" + name + "'";
  test::sh("echo one > a.txt && git add a.txt && git commit -qm init && cd .." + copies, root / "template");
}

// Puts a `git` into `bin` that runs the shell lines `first` before a status command, then the real
// git.
void git_before_status(const std::filesystem::path& bin, const std::string& first) {
  test::write_file(bin / "git", "#!/bin/sh\ncase \" $* \" in *\" status \"*)\n" + first + "\n;; esac\n"
                                "exec /usr/bin/git \"$@\"\n");
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
}

// The environment of the headless program in test mode on `port`, its database under `home`, the
// git of `bin` first on the PATH, and the polling watch when `polling`.
std::map<std::string, std::optional<std::string>> program_env(const std::filesystem::path& home, unsigned short port,
                                                              const std::filesystem::path& bin, bool polling) {
  return {{"HOME", home.string()},
          {"CORVELANE_FAKE_ENGINE", "1"},
          {"CORVELANE_TEST_PORT", std::to_string(port)},
          {"CORVELANE_DB", (home / "data" / "corvelane.db").string()},
          {"XDG_DATA_HOME", std::nullopt},
          {"PATH", bin.string() + ":" + std::getenv("PATH")},
          {"CORVELANE_POLL_WATCHER", polling ? std::optional<std::string>("1") : std::nullopt}};
}

// The time from a line appended to the tracked file of `folder` to the "git.changed" of workspace
// `id` on `stream`; nothing when it does not come within `limit`.
std::optional<std::chrono::milliseconds> announced_after(test::EventStream& stream, const std::filesystem::path& folder,
                                                         const std::string& id, std::chrono::milliseconds limit) {
  auto from = std::chrono::steady_clock::now();
  std::ofstream(folder / "a.txt", std::ios::app) << "more\n";
  auto deadline = from + limit;
  for (auto now = from; now < deadline; now = std::chrono::steady_clock::now()) {
    auto event = stream.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (!event) break;
    if ((*event)["type"] == "git.changed" && (*event)["workspaceId"] == id)
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
  }
  return std::nullopt;
}

// The headless program restarted with 125 stored workspaces: a change made in the last one as soon
// as it answers, and again a second later, is announced, and so is a change in a workspace added
// meanwhile. Meanwhile the first reports of the other workspaces never end: their git status waits
// until the test ends (ten minutes at most), as in slow repositories, so a change that queued behind
// them is not announced before a hang's deadline.
class ChangeAfterTheStart : public ::testing::TestWithParam<bool> {};

TEST_P(ChangeAfterTheStart, IsAnnouncedWhileTheFirstReportsWait) {
  constexpr int kHeld = 124;
  constexpr auto kLimit = std::chrono::duration_cast<std::chrono::milliseconds>(test::kHang);
  test::TempDir home, root, bin;
  unsigned short port = test::free_port();
  std::vector<std::string> names = {"last", "added"};
  for (int i = 0; i < kHeld; ++i) names.push_back("held-" + std::to_string(i));
  copies_of_a_repo(root.path(), names);
  ASSERT_FALSE(HasFailure());
  auto go = bin / "go";
  test::write_file(go, "");
  git_before_status(bin.path(), "case \"$(pwd -P)\" in */held-*)\n"
                                "  i=0; while [ ! -e '" + go.string() + "' ] && [ $i -lt 12000 ]; do sleep 0.05; i=$((i+1)); done ;;\n"
                                "esac");
  auto env = program_env(home.path(), port, bin.path(), GetParam());
  test::Client client(port);
  std::string last_id;
  {
    test::Program program({.env = env});
    ASSERT_TRUE(test::wait_for_server(port));
    for (int i = 0; i < kHeld; ++i) test::add_workspace(client, root / ("held-" + std::to_string(i)));
    last_id = test::add_workspace(client, root / "last")["id"];
    program.signal(SIGTERM);
    ASSERT_EQ(program.wait(), 0);
  }

  std::filesystem::remove(go);
  test::Program program({.env = env});
  ASSERT_TRUE(test::wait_for_server(port));
  // The stream opens as soon as the program serves.
  test::EventStream stream(port, "/activity/stream");
  ASSERT_EQ(stream.status(), 200);
  auto took = announced_after(stream, root / "last", last_id, kLimit);
  EXPECT_TRUE(took) << "a change right after the start was not announced within " << test::kHang.count() << " s";
  std::this_thread::sleep_for(1s);
  took = announced_after(stream, root / "last", last_id, kLimit);
  EXPECT_TRUE(took) << "a change a second later was not announced within " << test::kHang.count() << " s";
  // A workspace added while the first reports wait.
  std::string added_id = test::add_workspace(client, root / "added")["id"];
  took = announced_after(stream, root / "added", added_id, kLimit);
  EXPECT_TRUE(took) << "a change in a workspace added meanwhile was not announced within " << test::kHang.count() << " s";

  test::write_file(go, "");
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(EventsAndPolling, ChangeAfterTheStart, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Polling") : std::string("Events"); });

// A change made while a workspace's first report is taken is in that report, which announces
// nothing, and a polling watch sees it only at its next scan, mostly after the report has ended: it
// is still announced (whoever added the workspace may have read its state before the change), for
// every one of many workspaces.
TEST(WatcherLife, ChangeInAFirstReportThatThePollSeesLaterIsAnnounced) {
  constexpr int kCount = 16;
  test::TempDir home, root, bin;
  unsigned short port = test::free_port();
  std::vector<std::string> names;
  for (int i = 0; i < kCount; ++i) names.push_back("w" + std::to_string(i));
  copies_of_a_repo(root.path(), names);
  ASSERT_FALSE(HasFailure());
  // The first status in each folder writes a new file into it first.
  std::filesystem::create_directories(bin / "marks");
  git_before_status(bin.path(), "here=$(pwd -P)\n"
                                "if mkdir \"" + (bin / "marks").string() + "/${here##*/}\" 2>/dev/null; then\n"
                                "  echo new > \"$here/new.txt\"\n"
                                "fi");
  test::Program program({.env = program_env(home.path(), port, bin.path(), true)});
  ASSERT_TRUE(test::wait_for_server(port));
  test::EventStream stream(port, "/activity/stream");
  ASSERT_EQ(stream.status(), 200);
  test::Client client(port);
  std::set<std::string> unannounced;
  for (const auto& name : names) unannounced.insert(test::add_workspace(client, root / name)["id"].get<std::string>());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!unannounced.empty() && std::chrono::steady_clock::now() < deadline) {
    auto event = stream.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!event) break;
    if ((*event)["type"] == "git.changed") unannounced.erase((*event)["workspaceId"].get<std::string>());
  }
  EXPECT_EQ(unannounced.size(), 0u) << "workspaces whose change in their first report was never announced";
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace

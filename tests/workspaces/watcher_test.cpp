// The workspace file watcher: relevance rules, coalescing, branch tracking, both watch kinds.
#include <gtest/gtest.h>

#include <dirent.h>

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

// The events of the given type that `rx` sees within `wait`.
std::vector<Json> collect(bus::Receiver<server::Event>& rx, const std::string& type, std::chrono::milliseconds wait) {
  std::vector<Json> out;
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = rx.try_recv();
    if (r.is_event()) {
      if ((**r.event)["type"] == type) out.push_back(**r.event);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  return out;
}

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
    rx_ = std::make_unique<bus::Receiver<server::Event>>(state_->lock()->activity.subscribe());
    ASSERT_TRUE(server::workspaces::watch(*state_, record_));
    std::this_thread::sleep_for(GetParam() ? 300ms : 50ms);
  }
  void TearDown() override {
    rx_.reset();
    state_.reset();
    server_.reset();
  }
  std::vector<Json> collect(const std::string& type, std::chrono::milliseconds wait) {
    return ::collect(*rx_, type, wait);
  }
  std::unique_ptr<test::ScopedEnv> poll_;
  std::unique_ptr<test::Server> server_;
  test::TempDir repo_;
  std::unique_ptr<server::State> state_;
  Json record_;
  std::unique_ptr<bus::Receiver<server::Event>> rx_;
};

TEST_P(Watching, BurstOfEditsAnnouncesOnce) {
  for (int i = 0; i < 5; ++i) {
    test::write_file(repo_ / "a.txt", "edit " + std::to_string(i) + "\n");
    std::this_thread::sleep_for(100ms);
  }
  auto events = collect("git.changed", 1500ms);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Json({{"type", "git.changed"}, {"workspaceId", record_["id"]}}));
}

TEST_P(Watching, IgnoredFoldersAndUnchangedReportsAnnounceNothing) {
  test::write_file(repo_ / "node_modules/p/i.js", "changed\n");
  EXPECT_TRUE(collect("git.changed", 1000ms).empty());
  // Ignored by git but not by the watcher: an act runs, the report is unchanged, nothing is said.
  test::write_file(repo_ / "build/out.o", "bin\n");
  EXPECT_TRUE(collect("git.changed", 1000ms).empty());
}

// The watcher keeps only a digest of its last report: a change that alters nothing but a line
// count still announces, and touching the file again without a change announces nothing.
TEST_P(Watching, ChangeOfALineCountAloneAnnounces) {
  test::write_file(repo_ / "notes.txt", "one\n");
  ASSERT_EQ(collect("git.changed", 1500ms).size(), 1u);
  test::write_file(repo_ / "notes.txt", "one\ntwo\n");
  EXPECT_EQ(collect("git.changed", 1500ms).size(), 1u);
  test::write_file(repo_ / "notes.txt", "one\ntwo\n");
  EXPECT_TRUE(collect("git.changed", 1000ms).empty());
}

TEST_P(Watching, OutsideCheckoutUpdatesTheBranch) {
  test::sh("git checkout -q -b feature", repo_.path());
  auto updates = collect("workspace.updated", 1500ms);
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back()["workspace"]["branch"], "feature");
  EXPECT_EQ(state_->lock()->db.get(server::Table::workspaces, record_["id"].get<std::string>())->at("branch"),
            "feature");
  test::sh("git checkout -q --detach", repo_.path());
  updates = collect("workspace.updated", 1500ms);
  ASSERT_FALSE(updates.empty());
  EXPECT_FALSE(updates.back()["workspace"].contains("branch"));
}

// A workspace folder removed and created again is watched again, within two seconds.
TEST_P(Watching, RemovedAndRecreatedFolderIsWatchedAgain) {
  std::filesystem::remove_all(repo_.path());
  collect("workspace.updated", 800ms);
  test::init_repo(repo_.path());
  test::sh("git checkout -q -b back", repo_.path());
  auto updates = collect("workspace.updated", 2500ms);
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back()["workspace"]["branch"], "back");
  test::write_file(repo_ / "new.txt", "new\n");
  EXPECT_FALSE(collect("git.changed", 1500ms).empty());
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
// below.
void warm_up(const server::State& state) {
  test::TempDir folder;
  ASSERT_TRUE(server::workspaces::watch(state, {{"id", "warm-up"}, {"path", folder.path().string()}}));
  state.lock()->watchers.erase("warm-up");
  std::this_thread::sleep_for(300ms);
}

// The copies of the state held anywhere: a watched workspace holds one until its watch ends.
long holders(const server::State& state) { return state.inner.use_count(); }

// Waits until the state's holders are `n`, at most ten seconds (a loaded machine ends a watch late).
long settle(const server::State& state, long n) {
  for (int i = 0; i < 1000 && holders(state) != n; ++i) std::this_thread::sleep_for(10ms);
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
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 100; ++i) test::sh("git checkout -qb other", root / ("w" + std::to_string(i)));
  auto until = std::chrono::steady_clock::now() + 20s;
  std::size_t updated = 0;
  while (std::chrono::steady_clock::now() < until) {
    updated = 0;
    for (auto& r : records)
      if (server::string(*state.lock()->db.get(server::Table::workspaces, r["id"].get<std::string>()), "branch") == "other") ++updated;
    if (updated == records.size()) break;
    std::this_thread::sleep_for(50ms);
  }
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
  auto rx = state.lock()->activity.subscribe();
  ASSERT_TRUE(server::workspaces::watch(state, record));
  // The change lands while the first status waits, before it reads the folder.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(marker));
  test::write_file(repo / "notes.txt", "one\n");
  EXPECT_EQ(collect(rx, "git.changed", 3000ms).size(), 1u);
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
  std::filesystem::rename(root / "old", root / "new");
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(mutex);
    seen.clear();
  }
  test::write_file(root / "new" / "deep" / "f.txt", "x");
  std::this_thread::sleep_for(300ms);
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
  bool announced = false;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!announced && std::chrono::steady_clock::now() < deadline) {
    auto r = rx.try_recv();
    if (!r.is_event()) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    announced = (**r.event)["type"] == "git.changed" && (**r.event)["workspaceId"] == last_id;
  }
  EXPECT_TRUE(announced);
}

INSTANTIATE_TEST_SUITE_P(EventsAndPolling, StoredWorkspaces, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Polling") : std::string("Events"); });

}  // namespace

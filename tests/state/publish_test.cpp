// Storing and publishing records through the server's interior: the activity bus, the thread
// buses, notifications and stopping a running turn.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "server/app/serve.hpp"
#include "support.hpp"

extern char** environ;

namespace {

using server::Json;
using server::Table;
using namespace std::chrono_literals;

// A fresh interior over a temporary database.
struct Fixture {
  // Declared before the interior on purpose: the next member's initialiser reads the folder's
  // path, and members are destroyed in reverse order, so the database closes before its folder
  // goes.
  test::TempDir dir{"corvelane-publish"};
  server::Inner inner = open(dir.path() / "corvelane.db");

  // Static because it runs inside a member initialiser, before the fixture is complete. It checks
  // with EXPECT since a fatal ASSERT returns without a value, which a function returning an Inner
  // cannot do.
  static server::Inner open(const std::filesystem::path& path) {
    auto db = server::Db::open(path);
    EXPECT_TRUE(db.has_value());
    return server::Inner(std::move(*db));
  }

  // Runs SQL on a second connection to the same file (to make later writes fail).
  void sql(const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "corvelane.db").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    // One call runs several statements separated by semicolons, so a test can set up a whole group
    // of triggers with a single text.
    EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    // The error text belongs to SQLite and is freed here after it was printed; on success the
    // pointer is still null, which sqlite3_free accepts.
    sqlite3_free(error);
    sqlite3_close(db);
  }

  // Goes through `updated`, so a receiver subscribed earlier also gets a "workspace.updated"
  // event. Tests that want an empty bus call this first and subscribe afterwards.
  Json workspace(const std::string& id) {
    Json w{{"id", id}, {"name", "ws"}, {"path", "/tmp"}, {"pinned", false}, {"createdAt", server::now()}};
    EXPECT_TRUE(inner.updated(Table::workspaces, w).has_value());
    return w;
  }
  // The workspace must already be stored, because a thread row refers to its parent by foreign
  // key. The record is returned so that a test can compare later versions with it.
  Json thread(const std::string& id, const std::string& workspace) {
    Json t{{"id", id},          {"workspaceId", workspace}, {"title", "New thread"}, {"status", "idle"},
           {"engine", "claude"}, {"model", "m"},            {"mode", "build"},       {"createdAt", server::now()},
           {"updatedAt", server::now()}};
    EXPECT_TRUE(inner.updated(Table::threads, t).has_value());
    return t;
  }
};

// Everything a receiver holds right now.
std::vector<Json> drain(bus::Receiver<server::Event>& rx) {
  // Takes events off the receiver without waiting, up to the first result that is not an event.
  // What it returns is used up, so a second call shows just what was published in between.
  std::vector<Json> out;
  while (true) {
    auto r = rx.try_recv();
    if (!r.is_event()) break;
    out.push_back(**r.event);
  }
  return out;
}

TEST(InnerPublishing, UpdatedStoresUnderItsParentAndPublishesTheRecordAsStored) {
  Fixture f;
  auto rx = f.inner.activity.subscribe();
  Json workspace{{"id", "w1"}, {"name", "ws"}, {"path", "/tmp"}, {"pinned", false}, {"createdAt", server::now()}};
  Json tab{{"id", "t1"}, {"workspaceId", "w1"}, {"title", "Tab"}, {"layout", nullptr}};
  Json pane{{"id", "p1"}, {"tabId", "t1"}, {"workspaceId", "w1"}, {"kind", "shell"}, {"label", "zsh"}};
  Json thread{{"id", "h1"}, {"workspaceId", "w1"}, {"title", "New thread"}, {"status", "idle"}};
  // The order of the rows matters: the tab needs workspace w1 in the file and the pane needs tab
  // t1, so a row moved ahead of its parent would be refused by the store.
  struct Case {
    Table table;
    Json record;
    std::optional<std::string> parent;
    std::string kind;
  } cases[] = {
      {Table::workspaces, workspace, std::nullopt, "workspace"},
      {Table::tabs, tab, "w1", "tab"},
      {Table::panes, pane, "t1", "pane"},  // a pane's parent is its tab, not its workspace
      {Table::threads, thread, "w1", "thread"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(f.inner.updated(c.table, c.record).has_value()) << c.kind;
    auto stored = f.inner.db.get(c.table, c.record["id"].get<std::string>());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, c.record);
    auto listed = f.inner.db.list(c.table, c.parent);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 1u) << c.kind;
    // The receiver is emptied in each round, so a count of one also proves that storing a child
    // publishes nothing about its parent.
    auto events = drain(rx);
    ASSERT_EQ(events.size(), 1u) << c.kind;
    EXPECT_EQ(events[0], (Json{{"type", c.kind + ".updated"}, {c.kind, *stored}}));
  }
  // A workspace record has no "workspaceId": it is stored without a parent.
  auto with_parent = f.inner.db.list(Table::workspaces, std::string("w1"));
  // A parent that no row has gives an empty list, not an error.
  ASSERT_TRUE(with_parent.has_value());
  EXPECT_TRUE(with_parent->empty());
}

TEST(InnerPublishing, UpdatedOfOtherTablesStoresWithoutAnEvent) {
  Fixture f;
  auto rx = f.inner.activity.subscribe();
  Json preset{{"id", "s1"}, {"name", "preset"}};
  ASSERT_TRUE(f.inner.updated(Table::presets, preset).has_value());
  // A notification stored as a plain record stays silent; its event comes from `notify`, which the
  // notification tests below use.
  Json note{{"id", "n1"}, {"kind", "done"}};
  ASSERT_TRUE(f.inner.updated(Table::notifications, note).has_value());
  // Read by id rather than counted, because a fresh database already holds its two seed presets.
  EXPECT_EQ(*f.inner.db.get(Table::presets, "s1"), preset);
  EXPECT_EQ(*f.inner.db.get(Table::notifications, "n1"), note);
  EXPECT_TRUE(drain(rx).empty());
}

TEST(InnerPublishing, AFailedStorePublishesNothing) {
  Fixture f;
  f.workspace("w1");
  f.thread("h1", "w1");
  // Subscribed after the workspace and the thread were stored, so both buses start empty and one
  // event from any failed call below would show in the final drains.
  auto activity = f.inner.activity.subscribe();
  auto thread_bus = f.inner.bus("h1").subscribe();

  test::LogCapture quiet;
  auto no_id = f.inner.updated(Table::workspaces, Json{{"name", "x"}});
  ASSERT_FALSE(no_id.has_value());
  // A record without an id is the caller's mistake and answers 400, while the writes that the
  // store itself refuses further down answer 500.
  EXPECT_EQ(no_id.error().status, 400);
  EXPECT_EQ(no_id.error().message, "Missing id");

  // A tab of a workspace that does not exist breaks its foreign key.
  auto orphan = f.inner.updated(Table::tabs, Json{{"id", "t1"}, {"workspaceId", "missing"}});
  EXPECT_FALSE(orphan.has_value());
  EXPECT_FALSE(f.inner.db.get(Table::tabs, "t1").has_value());

  auto message = f.inner.message("missing", Json{{"id", "m1"}, {"role", "user"}});
  EXPECT_FALSE(message.has_value());
  // Looks into the map itself instead of calling `bus`, which hands out a usable bus even for a
  // thread that has had no traffic.
  EXPECT_EQ(f.inner.buses.count("missing"), 0u);

  // Later writes of threads and notifications fail at the store.
  f.sql("CREATE TRIGGER no_threads BEFORE UPDATE ON threads BEGIN SELECT RAISE(FAIL, 'refused'); END;"
        "CREATE TRIGGER no_new_threads BEFORE INSERT ON threads BEGIN SELECT RAISE(FAIL, 'refused'); END;"
        "CREATE TRIGGER no_notes BEFORE INSERT ON notifications BEGIN SELECT RAISE(FAIL, 'refused'); END;");
  {
    // The triggers refuse inserts and updates of threads alike, so this write fails whichever
    // statement the store uses for a record that exists.
    auto status = f.inner.status(Table::threads, "h1", "working");
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().status, 500);
    auto note = f.inner.notify(Table::threads, *f.inner.db.get(Table::threads, "h1"), "done");
    ASSERT_FALSE(note.has_value());
    EXPECT_EQ(note.error().status, 500);
  }
  EXPECT_EQ((*f.inner.db.get(Table::threads, "h1"))["status"], "idle");
  EXPECT_TRUE(f.inner.db.list(Table::notifications)->empty());

  // These two drains cover all five failed calls: the record without an id, the orphan tab, the
  // message, the status and the notification.
  EXPECT_TRUE(drain(activity).empty());
  EXPECT_TRUE(drain(thread_bus).empty());
}

TEST(InnerPublishing, StatusOfAMissingThreadIsNotFoundAndCreatesNoBus) {
  Fixture f;
  auto rx = f.inner.activity.subscribe();
  auto result = f.inner.status(Table::threads, "nope", "working");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().status, 404);
  EXPECT_EQ(result.error().message, "Not found");
  // An unknown id must leave no entry behind, or the map would grow with each wrong id asked for.
  EXPECT_TRUE(f.inner.buses.empty());
  EXPECT_TRUE(drain(rx).empty());
}

TEST(InnerPublishing, StatusChangesArriveInStoreOrderOnBothBuses) {
  Fixture f;
  f.workspace("w1");
  Json original = f.thread("h1", "w1");
  auto activity = f.inner.activity.subscribe();
  auto thread_bus = f.inner.bus("h1").subscribe();

  // Nothing is drained between the two changes, so the comparisons below test the order in which
  // both buses keep them.
  auto first = f.inner.status(Table::threads, "h1", "working");
  auto second = f.inner.status(Table::threads, "h1", "done");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());

  // The returned record is the stored one: status and a fresh "updatedAt", all else unchanged.
  EXPECT_EQ(*second, *f.inner.db.get(Table::threads, "h1"));
  EXPECT_EQ((*first)["status"], "working");
  EXPECT_EQ((*second)["status"], "done");
  // Just the shape of the time is checked: the calls may fall into the same millisecond as the
  // creation, so a test for a different value could fail by chance.
  EXPECT_TRUE(std::regex_match((*second)["updatedAt"].get<std::string>(),
                               std::regex(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$)")));
  // The two members that a status change may touch are taken out on both sides; whatever remains
  // must be equal, which catches a lost or added member.
  Json rest = *second;
  rest.erase("status");
  rest.erase("updatedAt");
  Json original_rest = original;
  original_rest.erase("status");
  original_rest.erase("updatedAt");
  EXPECT_EQ(rest, original_rest);

  // The thread's bus carries a short event with the status alone, while the activity bus carries
  // the full record as it stood after each change, not the latest one twice.
  EXPECT_EQ(drain(thread_bus),
            (std::vector<Json>{{{"type", "status"}, {"threadId", "h1"}, {"status", "working"}},
                               {{"type", "status"}, {"threadId", "h1"}, {"status", "done"}}}));
  EXPECT_EQ(drain(activity), (std::vector<Json>{{{"type", "thread.updated"}, {"thread", *first}},
                                                {{"type", "thread.updated"}, {"thread", *second}}}));
}

TEST(InnerPublishing, StatusWithoutSubscribersStoresAndCreatesTheThreadBus) {
  Fixture f;
  f.workspace("w1");
  f.thread("h1", "w1");
  // Publishing to a bus without receivers is no failure: the change is stored and the call
  // succeeds.
  ASSERT_TRUE(f.inner.status(Table::threads, "h1", "working").has_value());
  EXPECT_EQ((*f.inner.db.get(Table::threads, "h1"))["status"], "working");
  // Fatal, because `at` below throws when the entry is missing.
  ASSERT_EQ(f.inner.buses.count("h1"), 1u);
  // The bus stays in place; later subscribers share it.
  auto again = f.inner.bus("h1");
  EXPECT_TRUE(again.same_bus(f.inner.buses.at("h1")));
}

TEST(InnerPublishing, MessageIsStoredUnderItsThreadAndPublishedOnItsBus) {
  Fixture f;
  f.workspace("w1");
  f.thread("h1", "w1");
  f.thread("h2", "w1");
  // A second thread's bus is watched to show that a message does not reach the receivers of
  // another thread.
  auto other = f.inner.bus("h2").subscribe();
  auto activity = f.inner.activity.subscribe();

  Json first{{"id", "m1"}, {"role", "user"}, {"parts", Json::array({{{"type", "text"}, {"text", "hi"}}})}};
  Json second{{"id", "m2"}, {"role", "assistant"}, {"parts", Json::array()}};
  ASSERT_TRUE(f.inner.message("h1", first).has_value());
  // The first message created the bus: a subscriber from now on sees the next one.
  ASSERT_EQ(f.inner.buses.count("h1"), 1u);
  // This receiver joins after the first message, and the drain below expects the second alone: a
  // bus does not replay what was published before the subscription.
  auto rx = f.inner.bus("h1").subscribe();
  ASSERT_TRUE(f.inner.message("h1", second).has_value());

  EXPECT_EQ(*f.inner.db.list(Table::messages, std::string("h1")), (std::vector<Json>{first, second}));
  EXPECT_EQ(drain(rx), (std::vector<Json>{{{"type", "message"}, {"threadId", "h1"}, {"message", second}}}));
  EXPECT_TRUE(drain(other).empty());
  // Messages stay on the bus of their thread; the activity bus hears nothing of them.
  EXPECT_TRUE(drain(activity).empty());
}

TEST(InnerPublishing, NotificationTitleBodyAndTarget) {
  Fixture f;
  f.workspace("w1");
  auto rx = f.inner.activity.subscribe();
  // The status picks the ending of the title: "waiting" gives "needs you", "done" gives
  // "finished", and the other statuses tried here give "failed", even "working" and "idle". The
  // body is a Json so that a row can expect null or a number.
  struct Case {
    Table table;
    Json record;
    std::string status;
    std::string title;
    Json body;
    std::string target_type;
  } cases[] = {
      {Table::panes, {{"id", "p1"}, {"label", "Build"}, {"title", "make"}}, "waiting", "Build needs you", "make", "pane"},
      {Table::panes, {{"id", "p1"}, {"label", "Build"}, {"title", "make"}}, "done", "Build finished", "make", "pane"},
      {Table::panes, {{"id", "p1"}, {"label", "Build"}}, "error", "Build failed", nullptr, "pane"},
      {Table::panes, {{"id", "p1"}, {"label", "Build"}}, "working", "Build failed", nullptr, "pane"},
      {Table::panes, {{"id", "p1"}, {"label", "Build"}}, "idle", "Build failed", nullptr, "pane"},
      // No label, or a label that is not text: the title begins with the blank.
      {Table::panes, {{"id", "p1"}, {"title", "t"}}, "waiting", " needs you", "t", "pane"},
      {Table::panes, {{"id", "p1"}, {"label", 7}}, "done", " finished", nullptr, "pane"},
      // The body copies "title" whatever its type.
      {Table::panes, {{"id", "p1"}, {"label", "L"}, {"title", 42}}, "done", "L finished", 42, "pane"},
      {Table::panes, {{"id", "p1"}, {"label", "L"}, {"title", nullptr}}, "done", "L finished", nullptr, "pane"},
      // Threads are always "Thread", whatever label they carry.
      {Table::threads, {{"id", "h1"}, {"label", "Build"}, {"title", "Fix it"}}, "done", "Thread finished", "Fix it",
       "thread"},
      {Table::threads, {{"id", "h1"}, {"title", "Fix it"}}, "error", "Thread failed", "Fix it", "thread"},
      {Table::threads, {{"id", "h1"}}, "waiting", "Thread needs you", nullptr, "thread"},
  };
  // The fixed 4 and the choice of 8, 9, a or b are the version and variant digits of a random
  // UUID.
  std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::regex time(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$)");
  for (auto& c : cases) {
    SCOPED_TRACE(c.title + " / " + c.status);
    // The record is passed in and was not stored before: no row p1 or h1 exists here, so a
    // notification needs no stored target.
    ASSERT_TRUE(f.inner.notify(c.table, c.record, c.status).has_value());
    auto events = drain(rx);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0]["type"], "notification");
    const Json& note = events[0]["notification"];
    EXPECT_EQ(note["kind"], c.status);
    EXPECT_EQ(note["title"], c.title);
    EXPECT_EQ(note["body"], c.body);
    // Comparing with null does not prove that the member is there; this check does, for the rows
    // without a title.
    EXPECT_TRUE(note.contains("body"));
    EXPECT_EQ(note["read"], false);
    EXPECT_EQ(note["target"], (Json{{"type", c.target_type}, {"id", c.record["id"]}}));
    EXPECT_TRUE(std::regex_match(note["id"].get<std::string>(), uuid));
    EXPECT_TRUE(std::regex_match(note["at"].get<std::string>(), time));
    // The seven are id, kind, title, body, read, target and at, so an extra member fails the test
    // too.
    EXPECT_EQ(note.size(), 7u);
    // Stored under the record it is about, exactly as published.
    auto stored = f.inner.db.get(Table::notifications, note["id"].get<std::string>());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, note);
    auto under = f.inner.db.list(Table::notifications, c.record["id"].get<std::string>());
    ASSERT_TRUE(under.has_value());
    ASSERT_FALSE(under->empty());
    // Several rows share the target p1, so the list grows from round to round; the newest
    // notification comes first.
    EXPECT_EQ(under->front(), note);
  }
}

TEST(InnerPublishing, NotificationAboutARecordWithoutTextIdHasNoParent) {
  Fixture f;
  auto rx = f.inner.activity.subscribe();
  ASSERT_TRUE(f.inner.notify(Table::panes, Json{{"id", 5}, {"label", "L"}}, "done").has_value());
  ASSERT_TRUE(f.inner.notify(Table::threads, Json{{"title", "x"}}, "done").has_value());
  auto events = drain(rx);
  ASSERT_EQ(events.size(), 2u);
  // The id is copied into the target as it is, the number 5 here, and a record without an id gets
  // null. Neither can serve as a parent, yet both notifications are stored.
  EXPECT_EQ(events[0]["notification"]["target"], (Json{{"type", "pane"}, {"id", 5}}));
  EXPECT_EQ(events[1]["notification"]["target"], (Json{{"type", "thread"}, {"id", nullptr}}));
  EXPECT_EQ(f.inner.db.list(Table::notifications)->size(), 2u);
}

TEST(InnerPublishing, EventsOfOneBusArriveInStoreOrder) {
  Fixture f;
  auto rx = f.inner.activity.subscribe();
  // Stored after the subscription, so its event is the first one expected.
  f.workspace("w1");
  std::vector<std::string> expected{"workspace.updated"};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(f.inner.updated(Table::tabs, Json{{"id", "t" + std::to_string(i)}, {"workspaceId", "w1"}}).has_value());
    expected.push_back("tab.updated");
    // A bare publish, with nothing stored, alternates with stored records to show that both kinds
    // share one order on the bus.
    f.inner.publish(Json{{"type", "git.changed"}, {"workspaceId", "w1"}, {"n", i}});
    expected.push_back("git.changed");
  }
  auto events = drain(rx);
  std::vector<std::string> types;
  for (auto& e : events) types.push_back(e["type"]);
  EXPECT_EQ(types, expected);
  for (int i = 0; i < 20; ++i) {
    // Index 0 is the workspace, then each round adds two events: round 0 sits at 1 and 2, round 19
    // at 39 and 40.
    EXPECT_EQ(events[1 + 2 * i]["tab"]["id"], "t" + std::to_string(i));
    EXPECT_EQ(events[2 + 2 * i]["n"], i);
  }
}

// ---- stopping a running turn ----

// A shell in a process group of its own that starts a long sleep and writes the sleep's pid.
struct Group {
  // Also the id of the process group, which is why the destructor signals the negative value. It
  // goes back to -1 once the process has been reaped.
  pid_t leader = -1;
  pid_t sleeper = -1;

  explicit Group(const std::filesystem::path& pid_file) {
    // The shell stays alive in `wait`, so the group holds two processes, and a kill that reached
    // the leader alone would leave the sleep running.
    leader = test::spawn_group_leader({"/bin/sh", "-c", "sleep 600 & echo $! > '" + pid_file.string() + "'; wait"});
    sleeper = test::read_pid(pid_file);
    EXPECT_GT(sleeper, 0);
  }
  ~Group() {
    // Skipped after `leader_end` reaped the shell: the system may give that number to another
    // process, which must not be signalled.
    if (leader > 0) {
      ::kill(-leader, SIGKILL);
      ::waitpid(leader, nullptr, 0);
    }
  }
  // The leader's end: the signal that killed it, 0 when it exited, -1 when still running at the limit.
  int leader_end(std::chrono::milliseconds limit) {
    int status = 0;
    if (!test::until([&] { return ::waitpid(leader, &status, WNOHANG) == leader; }, limit)) return -1;
    leader = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  // The sleep is a child of the shell, not of the test, so waitpid cannot be used on it and its
  // end is looked for by its pid.
  bool sleeper_dies(std::chrono::milliseconds limit) { return test::eventually_gone(sleeper, limit); }
};

TEST(InnerCancel, KillsTheWholeProcessGroupOfTheTurn) {
  Fixture f;
  Group group(f.dir / "sleep.pid");
  runtime::Token token;
  // The entry gets a copy of the token, and the local one still reports the cancellation, since
  // copies share their state.
  f.inner.active["h1"] = server::Active{"run-1", group.leader, token};
  // A second running turn, to show that a cancel touches the named thread and no other.
  f.inner.active["h2"] = server::Active{"run-2", std::nullopt, runtime::Token()};
  f.inner.cancel("h1");
  EXPECT_TRUE(token.cancelled());
  EXPECT_EQ(f.inner.active.count("h1"), 0u);
  EXPECT_EQ(f.inner.active.count("h2"), 1u);
  EXPECT_FALSE(f.inner.active.at("h2").token.cancelled());
  EXPECT_EQ(group.leader_end(test::kHang), SIGKILL);
  EXPECT_TRUE(group.sleeper_dies(test::kHang));
}

TEST(InnerCancel, WithoutAProcessIdCancelsTheTokenAndKillsNothing) {
  Fixture f;
  Group group(f.dir / "sleep.pid");
  runtime::Token token;
  f.inner.active["h1"] = server::Active{"run-1", std::nullopt, token};
  f.inner.cancel("h1");
  EXPECT_TRUE(token.cancelled());
  EXPECT_TRUE(f.inner.active.empty());
  // The 300 ms give a stray signal time to land before the group counts as untouched.
  EXPECT_EQ(group.leader_end(300ms), -1);  // still running
  EXPECT_FALSE(test::gone(group.sleeper));
}

TEST(InnerCancel, WithoutARunningTurnDoesNothing) {
  Fixture f;
  runtime::Token token;
  // The number need not belong to a process: the entry is for h2, and cancelling h1 must not get
  // as far as using it.
  f.inner.active["h2"] = server::Active{"run-2", 12345, token};
  f.inner.cancel("h1");
  EXPECT_EQ(f.inner.active.size(), 1u);
  EXPECT_FALSE(token.cancelled());
}

// A process id of 0 names no process: nothing is signalled (a kill of group 0 would hit the
// caller's own group). Run in a child with a group of its own, so a fault cannot hit the tests.
TEST(InnerCancel, AProcessIdOfZeroKillsNothing) {
  test::TempDir dir;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, so it does not run the destructor of its copy of
  // `dir` and take the folder away, nor go on with the other tests. Exit code 3 means that the
  // database did not open, 2 that the token was not cancelled.
  if (child == 0) {
    ::setpgid(0, 0);
    auto db = server::Db::open(dir.path() / "c.db");
    if (!db) ::_exit(3);
    server::Inner inner(std::move(*db));
    runtime::Token token;
    // The optional holds a value here, 0, which a check for mere presence would let through to the
    // kill.
    inner.active["h1"] = server::Active{"run", 0, token};
    inner.cancel("h1");
    ::_exit(token.cancelled() ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A signal sent to group 0 would have hit the child itself, which then ends by a signal instead
  // of an exit; the text names that signal.
  EXPECT_TRUE(WIFEXITED(status)) << "signalled: " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace

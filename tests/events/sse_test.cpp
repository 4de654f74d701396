// The two server-sent-event streams over real HTTP, and the stream answer driven directly for
// the keep-alive and shutdown timing.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <atomic>
#include <thread>

#include "server/app/serve.hpp"
#include "server/events/sse.hpp"
#include "support.hpp"
#include "support_impl.hpp"

// A bus holds 512 events for a receiver; the keep-alive comment.
constexpr std::size_t kBusCapacity = 512;
constexpr std::string_view kPing = ": ping\n\n";

extern char** environ;

namespace {

// The one warning of every test server: it runs in test mode.
const std::string kTestModeWarning = "WARN app_lib::server::engines: Test mode is on: CORVELANE_FAKE_ENGINE=1";


using server::Json;
using server::Table;
using namespace std::chrono_literals;

Json store(const server::State& state, Table table, Json record) {
  auto inner = state.lock();
  EXPECT_TRUE(inner->updated(table, record).has_value());
  return record;
}

Json workspace(const server::State& state, const std::string& id) {
  return store(state, Table::workspaces,
               {{"id", id}, {"name", "ws"}, {"path", "/tmp"}, {"pinned", false}, {"createdAt", server::now()}});
}
Json tab(const server::State& state, const std::string& id, const std::string& ws) {
  return store(state, Table::tabs, {{"id", id}, {"workspaceId", ws}, {"title", id}});
}
Json pane(const server::State& state, const std::string& id, const std::string& tab_id) {
  return store(state, Table::panes, {{"id", id}, {"tabId", tab_id}, {"kind", "shell"}, {"label", id}});
}
Json thread(const server::State& state, const std::string& id, const std::string& ws) {
  return store(state, Table::threads,
               {{"id", id},
                {"workspaceId", ws},
                {"title", "New thread"},
                {"status", "idle"},
                {"engine", "claude"},
                {"createdAt", server::now()},
                {"updatedAt", server::now()}});
}

// Reads `n` events, failing the test when the stream gives fewer.
std::vector<Json> read(test::EventStream& stream, std::size_t n, std::chrono::milliseconds wait = test::kHang) {
  std::vector<Json> out;
  while (out.size() < n) {
    auto event = stream.next(wait);
    if (!event) {
      ADD_FAILURE() << "the stream gave " << out.size() << " of " << n << " events";
      break;
    }
    out.push_back(std::move(*event));
  }
  return out;
}

std::vector<std::string> types(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (auto& e : events) out.push_back(e.value("type", ""));
  return out;
}

// ---- over HTTP ----

TEST(EventStreams, ActivityStreamStartsWithTheEngineListInTheWireForm) {
  test::Server server;
  auto state = server.state();
  state.lock()->engine_list = Json::array();
  test::EventStream stream(server.port(), "/activity/stream");
  EXPECT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.header("content-type"), "text/event-stream");
  EXPECT_EQ(stream.header("cache-control"), "no-cache");
  // An empty store: the engine list alone, one unnamed data line and an empty line.
  EXPECT_EQ(stream.next_line(test::kHang), R"(data: {"engines":[],"type":"engines.updated"})");
  EXPECT_EQ(stream.next_line(test::kHang), "");

  // The stored engine list is what a new stream gets first.
  Json engines = Json::array({{{"id", "claude"}, {"installed", true}}});
  state.lock()->engine_list = engines;
  test::EventStream second(server.port(), "/activity/stream");
  auto first = second.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Json{{"type", "engines.updated"}, {"engines", engines}}));
}

TEST(EventStreams, ActivitySnapshotOrderWithEveryWorkspaceAndTheHundredNewestNotifications) {
  test::Server server;
  auto state = server.state();
  // Workspaces come first, oldest first, then the engine list.
  std::vector<Json> expected;
  for (const auto& id : {"w1", "w2"}) expected.push_back({{"type", "workspace.updated"}, {"workspace", workspace(state, id)}});
  expected.push_back({{"type", "engines.updated"}, {"engines", state.lock()->engine_list}});
  Json t1 = tab(state, "t1", "w2"), t2 = tab(state, "t2", "w1");
  Json p1 = pane(state, "p1", "t2"), p2 = pane(state, "p2", "t1");
  Json h1 = thread(state, "h1", "w1"), h2 = thread(state, "h2", "w2"), h3 = thread(state, "h3", "w1");
  // Stored again later: the list position stays that of the first insertion.
  t1["title"] = "renamed";
  store(state, Table::tabs, t1);
  // A thread record carries the resume id of its current engine.
  ASSERT_TRUE(state.lock()->db.set_resume("h1", "claude", "resume-1").has_value());
  h1["resumeId"] = "resume-1";
  std::vector<Json> notes;
  {
    auto inner = state.lock();
    for (int i = 0; i < 150; ++i) {
      ASSERT_TRUE(inner->notify(Table::panes, Json{{"id", "p1"}, {"label", "L"}, {"title", "n" + std::to_string(i)}}, "done")
                      .has_value());
    }
    notes = *inner->db.list(Table::notifications);
  }
  ASSERT_EQ(notes.size(), 150u);
  ASSERT_EQ(notes.front()["body"], "n149");

  for (auto& [kind, record] : std::vector<std::pair<std::string, Json>>{
           {"tab", t1}, {"tab", t2}, {"pane", p1}, {"pane", p2}, {"thread", h3}, {"thread", h2}, {"thread", h1}}) {
    expected.push_back({{"type", kind + ".updated"}, {kind, record}});
  }
  for (int i = 0; i < 100; ++i) expected.push_back({{"type", "notification"}, {"notification", notes[i]}});

  test::EventStream stream(server.port(), "/activity/stream");
  auto events = read(stream, expected.size());
  EXPECT_EQ(events, expected);
  // Nothing else belongs to the snapshot: the next event is a live one.
  state.lock()->publish({{"type", "marker"}});
  auto next = stream.next();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["type"], "marker");
}

// A stored record whose text runs over several lines (written by another program: blanks between
// its tokens, line breaks of either kind) reaches the snapshot whole, each event on its data line,
// and GET of its table answers it too: records of every table the snapshot carries, a thread with
// a resume id of its engine and one without.
TEST(EventStreams, StoredRecordsWrittenOverSeveralLinesReachTheSnapshotWhole) {
  test::Server server;
  std::vector<Json> expected;
  {
    auto state = server.state();
    Json w1 = workspace(state, "w1");
    Json t1 = tab(state, "t1", "w1");
    Json h1 = thread(state, "h1", "w1"), h2 = thread(state, "h2", "w1");
    ASSERT_TRUE(state.lock()->db.set_resume("h1", "claude", "resume-1").has_value());
    h1["resumeId"] = "resume-1";
    ASSERT_TRUE(state.lock()->notify(Table::threads, h2, "done").has_value());
    auto notes = state.lock()->db.list(Table::notifications);
    ASSERT_TRUE(notes && notes->size() == 1u);
    expected = {{{"type", "workspace.updated"}, {"workspace", w1}},
                {{"type", "engines.updated"}, {"engines", nullptr}},
                {{"type", "tab.updated"}, {"tab", t1}},
                {{"type", "thread.updated"}, {"thread", h2}},
                {{"type", "thread.updated"}, {"thread", h1}},
                {{"type", "notification"}, {"notification", notes->front()}}};
  }
  server.stop();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(server.db_path().c_str(), &db), SQLITE_OK);
    for (auto [table, line_break] : {std::pair{"workspaces", "\n"}, std::pair{"tabs", "\r\n"},
                                     std::pair{"threads", "\r\n"}, std::pair{"notifications", "\n"}}) {
      std::vector<std::pair<std::int64_t, std::string>> rows;
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, (std::string("SELECT rowid, data FROM ") + table).c_str(), -1, &st, nullptr),
                SQLITE_OK);
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::string pretty = Json::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))).dump(2);
        std::string text;
        for (char c : pretty) text += c == '\n' ? std::string(line_break) : std::string(1, c);
        rows.emplace_back(sqlite3_column_int64(st, 0), text);
      }
      sqlite3_finalize(st);
      ASSERT_FALSE(rows.empty()) << table;
      for (const auto& [rowid, text] : rows) {
        ASSERT_EQ(sqlite3_prepare_v2(db, (std::string("UPDATE ") + table + " SET data=?1 WHERE rowid=?2").c_str(), -1,
                                     &st, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, rowid);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << table;
        sqlite3_finalize(st);
      }
    }
    sqlite3_close(db);
  }
  server.restart();
  expected[1]["engines"] = server.state().lock()->engine_list;
  test::EventStream stream(server.port(), "/activity/stream");
  EXPECT_EQ(read(stream, expected.size()), expected);
  auto client = server.client();
  EXPECT_EQ(client.get("/threads").json(), Json::array({expected[3]["thread"], expected[4]["thread"]}));
  EXPECT_EQ(client.get("/workspaces").json(), Json::array({expected[0]["workspace"]}));
}

// Activity streams that open together share one snapshot, each with a receiver placed right after
// it. While threads change meanwhile, every stream's snapshot followed by its live events gives the
// stored threads exactly, resume ids included, each once.
TEST(EventStreams, StreamsOpenedTogetherWhileThreadsChangeEachSeeTheStoredThreads) {
  test::Server server;
  auto state = server.state();
  workspace(state, "w1");
  constexpr int kThreads = 1000;
  std::vector<Json> threads;
  for (int i = 0; i < kThreads; ++i) threads.push_back(thread(state, "h" + std::to_string(i), "w1"));
  // Even threads carry a resume id; the odd ones change while the streams open.
  for (int i = 0; i < kThreads; i += 2)
    ASSERT_TRUE(state.lock()->db.set_resume("h" + std::to_string(i), "claude", "r" + std::to_string(i)).has_value());

  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int k = 0; !stop; ++k) {
      Json record = threads[static_cast<std::size_t>(2 * (k % (kThreads / 2)) + 1)];
      record["title"] = "change " + std::to_string(k);
      store(state, Table::threads, record);
    }
  });
  constexpr int kStreams = 20;
  std::vector<std::unique_ptr<test::EventStream>> streams(kStreams);
  {
    std::vector<std::thread> openers;
    for (int i = 0; i < kStreams; ++i)
      openers.emplace_back([&, i] { streams[i] = std::make_unique<test::EventStream>(server.port(), "/activity/stream"); });
    for (auto& opener : openers) opener.join();
  }
  stop = true;
  changer.join();
  auto stored = *state.lock()->db.list(Table::threads);
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kThreads));
  state.lock()->publish({{"type", "marker"}});

  for (int i = 0; i < kStreams; ++i) {
    ASSERT_EQ(streams[i]->status(), 200) << i;
    std::map<std::string, Json> seen;
    std::size_t in_snapshot = 0;
    bool live = false, marked = false;
    while (auto event = streams[i]->next()) {
      if ((*event)["type"] == "marker") {
        marked = true;
        break;
      }
      if ((*event)["type"] == "notification") live = true;
      if ((*event)["type"] != "thread.updated") continue;
      if (!live && seen.count((*event)["thread"]["id"])) live = true;  // the snapshot names each thread once
      if (!live) ++in_snapshot;
      seen[(*event)["thread"]["id"]] = (*event)["thread"];
    }
    ASSERT_TRUE(marked) << i;
    EXPECT_EQ(in_snapshot, static_cast<std::size_t>(kThreads)) << i;
    ASSERT_EQ(seen.size(), stored.size()) << i;
    for (const auto& record : stored) EXPECT_EQ(seen[record["id"]], record) << i << " " << record["id"];
  }
}

TEST(EventStreams, ThreadSnapshotIsItsMessagesThenItsStatus) {
  test::Server server;
  auto state = server.state();
  workspace(state, "w1");
  thread(state, "h1", "w1");
  thread(state, "h2", "w1");
  store(state, Table::threads, {{"id", "h3"}, {"workspaceId", "w1"}, {"title", "no status"}});
  Json m1{{"id", "m1"}, {"role", "user"}, {"parts", Json::array()}};
  Json m2{{"id", "m2"}, {"role", "assistant"}, {"parts", Json::array()}};
  {
    auto inner = state.lock();
    ASSERT_TRUE(inner->message("h1", m1).has_value());
    ASSERT_TRUE(inner->message("h1", m2).has_value());
    ASSERT_TRUE(inner->status(Table::threads, "h1", "done").has_value());
  }
  struct Case {
    std::string id;
    std::vector<Json> expected;
  } cases[] = {
      {"h1",
       {{{"type", "message"}, {"threadId", "h1"}, {"message", m1}},
        {{"type", "message"}, {"threadId", "h1"}, {"message", m2}},
        {{"type", "status"}, {"threadId", "h1"}, {"status", "done"}}}},
      {"h2", {{{"type", "status"}, {"threadId", "h2"}, {"status", "idle"}}}},
      {"h3", {{{"type", "status"}, {"threadId", "h3"}, {"status", nullptr}}}},
  };
  for (auto& c : cases) {
    test::EventStream stream(server.port(), "/threads/" + c.id + "/stream");
    EXPECT_EQ(stream.status(), 200);
    EXPECT_EQ(stream.header("content-type"), "text/event-stream");
    EXPECT_EQ(read(stream, c.expected.size()), c.expected) << c.id;
    // An event sent now comes next: the snapshot held nothing more.
    Json marker{{"type", "marker"}, {"threadId", c.id}};
    state.lock()->bus(c.id).send(std::make_shared<const Json>(marker));
    EXPECT_EQ(stream.next(), marker) << c.id;
  }
}

TEST(EventStreams, MissingThreadAnswersNotFoundAndCreatesNoBus) {
  test::Server server;
  auto state = server.state();
  auto client = server.client();
  auto res = client.get("/threads/nope/stream");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.header("content-type"), "application/json");
  EXPECT_EQ(res.body, R"({"error":"Not found"})");
  EXPECT_EQ(state.lock()->buses.count("nope"), 0u);
}

TEST(EventStreams, LiveEventsFollowInPublishOrder) {
  test::Server server;
  auto state = server.state();
  workspace(state, "w1");
  thread(state, "h1", "w1");
  test::EventStream activity(server.port(), "/activity/stream");
  test::EventStream thread_stream(server.port(), "/threads/h1/stream");
  ASSERT_EQ(types(read(activity, 3)), (std::vector<std::string>{"workspace.updated", "engines.updated", "thread.updated"}));
  ASSERT_EQ(types(read(thread_stream, 1)), (std::vector<std::string>{"status"}));

  Json message{{"id", "m1"}, {"role", "user"}, {"parts", Json::array({{{"type", "text"}, {"text", "a\nb"}}})}};
  Json working, done, note;
  Json t1;
  std::thread publisher([&] {
    auto inner = state.lock();
    t1 = Json{{"id", "t1"}, {"workspaceId", "w1"}, {"title", "x"}};
    ASSERT_TRUE(inner->updated(Table::tabs, t1).has_value());
    working = *inner->status(Table::threads, "h1", "working");
    ASSERT_TRUE(inner->message("h1", message).has_value());
    done = *inner->status(Table::threads, "h1", "done");
    ASSERT_TRUE(inner->notify(Table::threads, done, "done").has_value());
    note = inner->db.list(Table::notifications)->front();
    inner->publish({{"type", "git.changed"}, {"workspaceId", "w1"}});
  });
  publisher.join();

  // The wire form of a live event: one data line with the compact JSON, keys in order, and an
  // empty line (the one before it ended the last snapshot event).
  Json tab_event{{"type", "tab.updated"}, {"tab", t1}};
  EXPECT_EQ(activity.next_line(test::kHang), "");
  EXPECT_EQ(activity.next_line(test::kHang), "data: " + tab_event.dump());
  EXPECT_EQ(activity.next_line(test::kHang), "");
  EXPECT_EQ(read(activity, 4), (std::vector<Json>{{{"type", "thread.updated"}, {"thread", working}},
                                                  {{"type", "thread.updated"}, {"thread", done}},
                                                  {{"type", "notification"}, {"notification", note}},
                                                  {{"type", "git.changed"}, {"workspaceId", "w1"}}}));
  EXPECT_EQ(read(thread_stream, 3), (std::vector<Json>{{{"type", "status"}, {"threadId", "h1"}, {"status", "working"}},
                                                       {{"type", "message"}, {"threadId", "h1"}, {"message", message}},
                                                       {{"type", "status"}, {"threadId", "h1"}, {"status", "done"}}}));
}

TEST(EventStreams, ThreadStreamEndsWhenTheThreadAndItsBusAreRemoved) {
  test::Server server;
  auto state = server.state();
  workspace(state, "w1");
  thread(state, "h1", "w1");
  thread(state, "h2", "w1");
  test::EventStream removed(server.port(), "/threads/h1/stream");
  test::EventStream kept(server.port(), "/threads/h2/stream");
  ASSERT_TRUE(removed.next());
  ASSERT_TRUE(kept.next());
  {
    auto inner = state.lock();
    ASSERT_TRUE(inner->db.remove(Table::threads, "h1").has_value());
    inner->buses.erase("h1");
  }
  EXPECT_TRUE(removed.ended());
  // The other stream still carries what its bus sends after the removal.
  Json marker{{"type", "marker"}, {"threadId", "h2"}};
  state.lock()->bus("h2").send(std::make_shared<const Json>(marker));
  EXPECT_EQ(kept.next(), marker);
}

TEST(EventStreams, ClientThatGoesAwayReleasesItsReceiver) {
  test::LogCapture logs;
  test::Server server;
  auto state = server.state();
  {
    test::EventStream stream(server.port(), "/activity/stream");
    ASSERT_TRUE(stream.next());
    EXPECT_EQ(state.lock()->activity.receiver_count(), 1u);
  }
  EXPECT_TRUE(test::until([&] { return state.lock()->activity.receiver_count() == 0; }));
  for (auto& line : logs.lines())
    if (!line.starts_with("INFO") && line != kTestModeWarning) ADD_FAILURE() << line;
}

// A client that stops reading while more events than the bus holds are published gets a fresh
// snapshot, then the events the bus still holds, then live ones.
TEST(EventStreams, ReceiverThatFellBehindGetsAFreshSnapshot) {
  test::Server server;
  auto state = server.state();
  Json w1 = workspace(state, "w1");
  Json t1 = tab(state, "t1", "w1");
  test::EventStream stream(server.port(), "/activity/stream");
  ASSERT_EQ(types(read(stream, 3)), (std::vector<std::string>{"workspace.updated", "engines.updated", "tab.updated"}));

  // One event larger than the socket buffers holds the stream in its write while the client
  // reads nothing; the 600 that follow overflow its place on the bus.
  constexpr int kTicks = 600;
  {
    auto inner = state.lock();
    inner->publish({{"type", "big"}, {"blob", std::string(24 << 20, 'x')}});
  }
  {
    auto inner = state.lock();
    for (int i = 0; i < kTicks; ++i) inner->publish({{"type", "tick"}, {"n", i}});
  }

  // Everything up to the last tick. The stream may fall behind more than once while the ticks
  // keep coming (each time it learns of it, it sends a fresh snapshot).
  std::vector<Json> events;
  while (events.empty() || events.back() != Json{{"type", "tick"}, {"n", kTicks - 1}}) {
    auto event = stream.next(20s);
    ASSERT_TRUE(event) << "after " << events.size() << " events";
    events.push_back(std::move(*event));
  }
  if (events.front()["type"] == "big") events.erase(events.begin());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), (Json{{"type", "workspace.updated"}, {"workspace", w1}}));
  std::size_t last_snapshot = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i]["type"] != "engines.updated") continue;
    last_snapshot = i;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(events[i - 1], (Json{{"type", "workspace.updated"}, {"workspace", w1}}));
    ASSERT_LT(i + 1, events.size());
    EXPECT_EQ(events[i + 1], (Json{{"type", "tab.updated"}, {"tab", t1}}));
  }
  // After the last fresh snapshot: the events the bus still held, in order, up to the newest.
  std::vector<Json> ticks(events.begin() + static_cast<long>(last_snapshot) + 2, events.end());
  ASSERT_FALSE(ticks.empty());
  EXPECT_LE(ticks.size(), kBusCapacity);
  int first = ticks.front().value("n", -1);
  EXPECT_GE(first, kTicks - static_cast<int>(kBusCapacity));
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_EQ(ticks[i], (Json{{"type", "tick"}, {"n", first + static_cast<int>(i)}}));
  }
  // And live events after them.
  state.lock()->publish({{"type", "marker"}});
  auto rest = stream.next();
  while (rest && (*rest)["type"] == "tick") rest = stream.next();
  ASSERT_TRUE(rest);
  EXPECT_EQ((*rest)["type"], "marker");
}

// A burst far longer than the bus capacity, published at once while the client reads nothing,
// reaches the client whole and in order once it reads: the stream of a client that takes what it
// is sent never falls behind for a burst, however late its task runs.
TEST(EventStreams, BurstLongerThanTheBusReachesAReadingClientWhole) {
  test::Server server;
  auto state = server.state();
  test::EventStream stream(server.port(), "/activity/stream");
  ASSERT_EQ(types(read(stream, 1)), (std::vector<std::string>{"engines.updated"}));
  constexpr int kBurst = 10 * static_cast<int>(kBusCapacity);
  {
    auto inner = state.lock();
    for (int i = 0; i < kBurst; ++i) inner->publish({{"type", "tick"}, {"n", i}});
  }
  for (int i = 0; i < kBurst; ++i) {
    auto event = stream.next(10s);
    ASSERT_TRUE(event) << "after " << i << " events";
    ASSERT_EQ(*event, (Json{{"type", "tick"}, {"n", i}}));
  }
  state.lock()->publish({{"type", "marker"}});
  auto last = stream.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (Json{{"type", "marker"}}));
}

// A thread stream that falls behind after its thread was deleted cannot build a fresh snapshot:
// it ends without sending anything more, and nothing is logged.
TEST(EventStreams, FailedFreshSnapshotEndsTheStreamSilently) {
  test::LogCapture logs;
  test::Server server;
  auto state = server.state();
  workspace(state, "w1");
  thread(state, "h1", "w1");
  test::EventStream stream(server.port(), "/threads/h1/stream");
  ASSERT_TRUE(stream.next());
  {
    auto inner = state.lock();
    auto bus = inner->bus("h1");
    bus.send(std::make_shared<const Json>(Json{{"type", "big"}, {"blob", std::string(24 << 20, 'x')}}));
    for (int i = 0; i < 600; ++i) bus.send(std::make_shared<const Json>(Json{{"type", "tick"}, {"n", i}}));
    // The record goes, its bus stays: only the failed snapshot can end the stream.
    ASSERT_TRUE(inner->db.remove(Table::threads, "h1").has_value());
  }
  auto event = stream.next(20s);
  if (event && (*event)["type"] == "big") event = stream.next();
  EXPECT_FALSE(event) << event->dump();
  EXPECT_TRUE(stream.ended());
  for (auto& line : logs.lines())
    if (!line.starts_with("INFO") && line != kTestModeWarning) ADD_FAILURE() << line;
}

TEST(EventStreams, StoreFailureOfTheFirstSnapshotAnswersInternalError) {
  test::Server server;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(server.db_path().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DROP TABLE panes;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  test::LogCapture logs;
  auto res = server.client().get("/activity/stream");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"Internal server error"})");
  bool logged = false;
  for (auto& line : logs.lines()) logged = logged || line.find("Backend error: ") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(EventStreams, StreamsEndAtShutdown) {
  test::LogCapture logs;
  test::Server server;
  auto state = server.state();
  workspace(state, "w1");
  thread(state, "h1", "w1");
  test::EventStream activity(server.port(), "/activity/stream");
  test::EventStream thread_stream(server.port(), "/threads/h1/stream");
  ASSERT_TRUE(activity.next());
  ASSERT_TRUE(thread_stream.next());
  server.stop();
  EXPECT_EQ(server.impl().done.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(activity.ended());
  EXPECT_TRUE(thread_stream.ended());
  EXPECT_EQ(logs.count("Event stream failed"), 0u);
}

// A stream held in a write by a client that reads nothing does not hold up the server's stop.
TEST(EventStreams, ClientThatStoppedReadingDoesNotHoldUpShutdown) {
  test::LogCapture logs;
  test::Server server;
  auto state = server.state();
  test::EventStream stream(server.port(), "/activity/stream");
  ASSERT_TRUE(stream.next());
  state.lock()->publish({{"type", "big"}, {"blob", std::string(24 << 20, 'x')}});
  // The big event's first bytes wait unread: its write has begun, and cannot end.
  ASSERT_TRUE(test::until([&] { return stream.unread() > 0; }));
  server.stop();
  EXPECT_EQ(server.impl().done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(logs.count("Event stream failed"), 0u);
}

TEST(EventStreams, KeepAliveCommentAfterFifteenQuietSeconds) {
  test::Server server;
  test::EventStream stream(server.port(), "/activity/stream");
  ASSERT_TRUE(stream.next());
  EXPECT_EQ(stream.next_line(1s), "");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(stream.next_line(20s), ": ping");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 14s);
  EXPECT_EQ(stream.next_line(1s), "");
}

// The headless program ends its open streams at SIGTERM and exits with status 0.
TEST(EventStreams, HeadlessProgramEndsStreamsAtSigterm) {
  test::TempDir home;
  auto port = test::free_port();
  std::vector<std::string> vars{"HOME=" + home.path().string(), "CORVELANE_FAKE_ENGINE=1",
                                "CORVELANE_TEST_PORT=" + std::to_string(port),
                                "CORVELANE_DB=" + (home / "corvelane.db").string()};
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!kv.starts_with("HOME=") && !kv.starts_with("CORVELANE_") && !kv.starts_with("XDG_DATA_HOME=")) vars.push_back(kv);
  }
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(CORVELANE_SERVER_BIN), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, CORVELANE_SERVER_BIN, nullptr, nullptr, argv, envp.data()), 0);
  int status = -1;
  bool exited = false;
  {
    std::optional<test::EventStream> stream;
    test::until([&] {
      stream.emplace(port, "/activity/stream");
      return stream->status() == 200;
    });
    ASSERT_EQ(stream->status(), 200);
    ASSERT_TRUE(stream->next());
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(stream->ended());
    exited = test::until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(exited);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- the stream answer driven directly ----

// Runs a stream answer on its own runtime and collects what it writes.
class DirectStream {
 public:
  explicit DirectStream(http::Response response, std::function<void()> on_write = {}) {
    auto chunks = chunks_;
    http::StreamWrite write = [chunks, on_write](std::string_view chunk) -> asio::awaitable<bool> {
      {
        std::lock_guard lock(chunks->mutex);
        chunks->list.emplace_back(chunk);
      }
      if (on_write) on_write();
      co_return true;
    };
    done_ = asio::co_spawn(io_, response.stream(write, gone_), asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DirectStream() {
    gone_.cancel();
    thread_.join();
  }
  bool finished(std::chrono::milliseconds wait) { return done_.wait_for(wait) == std::future_status::ready; }
  std::vector<std::string> chunks() const {
    std::lock_guard lock(chunks_->mutex);
    return chunks_->list;
  }

 private:
  struct Chunks {
    mutable std::mutex mutex;
    std::vector<std::string> list;
  };
  std::shared_ptr<Chunks> chunks_ = std::make_shared<Chunks>();
  asio::io_context io_;
  runtime::Token gone_;
  std::future<void> done_;
  std::thread thread_;
};

server::State open_state(const test::TempDir& dir, runtime::Token token = {}) {
  auto state = server::app::open_state(dir / "corvelane.db", std::move(token));
  EXPECT_TRUE(state.has_value());
  return *state;
}

std::size_t count(const std::vector<std::string>& chunks, std::string_view text) {
  return static_cast<std::size_t>(std::count(chunks.begin(), chunks.end(), text));
}

TEST(EventStreams, KeepAliveComesOnlyAfterAQuietInterval) {
  test::TempDir dir;
  auto state = open_state(dir);
  auto response = server::events::subscribe(state, server::events::ActivityTopic{}, 1s);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200u);
  DirectStream stream(std::move(*response));

  // Events every 50 ms for 2.5 s: never a quiet second, never a ping.
  auto silent = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    state.lock()->publish({{"type", "tick"}, {"n", i}});
    silent = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(50ms);
  }
  auto busy = stream.chunks();
  EXPECT_EQ(count(busy, kPing), 0u);
  EXPECT_GE(busy.size(), 40u);
  // Then silence: a ping after each quiet second, and nothing else.
  std::vector<std::string> quiet;
  ASSERT_TRUE(test::until([&] {
    quiet = stream.chunks();
    return count(quiet, kPing) >= 2;
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - silent, 2s);
  EXPECT_EQ(quiet.size(), busy.size() + 2);
  EXPECT_EQ(quiet.back(), ": ping\n\n");
}

TEST(EventStreams, ShutdownDropsSnapshotEventsStillQueued) {
  test::TempDir dir;
  runtime::Token shutdown;
  auto state = open_state(dir, shutdown);
  workspace(state, "w1");
  for (int i = 0; i < 5; ++i) tab(state, "t" + std::to_string(i), "w1");
  auto response = server::events::subscribe(state, server::events::ActivityTopic{});
  ASSERT_TRUE(response.has_value());
  // The shutdown comes while the first event is being written.
  DirectStream stream(std::move(*response), [shutdown] { shutdown.cancel(); });
  ASSERT_TRUE(stream.finished(test::kHang));
  auto chunks = stream.chunks();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].starts_with(R"(data: {"type":"workspace.updated")")) << chunks[0].substr(0, 80);
}

TEST(EventStreams, SnapshotOfAMissingThreadFailsAndSubscribesNothing) {
  test::TempDir dir;
  auto state = open_state(dir);
  auto response = server::events::subscribe(state, server::events::ThreadTopic{Table::threads, "nope"});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().status, 404);
  EXPECT_EQ(response.error().message, "Not found");
  EXPECT_TRUE(state.lock()->buses.empty());
}

}  // namespace

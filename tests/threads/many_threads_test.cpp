// A server on a store of many threads, over real HTTP: started on a store that the seeding tool
// filled (bench/year_store.py), it lists every thread as the read rule gives it, in list order,
// alike in GET /threads and the activity snapshot; a crash's "working" threads read "idle"; and
// every change after the start is in the next list.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <random>
#include <set>

#include "server/core/record.hpp"
#include "support.hpp"

namespace {

using test::Json;

// Every row of a query on the database file, each column as text (NULL as "").
std::vector<std::vector<std::string>> query(const test::fs::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  std::vector<std::vector<std::string>> rows;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(conn);
    ADD_FAILURE() << "cannot open " << db;
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(conn);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      row.emplace_back(text ? text : "");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  sqlite3_close(conn);
  return rows;
}

// Fills the database of the stopped server with the seeding tool.
void seed(const test::Server& server, int workspaces, int threads, int working) {
  test::sh("python3 " CORVELANE_YEAR_STORE " --db '" + server.db_path().string() + "' --folders '" +
           (server.home() / "work").string() + "' --plain --messages 0 --workspaces " + std::to_string(workspaces) +
           " --threads " + std::to_string(threads) + " --working " + std::to_string(working) + " --seed 7 >/dev/null");
}

// The threads of the stopped server's database as a read gives them, newest first: a stored
// "resumeId" dropped, the resume id of the thread's current engine put in.
std::vector<Json> stored_threads(const test::fs::path& db) {
  std::vector<Json> threads;
  for (auto& row : query(db, "SELECT t.data, r.engine, r.resume_id FROM threads t LEFT JOIN resumes r "
                             "ON r.owner=t.id ORDER BY t.rowid DESC")) {
    Json thread = Json::parse(row[0]);
    thread.erase("resumeId");
    if (!row[2].empty() && row[1] == thread.value("engine", "")) thread["resumeId"] = row[2];
    threads.push_back(std::move(thread));
  }
  return threads;
}

// The thread records of an activity stream's snapshot, in order, once the snapshot is whole:
// `before` events come first (the workspaces, the engine list and the tabs).
std::vector<Json> snapshot_threads(unsigned short port, std::size_t before, std::size_t count) {
  test::EventStream stream(port, "/activity/stream");
  std::vector<Json> threads;
  for (std::size_t i = 0; i < before + count; ++i) {
    auto event = stream.next();
    if (!event) {
      ADD_FAILURE() << "the snapshot ended after " << i << " events";
      break;
    }
    if (i < before) continue;
    EXPECT_EQ((*event)["type"], "thread.updated") << i;
    threads.push_back((*event)["thread"]);
  }
  return threads;
}

// The events of an activity snapshot before its threads, for a seeded store: each workspace, the
// engine list, and the one tab of each workspace.
std::size_t before_threads(std::size_t workspaces) { return 2 * workspaces + 1; }

TEST(ManyThreads, StartOnASeededStoreListsEveryThreadAsStoredAndACrashsWorkingThreadsIdle) {
  constexpr int kWorkspaces = 60, kThreads = 6000, kWorking = 5;
  test::Server server;
  server.stop();
  const std::string before = server::now();
  seed(server, kWorkspaces, kThreads, kWorking);
  std::vector<Json> expected = stored_threads(server.db_path());
  ASSERT_EQ(expected.size(), std::size_t{kThreads});
  std::size_t resumed = 0, working = 0;
  for (const auto& thread : expected) {
    resumed += thread.contains("resumeId");
    working += thread["status"] == "working";
  }
  ASSERT_EQ(working, std::size_t{kWorking});
  ASSERT_GT(resumed, std::size_t{0});
  server.restart();
  auto client = server.client();

  auto listed = client.get("/threads");
  ASSERT_EQ(listed.status, 200);
  Json threads = listed.json();
  ASSERT_TRUE(threads.is_array());
  ASSERT_EQ(threads.size(), expected.size());
  // The answer is the records' compact text, members in key order.
  EXPECT_EQ(listed.body, server::compact(threads));
  std::size_t idled = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    Json want = expected[i];
    if (want["status"] == "working") {
      // A crash left it working: it reads "idle", changed at this start.
      ++idled;
      want["status"] = "idle";
      std::string updated = threads[i].value("updatedAt", "");
      EXPECT_GE(updated, before) << want["id"];
      want["updatedAt"] = updated;
    }
    ASSERT_EQ(threads[i], want) << "thread " << i;
  }
  EXPECT_EQ(idled, std::size_t{kWorking});

  // The activity snapshot gives the same records in the same order, after the workspaces and the
  // engine list.
  auto snapshot = snapshot_threads(server.port(), before_threads(kWorkspaces), expected.size());
  ASSERT_EQ(snapshot.size(), threads.size());
  for (std::size_t i = 0; i < snapshot.size(); ++i) ASSERT_EQ(snapshot[i], threads[i]) << "thread " << i;

  // The store was changed: the next start finds no thread working.
  server.restart();
  EXPECT_EQ(server.client().get("/threads").body, listed.body);
}

// Right after a start on a seeded store, a seeded random run of creations, changes and removals
// through the API, each followed by a list now and then: every list is the records as their
// routes answered them, newest first, byte for byte, and the activity snapshot agrees.
TEST(ManyThreads, ChangesRightAfterTheStartAreInTheNextListSeededRandom) {
  const unsigned seed_value = std::random_device{}();
  std::printf("ChangesRightAfterTheStartAreInTheNextListSeededRandom seed %u\n", seed_value);
  SCOPED_TRACE("seed " + std::to_string(seed_value));
  std::mt19937 rng(seed_value);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  constexpr int kWorkspaces = 20, kThreads = 2000;
  test::Server server;
  server.stop();
  seed(server, kWorkspaces, kThreads, 0);
  std::vector<Json> model = stored_threads(server.db_path());  // newest first
  std::vector<std::string> workspaces;
  for (auto& row : query(server.db_path(), "SELECT id FROM workspaces")) workspaces.push_back(row[0]);
  server.restart();
  auto client = server.client();

  auto check = [&](int round) {
    auto listed = client.get("/threads");
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.body, server::compact(Json(model))) << "round " << round;
  };
  for (int round = 0; round < 300; ++round) {
    const std::size_t op = model.empty() ? 0 : pick(6);
    if (op <= 1) {
      Json body{{"workspaceId", workspaces[pick(workspaces.size())]},
                {"engine", "claude"},
                {"model", "sonnet"},
                {"effort", "high"},
                {"mode", "build"}};
      auto made = client.post("/threads", body);
      ASSERT_EQ(made.status, 200) << made.body;
      model.insert(model.begin(), made.json());
    } else if (op <= 3) {
      std::size_t at = pick(model.size());
      Json body{{"title", "round " + std::to_string(round)}};
      if (pick(2) == 0) body["mode"] = pick(2) == 0 ? "plan" : "build";
      if (pick(3) == 0) body["engine"] = pick(2) == 0 ? "codex" : "claude";
      auto changed = client.patch("/threads/" + model[at]["id"].get<std::string>(), body);
      ASSERT_EQ(changed.status, 200) << changed.body;
      model[at] = changed.json();
    } else if (op == 4) {
      std::size_t at = pick(model.size());
      auto removed = client.del("/threads/" + model[at]["id"].get<std::string>());
      ASSERT_EQ(removed.status, 204) << removed.body;
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
    }
    if (op == 5 || pick(4) == 0) check(round);
    if (HasFatalFailure()) return;
    if (round % 100 == 99) {
      auto snapshot = snapshot_threads(server.port(), before_threads(workspaces.size()), model.size());
      ASSERT_EQ(snapshot.size(), model.size());
      for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(snapshot[i], model[i]) << "round " << round;
    }
  }
  check(300);
}

}  // namespace

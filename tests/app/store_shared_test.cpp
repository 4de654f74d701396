// The store beside another program that has the database open (SQLite's own shell, as a database
// browser would), and restores made as the README tells them. What another program committed
// stays written across the server's stops and starts; a backup put at the path after a crash opens
// as it was put there, never with the crashed run's log applied; a lock that another program holds
// stalls no read; and a log that holds acknowledged records is never set aside.
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

#include "app/storage.hpp"
#include "server/store/db.hpp"

namespace {

using namespace storage;

class StoreShared : public StorageFaults {
 protected:
  // `count` new threads of the workspace, in the order made.
  std::vector<std::string> add_threads(const Json& workspace, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(create_thread(workspace));
    return out;
  }
  // The number of rows of `table` in the database at `db`, read by a connection of its own.
  static std::string count(const fs::path& db, const std::string& table) {
    return stored_row(db, "SELECT count(*) FROM " + table);
  }
  // SQLite's integrity check of `db` with what lies beside it.
  static std::string integrity(const fs::path& db) { return stored_row(db, "PRAGMA integrity_check"); }
  // The names in the folder of `db` that begin with its name and `suffix`.
  static std::vector<std::string> beside(const fs::path& db, const std::string& suffix) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(db.parent_path())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(db.filename().string() + suffix)) out.push_back(name);
    }
    return out;
  }
  // Waits until the database file at `db` changes from `before` (a checkpoint wrote it); false
  // only on a hang.
  static bool file_changes(const fs::path& db, const struct stat& before) {
    return test::until([&] {
      struct stat now {};
      return ::stat(db.c_str(), &now) == 0 &&
             (now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
              now.st_size != before.st_size);
    }, 60s);
  }
};

// Another program keeps the database open while the server stops and starts again, and writes
// between and beside: a table made while the server is stopped, and one made, filled and
// checkpointed while it writes. Every record of the server and every row of the other program is
// there afterwards, whether the other program is still open or has quit, and the file passes
// SQLite's check. The server leaves the log and shared memory that the other program uses where
// they are.
TEST_F(StoreShared, AnotherProgramsCommitsOutliveTheServersStopsAndStarts) {
  DataFolder data(home_);
  const fs::path& db = data.db;
  Json workspace;
  std::vector<std::string> threads;
  std::optional<Shell> shell;
  {
    test::Program first({.env = env(db)});
    ASSERT_TRUE(test::wait_for_port(port_));
    workspace = test::add_workspace(client_, work_.path());
    auto made = add_threads(workspace, 11);
    threads.insert(threads.end(), made.begin(), made.end());
    shell.emplace(db);
    EXPECT_EQ(shell->run("SELECT count(*) FROM threads;"), "11\n");
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0) << first.err();
  }
  EXPECT_EQ(shell->run("CREATE TABLE early(x); INSERT INTO early VALUES(7);"), "");
  {
    test::Program second({.env = env(db)});
    ASSERT_TRUE(test::wait_for_port(port_)) << second.err();
    EXPECT_EQ(listed("/threads").size(), 11u);
    auto made = add_threads(workspace, 32);
    threads.insert(threads.end(), made.begin(), made.end());
    std::string answered =
        shell->run("BEGIN; CREATE TABLE outside(x); INSERT INTO outside VALUES(1); COMMIT; PRAGMA wal_checkpoint;");
    EXPECT_EQ(answered.find("rror"), std::string::npos) << answered;
    made = add_threads(workspace, 11);
    threads.insert(threads.end(), made.begin(), made.end());
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(), 0) << second.err();
  }
  auto expect_everything = [&](const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(count(db, "threads"), "54");
    EXPECT_EQ(count(db, "workspaces"), "1");
    EXPECT_EQ(stored_row(db, "SELECT x FROM outside"), "1");
    EXPECT_EQ(stored_row(db, "SELECT x FROM early"), "7");
    EXPECT_EQ(integrity(db), "ok");
  };
  expect_everything("the other program still open");
  EXPECT_EQ(shell->run("SELECT x FROM outside; SELECT x FROM early;"), "1\n7\n");
  EXPECT_EQ(shell->quit(), 0);
  expect_everything("the other program quit");
  test::Program third({.env = env(db)});
  ASSERT_TRUE(test::wait_for_port(port_));
  EXPECT_EQ(listed("/threads").size(), 54u);
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(), 0);
}

// Another program writes threads while the server runs, between the page's loads: each load that
// comes a moment after lists them as they are stored, beside the server's own, whatever the
// server kept of the last list.
TEST_F(StoreShared, AnotherProgramsThreadsAreListedAtTheNextLoad) {
  DataFolder data(home_);
  test::Program server({.env = env(data.db)});
  ASSERT_TRUE(test::wait_for_port(port_)) << server.err();
  Json workspace = test::add_workspace(client_, work_.path());
  std::vector<std::string> threads = add_threads(workspace, 3);
  Shell shell(data.db);
  // A load that comes longer than the store's look for other programs' commits after them.
  auto titles = [&] {
    std::this_thread::sleep_for(2 * server::kOthersCheck);
    std::map<std::string, std::string> out;
    for (auto& record : listed("/threads")) out[record["id"]] = record["title"];
    return out;
  };
  EXPECT_EQ(titles().size(), 3u);
  std::string answered = shell.run(
      "INSERT INTO threads(id, parent, data) SELECT 'outside', parent, json_set(data, '$.id', 'outside', '$.title', "
      "'Made outside') FROM threads LIMIT 1;"
      "UPDATE threads SET data=json_set(data, '$.title', 'Renamed outside') WHERE id='" + threads[0] + "';");
  EXPECT_EQ(answered, "");
  auto after = titles();
  EXPECT_EQ(after.size(), 4u);
  EXPECT_EQ(after["outside"], "Made outside");
  EXPECT_EQ(after[threads[0]], "Renamed outside");
  threads.push_back(create_thread(workspace));
  EXPECT_EQ(shell.run("DELETE FROM threads WHERE id='" + threads[1] + "';"), "");
  after = titles();
  EXPECT_EQ(after.size(), 4u);
  EXPECT_EQ(after.count(threads[1]), 0u);
  EXPECT_EQ(after.count(threads[3]), 1u);
  EXPECT_EQ(shell.quit(), 0);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

// The server is killed while another program has the database open; the other program writes
// and checkpoints, then quits (the last connection, it takes the log in and removes it). Another
// one then opens the database and writes into a log of its own, and stays open while the server
// starts, runs and stops: the start leaves that log to it. Every acknowledged record and every row
// of the other programs is there afterwards.
TEST_F(StoreShared, AnotherProgramsCommitsAfterACrashAreKept) {
  DataFolder data(home_);
  const fs::path& db = data.db;
  Json workspace;
  std::vector<std::string> threads;
  Shell shell(db);
  {
    test::Program program({.env = env(db)});
    ASSERT_TRUE(test::wait_for_port(port_));
    workspace = test::add_workspace(client_, work_.path());
    threads = add_threads(workspace, 20);
    EXPECT_EQ(shell.run("SELECT count(*) FROM threads;"), "20\n");
    program.signal(SIGKILL);
    program.wait();
  }
  EXPECT_EQ(shell.run("CREATE TABLE outside(x); INSERT INTO outside VALUES(2); PRAGMA wal_checkpoint(TRUNCATE);")
                .find("rror"),
            std::string::npos);
  EXPECT_EQ(shell.run("INSERT INTO outside VALUES(3);"), "");
  EXPECT_EQ(shell.quit(), 0);
  Shell later(db);
  EXPECT_EQ(later.run("INSERT INTO outside VALUES(4);"), "");
  {
    test::Program again({.env = env(db)});
    ASSERT_TRUE(test::wait_for_port(port_));
    EXPECT_EQ(listed("/threads").size(), 20u);
    add_threads(workspace, 2);
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0);
  }
  EXPECT_EQ(later.run("INSERT INTO outside VALUES(5); SELECT group_concat(x) FROM outside;"), "2,3,4,5\n");
  EXPECT_EQ(later.quit(), 0);
  EXPECT_EQ(stored_row(db, "SELECT group_concat(x) FROM outside"), "2,3,4,5");
  EXPECT_EQ(count(db, "threads"), "22");
  EXPECT_EQ(integrity(db), "ok");
}

// A backup is restored after a crash, with the server stopped, as the README allows: copied into
// the file (`cp`, `cp -p`, `rsync --inplace --times`), restored through SQLite (`.restore`), or
// renamed over it. The start opens the backup as it is, with its own records only, never with the
// crashed run's log applied; a log that was not applied is kept beside the path.
TEST_F(StoreShared, ABackupRestoredAfterACrashOpensAsRestored) {
  struct Case {
    const char* name;
    const char* backup;  // the shell's statement that makes it
    std::function<std::string(const fs::path& backup, const fs::path& db)> restore;
  };
  auto sh = [](const std::string& command) { return test::sh(command + " 2>&1"); };
  const std::vector<Case> cases = {
      {"cp", ".backup '{}'", [&](const fs::path& b, const fs::path& d) { return sh("cp '" + b.string() + "' '" + d.string() + "'"); }},
      {"cp -p", "VACUUM INTO '{}';",
       [&](const fs::path& b, const fs::path& d) { return sh("cp -p '" + b.string() + "' '" + d.string() + "'"); }},
      {"rsync --inplace", ".backup '{}'",
       [&](const fs::path& b, const fs::path& d) {
         return sh("rsync --inplace --times --ignore-times '" + b.string() + "' '" + d.string() + "'");
       }},
      {"sqlite3 .restore", "VACUUM INTO '{}';",
       [&](const fs::path& b, const fs::path& d) {
         return sh("sqlite3 '" + d.string() + "' \".restore '" + b.string() + "'\"");
       }},
      {"mv", ".backup '{}'", [&](const fs::path& b, const fs::path& d) { return sh("mv '" + b.string() + "' '" + d.string() + "'"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataFolder data(home_);
    const fs::path& db = data.db;
    fs::path backup = data / "backup.db";
    std::vector<std::string> workspaces, threads;
    {
      test::Program program({.env = env(db)});
      ASSERT_TRUE(test::wait_for_port(port_));
      for (int i = 0; i < 2; ++i) {
        auto workspace = test::add_workspace(client_, work_.path());
        workspaces.push_back(workspace["id"]);
        auto made = add_threads(workspace, 5);
        threads.insert(threads.end(), made.begin(), made.end());
      }
      {
        Shell shell(db);
        std::string statement = c.backup;
        statement.replace(statement.find("{}"), 2, backup.string());
        EXPECT_EQ(shell.run(statement), "");
        shell.quit();
      }
      for (int i = 0; i < 2; ++i) add_threads(test::add_workspace(client_, work_.path()), 15);
      EXPECT_EQ(listed("/threads").size(), 40u);
      program.signal(SIGKILL);
      program.wait();
    }
    EXPECT_EQ(c.restore(backup, db), "");
    test::Program again({.env = env(db)});
    ASSERT_TRUE(test::wait_for_port(port_)) << again.err();
    auto listed_ids = [&](const char* target) {
      auto v = ids(listed(target));
      std::sort(v.begin(), v.end());
      return v;
    };
    std::sort(workspaces.begin(), workspaces.end());
    std::sort(threads.begin(), threads.end());
    EXPECT_EQ(listed_ids("/workspaces"), workspaces);
    EXPECT_EQ(listed_ids("/threads"), threads);
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0);
    std::string err = again.err();
    EXPECT_EQ(integrity(db), "ok");
    if (std::string(c.name) != "mv" && std::string(c.name) != "sqlite3 .restore") {
      // The file at the path is the one the user wrote: the crashed run's log is beside it.
      EXPECT_NE(err.find("was changed since the last run wrote it"), std::string::npos) << err;
      EXPECT_FALSE(beside(db, ".saved-").empty()) << err;
    }
    test::Program third({.env = env(db)});
    ASSERT_TRUE(test::wait_for_port(port_));
    EXPECT_EQ(listed_ids("/threads"), threads) << "a second start reads the same";
    third.signal(SIGTERM);
    EXPECT_EQ(third.wait(), 0);
  }
}

// Another program holds the database's write lock (an unsaved edit in a database browser) while
// two clients add workspaces: a read is answered while both still wait, before either of them is
// answered. Once the lock is let go, the waiting writes are stored. A write that the lock keeps
// out for the whole busy timeout answers 503 while the lock is still held, and stores nothing.
TEST_F(StoreShared, ALockHeldByAnotherProgramStallsNoRead) {
  DataFolder data(home_);
  const fs::path& db = data.db;
  test::Program program({.env = env(db)});
  ASSERT_TRUE(test::wait_for_port(port_));
  auto first = test::add_workspace(client_, work_.path());
  Shell shell(db);
  EXPECT_EQ(shell.run("BEGIN IMMEDIATE;"), "");
  std::atomic<int> answered = 0;
  std::vector<int> statuses(2);
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i)
    writers.emplace_back([&, i] {
      test::Client client(port_);
      statuses[static_cast<std::size_t>(i)] = client.post("/workspaces", {{"name", "w"}, {"path", work_.path().string()}}).status;
      ++answered;
    });
  // Only an aid to order: the writes reach the server before the read.
  std::this_thread::sleep_for(300ms);
  auto read = client_.get("/workspaces");
  int answered_before_the_read = answered;
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.json().size(), 1u);
  EXPECT_EQ(answered_before_the_read, 0) << "a write was answered before the read: the read waited behind it";
  EXPECT_EQ(shell.run("COMMIT;"), "");
  for (auto& w : writers) w.join();
  std::size_t stored = 0;
  for (int status : statuses) {
    EXPECT_TRUE(status == 200 || status == 503) << status;
    stored += status == 200;
  }
  EXPECT_EQ(listed("/workspaces").size(), 1 + stored);

  // Held until the write is answered.
  EXPECT_EQ(shell.run("BEGIN IMMEDIATE;"), "");
  auto refused = client_.post("/workspaces", {{"name", "late"}, {"path", work_.path().string()}});
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.json()["error"], "The database is locked by another program; changes are not saved");
  // Each refusal is logged as every store failure is; a write that waited and was stored is not.
  std::string log;
  auto locked_lines = [&] {
    log += program.err();
    std::size_t n = 0;
    for (std::size_t at = log.find("Backend error: database is locked"); at != std::string::npos;
         at = log.find("Backend error: database is locked", at + 1))
      ++n;
    return n;
  };
  const std::size_t refusals = 1 + (2 - stored);
  EXPECT_TRUE(test::until([&] { return locked_lines() >= refusals; }, 10s)) << log;
  EXPECT_EQ(locked_lines(), refusals) << log;
  EXPECT_EQ(listed("/workspaces").size(), 1 + stored);
  EXPECT_EQ(shell.run("COMMIT;"), "");
  EXPECT_EQ(client_.post("/workspaces", {{"name", "after"}, {"path", work_.path().string()}}).status, 200);
  EXPECT_EQ(listed("/workspaces").size(), 2 + stored);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

// A reader holds a snapshot while the server writes, so that the server's checkpoint moves only
// the records before the snapshot into the file; the server and the reader are killed, and the
// user removes the write-ahead log. The next start lists every record: the log that the server
// held holds them, and it is applied.
TEST_F(StoreShared, ALogThatACheckpointOnlyPartlyTookInIsAppliedAfterACrash) {
  DataFolder data(home_);
  const fs::path& db = data.db;
  Json workspace;
  std::vector<std::string> threads;
  {
    test::Program program({.env = env(db)});
    ASSERT_TRUE(test::wait_for_port(port_));
    workspace = test::add_workspace(client_, work_.path());
    threads = add_threads(workspace, 11);
    Shell reader(db);
    EXPECT_EQ(reader.run("BEGIN; SELECT count(*) FROM threads;"), "11\n");
    struct stat before {};
    ASSERT_EQ(::stat(db.c_str(), &before), 0);
    auto made = add_threads(workspace, 31);
    threads.insert(threads.end(), made.begin(), made.end());
    ASSERT_TRUE(file_changes(db, before)) << "no checkpoint wrote the file";
    reader.kill();
    program.signal(SIGKILL);
    program.wait();
  }
  fs::remove(db.string() + "-wal");
  test::Program again({.env = env(db)});
  ASSERT_TRUE(test::wait_for_port(port_));
  EXPECT_EQ(listed("/threads").size(), 42u);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0);
  EXPECT_EQ(integrity(db), "ok");
  EXPECT_TRUE(beside(db, ".aside-").empty());
}

// On a disk that makes no hard links (FAT, exFAT, many network and FUSE file systems; here every
// link is refused as such a disk refuses it), the store keeps every record: the database removed
// under the running server is copied back to its path and writes go on; a crash loses nothing; and
// a backup copied into the file after a crash opens as it was put there.
TEST_F(StoreShared, ADiskWithoutHardLinksKeepsEveryRecord) {
  auto no_links = [&](const fs::path& db) {
    auto e = env(db);
    e["CORVELANE_TEST_NO_LINKS"] = "1";
    return e;
  };
  {
    SCOPED_TRACE("the database removed");
    DataFolder data(home_);
    test::Program program({.env = no_links(data.db)});
    ASSERT_TRUE(test::wait_for_port(port_));
    auto workspace = test::add_workspace(client_, work_.path());
    auto threads = add_threads(workspace, 5);
    fs::remove(data.db);
    auto more = add_threads(workspace, 5);
    for (const auto& id : more) EXPECT_FALSE(id.empty());
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.err();
    EXPECT_EQ(count(data.db, "threads"), "10");
  }
  {
    SCOPED_TRACE("a crash, then a backup copied in");
    DataFolder data(home_);
    fs::path backup = data / "backup.db";
    std::vector<std::string> threads;
    {
      test::Program program({.env = no_links(data.db)});
      ASSERT_TRUE(test::wait_for_port(port_));
      auto workspace = test::add_workspace(client_, work_.path());
      threads = add_threads(workspace, 5);
      program.signal(SIGKILL);
      program.wait();
    }
    {
      test::Program program({.env = no_links(data.db)});
      ASSERT_TRUE(test::wait_for_port(port_));
      EXPECT_EQ(listed("/threads").size(), 5u) << "nothing is lost in a crash";
      Shell shell(data.db);
      EXPECT_EQ(shell.run(".backup '" + backup.string() + "'"), "");
      shell.quit();
      add_threads(test::add_workspace(client_, work_.path()), 5);
      program.signal(SIGKILL);
      program.wait();
    }
    EXPECT_EQ(test::sh("cp '" + backup.string() + "' '" + data.db.string() + "' 2>&1"), "");
    test::Program again({.env = no_links(data.db)});
    ASSERT_TRUE(test::wait_for_port(port_));
    EXPECT_EQ(listed("/threads").size(), 5u) << again.err();
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0);
    EXPECT_EQ(integrity(data.db), "ok");
  }
}

}  // namespace

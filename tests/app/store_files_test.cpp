// The store's files under the running headless program, changed as a careless user, a sync tool or
// a failing machine would change them: its write-ahead log replaced, a backup moved over the
// database, a link at its path, files removed while the server is idle, a folder that takes no
// writes, and crashes (SIGKILL) right after such a change and in the middle of writing the
// database back. Whatever happens, every record that was answered 200 is found again: at the path
// by the next start, or in a copy that the log names.
#include <sys/stat.h>

#include <iostream>
#include <thread>

#include "app/storage.hpp"

namespace {

using namespace storage;

class StoreFiles : public StorageFaults {
 protected:
  // Waits until what the program logged holds `part`; `err` gathers it.
  static bool logs(test::Program& program, std::string& err, const std::string& part, std::chrono::milliseconds wait = 10s) {
    return test::until([&] {
      err += program.err();
      return err.find(part) != std::string::npos;
    }, wait);
  }
  // `count` new threads, newest first in `threads`.
  void add_threads(const Json& workspace, int count, std::vector<std::string>& threads) {
    auto added = new_threads(workspace, count);
    threads.insert(threads.begin(), added.begin(), added.end());
  }
  // `count` new threads, newest first.
  std::vector<std::string> new_threads(const Json& workspace, int count) {
    std::vector<std::string> threads;
    for (int i = 0; i < count; ++i) {
      std::string id = create_thread(workspace);
      EXPECT_FALSE(id.empty());
      threads.insert(threads.begin(), id);
    }
    return threads;
  }
  // The write-ahead log beside `db` is empty: the database file alone holds every record.
  static bool log_is_empty(const fs::path& db) {
    struct stat seen {};
    return ::stat((db.string() + "-wal").c_str(), &seen) != 0 || seen.st_size == 0;
  }
  // The names in `folder` that begin with `prefix`.
  static std::vector<std::string> named(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Once writes pause, the write-ahead log is emptied into the database file within about a second:
// a copy of the file alone then lists every record.
TEST_F(StoreFiles, AtRestTheDatabaseFileAloneHoldsEveryRecord) {
  DataFolder folder(home_);
  const fs::path& db = folder.db;
  Json workspace;
  auto program = start_with_workspace(db, workspace);
  EXPECT_EQ(new_threads(workspace, 20).size(), 20u);
  EXPECT_TRUE(test::until([&] { return log_is_empty(db); }, 5s)) << "the log was not emptied once writes paused";
  fs::path copy = folder / "copy.db";
  fs::copy_file(db, copy);
  EXPECT_EQ(stored_row(copy, "SELECT count(*) FROM threads"), "20");
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
  // A clean stop leaves the file alone.
  EXPECT_EQ(named(folder.path(), "corvelane.db"), std::vector<std::string>{"corvelane.db"});
}

// The write-ahead log is replaced under the running program by another file (an empty one, an
// older copy of itself renamed over it as a sync tool or a restore does, a folder, a link that
// loops), and threads are stored after that. A stop and a start then list every thread that was
// answered 200; the other file is moved aside, never applied, and the start does not refuse.
TEST_F(StoreFiles, ALogReplacedUnderTheServerLosesNoRecord) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& wal, const fs::path& older)> replace;
  };
  const Case cases[] = {
      {"an empty file", [](const fs::path& wal, const fs::path&) {
         fs::remove(wal);
         test::write_file(wal, "");
       }},
      {"an older copy renamed over it", [](const fs::path& wal, const fs::path& older) { fs::rename(older, wal); }},
      {"a folder", [](const fs::path& wal, const fs::path&) {
         fs::remove(wal);
         fs::create_directory(wal);
       }},
      {"a link that loops", [](const fs::path& wal, const fs::path&) {
         fs::remove(wal);
         fs::create_symlink(wal.filename(), wal);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataFolder folder(home_);
    fs::path wal = folder.db.string() + "-wal";
    Json workspace;
    std::vector<std::string> threads;
    std::string err;
    {
      auto program = start_with_workspace(folder.db, workspace);
      add_threads(workspace, 10, threads);
      // A copy of the log while it holds records, for the restore.
      fs::path older = folder / "older-wal";
      fs::copy_file(wal, older);
      add_threads(workspace, 10, threads);
      // Stopped meanwhile, so that it meets the change whole, as when it comes in one step.
      freeze(*program);
      c.replace(wal, older);
      program->signal(SIGCONT);
      add_threads(workspace, 5, threads);
      program->signal(SIGTERM);
      EXPECT_EQ(program->wait(), 0);
      err = program->err();
      auto lines = test::split_err(err).messages("ERROR");
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& m) { return m.starts_with("Moved "); }), 1) << err;
    }
    expect_start_lists(folder.db, {workspace["id"]}, threads);
    EXPECT_EQ(named(folder.path(), "corvelane.db-wal.aside-").size(), 1u) << "the other file is kept aside";
  }
}

// A backup is moved over the database (`mv backup corvelane.db`) and the program is killed before
// any write: the next start opens the backup as it is, never with the old log applied. The backup
// is one made of the database (`VACUUM INTO`) or another program's SQLite file, whose own table
// stays. The change is noticed when it happens (the log says so, while no write is due that could
// notice it), or the program is killed at once, its log empty since writes paused. The records
// newer than the backup are in the copy the log names.
TEST_F(StoreFiles, ABackupMovedOverTheDatabaseIsOpenedAsItIsAfterACrash) {
  struct Case {
    const char* name;
    bool foreign;  // another program's file, else a backup of the database
    bool paused;   // writes paused before the move
    bool noticed;  // the kill waits for the program to notice the move
  };
  for (const Case& c : {Case{"a backup after a pause, noticed, then a crash", false, true, true},
                        Case{"a backup right after writes, noticed, then a crash", false, false, true},
                        Case{"a backup after a pause, then a crash at once", false, true, false},
                        Case{"another program's file after a pause, noticed, then a crash", true, true, true}}) {
    SCOPED_TRACE(c.name);
    DataFolder folder(home_);
    fs::path backup = folder / "backup.db";
    Json workspace;
    std::vector<std::string> older, all;
    std::string err;
    {
      auto program = start_with_workspace(folder.db, workspace);
      add_threads(workspace, 5, older);
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(c.foreign ? backup.c_str() : folder.db.c_str(), &raw), SQLITE_OK);
      std::string sql = c.foreign ? "CREATE TABLE notes(text);INSERT INTO notes VALUES('kept');"
                                  : "VACUUM INTO '" + backup.string() + "'";
      ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
      sqlite3_close(raw);
      all = older;
      add_threads(workspace, 5, all);
      if (c.paused) ASSERT_TRUE(test::until([&] { return log_is_empty(folder.db); }, 5s));
      fs::rename(backup, folder.db);
      // Noticed: the change is logged, and then the copy that the log names.
      if (c.noticed) EXPECT_TRUE(logs(*program, err, "The open database was saved to ")) << err;
      program->signal(SIGKILL);
      program->wait();
      err += program->err();
    }
    if (c.foreign) {
      expect_start_lists(folder.db, {}, {});
      EXPECT_EQ(stored_row(folder.db, "SELECT text FROM notes"), "kept");
    } else {
      expect_start_lists(folder.db, {workspace["id"]}, older);
    }
    if (c.noticed) {
      std::string saved = saved_copy(err);
      ASSERT_FALSE(saved.empty()) << err;
      expect_start_lists(saved, {workspace["id"]}, all);
    }
  }
}

// A backup is moved over the database while a turn runs: the turn ends "done" while the store
// refuses its writes (the path is another file's), and the stop puts what the turn left into the
// open database and saves it beside the path once more. That last copy holds the ended turn (its
// status, its last text, its notification); the backup at the path is left as it was.
TEST_F(StoreFiles, ATurnThatEndsAfterABackupTookThePathIsInTheCopySavedAtTheStop) {
  DataFolder folder(home_);
  fs::path backup = folder / "backup.db";
  Json workspace, last;
  std::string id, notification, err;
  {
    auto program = start_with_workspace(folder.db, workspace);
    id = create_thread(workspace);
    test::EventStream stream(port_, "/threads/" + id + "/stream");
    test::EventStream activity(port_, "/activity/stream");
    last = start_slow_turn(id, stream);
    ASSERT_FALSE(last.is_null());
    stored_row(folder.db, "VACUUM INTO '" + backup.string() + "'");
    fs::rename(backup, folder.db);
    EXPECT_TRUE(logs(*program, err, "was replaced by another file")) << err;
    EXPECT_EQ(status_after_messages(stream, last), "done");
    notification = next_notification(activity, id);
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(), 0);
    err += program->err();
  }
  std::string saved = saved_copy(err);
  ASSERT_FALSE(saved.empty()) << err;
  EXPECT_EQ(stored_row(saved, "SELECT json_extract(data,'$.status') FROM threads WHERE id='" + id + "'"), "done") << err;
  EXPECT_EQ(stored_row(saved, "SELECT data FROM messages WHERE id='" + last["id"].get<std::string>() + "'"), last.dump());
  EXPECT_EQ(stored_row(saved, "SELECT id FROM notifications WHERE id='" + notification + "'"), notification);
  EXPECT_EQ(stored_row(folder.db, "SELECT json_extract(data,'$.status') FROM threads WHERE id='" + id + "'"), "working");
  EXPECT_FALSE(fs::exists(folder.db.string() + ".pending"));
}

// A link that loops is put at the database's path (`rm corvelane.db; ln -s corvelane.db
// corvelane.db`). Writes are refused, not answered 200 into the removed file; the open database is
// saved beside the path. Removed while the program runs, the link gives way to the database, which
// is written back; left until the stop, the saved copy holds every record answered 200.
TEST_F(StoreFiles, ALinkLoopAtTheDatabasePathRefusesWritesAndLosesNothing) {
  for (bool removed_while_running : {true, false}) {
    SCOPED_TRACE(removed_while_running ? "the link removed while the program runs" : "the link left until the stop");
    DataFolder folder(home_);
    Json workspace;
    std::vector<std::string> threads;
    std::string err;
    {
      auto program = start_with_workspace(folder.db, workspace);
      add_threads(workspace, 5, threads);
      freeze(*program);
      fs::remove(folder.db);
      fs::create_symlink(folder.db.filename(), folder.db);
      program->signal(SIGCONT);
      auto refused = client_.post("/threads", thread_body(workspace));
      EXPECT_EQ(refused.status, 503) << refused.body;
      EXPECT_EQ(refused.json(), (Json{{"error", "The database file was replaced by another file; changes are not saved"}}));
      if (removed_while_running) {
        fs::remove(folder.db);
        add_threads(workspace, 1, threads);
      }
      program->signal(SIGTERM);
      EXPECT_EQ(program->wait(), 0);
      err = program->err();
    }
    if (removed_while_running) {
      expect_start_lists(folder.db, {workspace["id"]}, threads);
    } else {
      EXPECT_TRUE(fs::is_symlink(folder.db));
      std::string saved = saved_copy(err);
      ASSERT_FALSE(saved.empty()) << err;
      fs::remove(folder.db);
      expect_start_lists(saved, {workspace["id"]}, threads);
    }
  }
}

// The write-ahead log is removed, then the program is killed: while it was idle (the log already
// emptied into the file), or right after writes, once it noticed the removal. The next start lists
// every workspace.
TEST_F(StoreFiles, ALogRemovedThenACrashLosesNothing) {
  for (bool idle : {true, false}) {
    SCOPED_TRACE(idle ? "removed while idle" : "removed right after writes");
    DataFolder folder(home_);
    std::vector<std::string> workspaces;
    std::string err;
    {
      test::Program program({.env = env(folder.db)});
      ASSERT_TRUE(test::wait_for_port(port_));
      for (int i = 0; i < 20; ++i) {
        fs::path project = work_ / ("p" + std::to_string(i));
        fs::create_directories(project);
        workspaces.push_back(test::add_workspace(client_, project, "ws" + std::to_string(i))["id"]);
      }
      if (idle) ASSERT_TRUE(test::until([&] { return log_is_empty(folder.db); }, 5s));
      fs::remove(folder.db.string() + "-wal");
      if (!idle) EXPECT_TRUE(logs(program, err, "-wal was removed")) << err;
      program.signal(SIGKILL);
      program.wait();
    }
    expect_start_lists(folder.db, workspaces, {});
  }
}

// The database and every name of it (the one that holds it too) are removed from a data folder
// that takes no writes (made immutable while the program was stopped by SIGSTOP, so that it could
// not write the database back first): writes answer 503, and the stop, which can keep the records
// neither at the path nor beside it, says so and ends with status 1.
TEST_F(StoreFiles, ADatabaseThatCanBeKeptNowhereIsLostLoudlyAtTheStop) {
  DataFolder folder(home_);
  Json workspace;
  auto program = start_with_workspace(folder.db, workspace);
  const fs::path& db = folder.db;
  new_threads(workspace, 3);
  freeze(*program);
  for (const char* suffix : {"", "-wal", "-shm", ".held", ".held-wal"}) fs::remove(db.string() + suffix);
  if (test::sh("chattr +i '" + folder.path().string() + "' 2>&1; echo $?") != "0\n") {
    program->signal(SIGCONT);
    GTEST_SKIP() << "cannot make a folder immutable here";
  }
  struct Mutable {
    fs::path folder;
    ~Mutable() { test::sh("chattr -i '" + folder.string() + "'"); }
  } restore{folder.path()};
  program->signal(SIGCONT);
  auto refused = client_.post("/threads", thread_body(workspace));
  EXPECT_EQ(refused.status, 503) << refused.body;
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(), 1);
  std::string err = program->err();
  EXPECT_NE(err.find("Vantrel server failed: Records were lost at the stop"), std::string::npos) << err;
  auto lines = test::split_err(err).messages("ERROR");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& m) { return m.find("lost at the stop") != std::string::npos; })) << err;
}

// The program is killed at each step of a write-back of its database, after the database was
// removed (its -wal and -shm left), renamed away, or removed with an empty file put under the
// log's name: once the copy is whole, and once it took the path. The next start finds the
// database at its path with every record, and nothing left over; a renamed file stays as the user
// left it, with every record too.
TEST_F(StoreFiles, AWriteBackKilledAtEachStepLosesNothing) {
  struct Change {
    const char* name;
    std::function<void(const fs::path& db)> make;
    std::vector<const char*> steps;  // where the routine is killed
  };
  const Change changes[] = {
      {"removed", [](const fs::path& db) { fs::remove(db); }, {"put back"}},
      {"renamed away", [](const fs::path& db) { fs::rename(db, db.parent_path() / "mine.db"); }, {"put back"}},
      {"removed, with an empty file under the log's name",
       [](const fs::path& db) {
         fs::remove(db);
         fs::remove(db.string() + "-wal");
         test::write_file(db.string() + "-wal", "");
       },
       {"put back", "log put back"}},
      {"removed with the name that holds it",
       [](const fs::path& db) {
         fs::remove(db);
         fs::remove(db.string() + ".held");
       },
       {"copied back"}},
  };
  for (const auto& change : changes) {
    for (const char* step : change.steps) {
      SCOPED_TRACE(std::string(change.name) + ", killed at " + step);
      DataFolder folder(home_);
      Json workspace;
      std::vector<std::string> threads;
      {
        auto crashing = env(folder.db);
        crashing["CORVELANE_TEST_CRASH"] = step;
        test::Program program({.env = crashing});
        ASSERT_TRUE(test::wait_for_port(port_));
        workspace = test::add_workspace(client_, work_.path());
        add_threads(workspace, 5, threads);
        freeze(program);
        change.make(folder.db);
        program.signal(SIGCONT);
        EXPECT_EQ(program.wait(10s), 128 + SIGKILL) << program.err();
      }
      expect_start_lists(folder.db, {workspace["id"]}, threads);
      EXPECT_TRUE(named(folder.path(), "corvelane.db.write-back").empty());
      if (fs::exists(folder / "mine.db")) EXPECT_EQ(stored_row(folder / "mine.db", "SELECT count(*) FROM threads"), "5");
    }
  }
}

// The database file (with its -wal and -shm) is removed under the running program. The next write
// notices, logs it once and writes the open database back to its path; a restart finds every
// record, in order.
TEST_F(StoreFiles, ADatabaseFileRemovedUnderTheServerIsWrittenBackAndNothingIsLost) {
  fs::path db = home_ / "data" / "corvelane.db";
  std::vector<std::string> threads, presets;
  Json workspace;
  {
    test::Program program({.env = env(db)});
    ASSERT_TRUE(test::wait_for_port(port_));
    workspace = test::add_workspace(client_, work_.path());
    std::string first = create_thread(workspace);
    presets = ids(listed("/presets"));
    ASSERT_EQ(presets.size(), 2u);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);

    std::string second = create_thread(workspace);
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(fs::exists(db));
    std::string third = create_thread(workspace);
    threads = {third, second, first};
    EXPECT_EQ(ids(listed("/threads")), threads);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
    auto err = test::split_err(program.err());
    EXPECT_EQ(err.messages("ERROR"),
              std::vector<std::string>{"The database file " + db.string() +
                                       " was removed; writing the open database back to it"});
  }
  {
    test::Program again({.env = env(db)});
    ASSERT_TRUE(test::wait_for_port(port_));
    EXPECT_EQ(ids(listed("/workspaces")), std::vector<std::string>{workspace["id"].get<std::string>()});
    EXPECT_EQ(ids(listed("/threads")), threads);
    EXPECT_EQ(ids(listed("/presets")), presets);
    // Removed again, and no write before the stop: the stop writes it back.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0);
  }
  test::Program third({.env = env(db)});
  ASSERT_TRUE(test::wait_for_port(port_));
  EXPECT_EQ(ids(listed("/workspaces")), std::vector<std::string>{workspace["id"].get<std::string>()});
  EXPECT_EQ(ids(listed("/threads")), threads);
  EXPECT_EQ(ids(listed("/presets")), presets);
}

// Part of the database is taken from under the running program: its write-ahead log (with or
// without the -shm), which holds every record since the last checkpoint, or the file itself,
// renamed away with its -wal and -shm left beside the path. The next write (or else the stop)
// writes the open database back to the path, so that neither a crash after that write nor a stop
// loses a record.
TEST_F(StoreFiles, ADatabaseOrItsLogTakenAwayIsWrittenBackBeforeACrashOrAStop) {
  struct Case {
    const char* name;
    std::vector<const char*> removed;  // suffixes of the files removed
    bool renamed;                      // the file renamed away instead
    bool write;                        // a write after the loss, then a crash; else a stop only
    const char* logged;                // the part of the error line that names the loss
  };
  const Case cases[] = {
      {"-wal and -shm removed, a write, a crash", {"-wal", "-shm"}, false, true, "-wal was removed; "},
      {"-wal removed, a stop", {"-wal"}, false, false, "-wal was removed; "},
      {"the file renamed away, a write, a crash", {}, true, true, " was removed; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataFolder folder(home_);
    Json workspace;
    std::vector<std::string> threads;
    {
      auto program = start_with_workspace(folder.db, workspace);
      threads.insert(threads.begin(), create_thread(workspace));
      for (const char* suffix : c.removed) fs::remove(folder.db.string() + suffix);
      if (c.renamed) fs::rename(folder.db, folder / "elsewhere.db");
      if (c.write) {
        threads.insert(threads.begin(), create_thread(workspace));
        ASSERT_FALSE(threads.front().empty());
        program->signal(SIGKILL);
        program->wait();
      } else {
        program->signal(SIGTERM);
        EXPECT_EQ(program->wait(), 0);
      }
      auto errors = test::split_err(program->err()).messages("ERROR");
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find(c.logged), std::string::npos) << errors[0];
    }
    expect_start_lists(folder.db, {workspace["id"]}, threads);
  }
}

// Another file takes the database's path under the running program: the database and its -wal
// and -shm are removed and a SQLite database of another program is put in its place. Writes
// answer 503; the open database, the only copy of the records, is saved beside the other file
// when that is noticed (by a write, or else by the stop) and the log names the copy. The other
// file is never written, and the saved copy holds every record.
TEST_F(StoreFiles, ADatabasePathTakenByAnotherFileSavesTheOpenDatabaseBesideIt) {
  for (bool write : {true, false}) {
    SCOPED_TRACE(write ? "noticed by a write" : "noticed by the stop");
    DataFolder folder(home_);
    Json workspace;
    std::string thread;
    std::string saved;
    {
      auto program = start_with_workspace(folder.db, workspace);
      thread = create_thread(workspace);
      fs::path made = folder / "other.db";
      sqlite3* other = nullptr;
      ASSERT_EQ(sqlite3_open(made.c_str(), &other), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE notes(text);INSERT INTO notes VALUES('kept');", nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(other);
      std::string foreign = test::read_file(made);
      // Stopped meanwhile, so that it meets the change whole.
      freeze(*program);
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(folder.db.string() + suffix);
      fs::rename(made, folder.db);
      program->signal(SIGCONT);

      std::string err;
      auto saved_to = [&] { return saved_copy(err += program->err()); };
      if (write) {
        auto refused = client_.post("/threads", thread_body(workspace));
        EXPECT_EQ(refused.status, 503) << refused.body;
        EXPECT_EQ(refused.json(), (Json{{"error", "The database file was replaced by another file; changes are not saved"}}));
        // Saved before the answer.
        saved = saved_to();
        EXPECT_FALSE(saved.empty()) << err;
      }
      program->signal(SIGTERM);
      EXPECT_EQ(program->wait(), 0);
      if (!write) saved = saved_to();
      ASSERT_FALSE(saved.empty()) << err;
      EXPECT_EQ(fs::path(saved).parent_path(), folder.path());
      EXPECT_TRUE(fs::path(saved).filename().string().starts_with("corvelane.db.saved-")) << saved;
      EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(test::read_file(folder.db), foreign) << "the other file was written";
      EXPECT_EQ(stored_row(folder.db, "SELECT text FROM notes"), "kept");
    }
    expect_start_lists(saved, {workspace["id"]}, {thread});
  }
}

// A user puts another file at the database's path with a rename, as a restore of a backup does
// (`mv backup.db corvelane.db`), and leaves the server's -wal and -shm beside it. The server saves
// its database beside the path as for any other file there; its -wal and -shm leave the names, so
// that the next start opens the file as it was moved there: a backup of the database lists
// exactly its own records and keeps a table of its own, a text file keeps its text. The saved copy
// holds the newer records.
TEST_F(StoreFiles, AFileRenamedOverTheDatabaseIsOpenedAsItWasAtTheNextStart) {
  struct Case {
    const char* name;
    bool backup;  // a backup of the database made by the program, else a text file
    bool write;   // noticed by a write, else by the stop
  };
  for (const Case& c : {Case{"a backup, noticed by a write", true, true}, Case{"a backup, noticed by the stop", true, false},
                        Case{"a text file, noticed by a write", false, true}}) {
    SCOPED_TRACE(c.name);
    DataFolder folder(home_);
    fs::path other = folder / "backup.db";
    std::string backup_workspace;
    if (c.backup) {
      test::Program earlier({.env = env(other)});
      ASSERT_TRUE(test::wait_for_port(port_));
      backup_workspace = test::add_workspace(client_, work_.path())["id"];
      earlier.signal(SIGTERM);
      ASSERT_EQ(earlier.wait(), 0);
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(other.c_str(), &raw), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE notes(text);INSERT INTO notes VALUES('kept');", nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(raw);
    } else {
      std::string text;
      for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a text that is not a database\n";
      test::write_file(other, text);
    }
    ASSERT_FALSE(fs::exists(other.string() + "-wal"));
    std::string moved = test::read_file(other);

    Json workspace;
    std::string thread, saved;
    {
      auto program = start_with_workspace(folder.db, workspace);
      thread = create_thread(workspace);
      ASSERT_TRUE(fs::exists(folder.db.string() + "-wal") && fs::exists(folder.db.string() + "-shm"));
      fs::rename(other, folder.db);
      if (c.write) {
        auto refused = client_.post("/threads", thread_body(workspace));
        EXPECT_EQ(refused.status, 503) << refused.body;
      }
      program->signal(SIGTERM);
      EXPECT_EQ(program->wait(), 0);
      saved = saved_copy(program->err());
      ASSERT_FALSE(saved.empty());
      EXPECT_EQ(test::read_file(folder.db), moved) << "the moved file was written";
    }
    if (c.backup) {
      expect_start_lists(folder.db, {backup_workspace}, {});
      EXPECT_EQ(stored_row(folder.db, "SELECT text FROM notes"), "kept");
    } else {
      // A text file is no database: the program ends with its failure, and leaves the file as it is.
      test::Program again({.env = env(folder.db)});
      EXPECT_EQ(again.wait(), 1) << again.err();
      EXPECT_EQ(test::read_file(folder.db), moved) << "the moved file was written";
    }
    expect_start_lists(saved, {workspace["id"]}, {thread});
  }
}

// The database's files are removed under the running program and a link that leads nowhere is put
// at its path: another file holds the path, so the database is saved beside it (when a write
// notices, or else at the stop) and the log names the copy, which holds every record.
// Nothing is created where the link leads.
TEST_F(StoreFiles, ADanglingLinkAtTheDatabasePathSavesTheOpenDatabaseBesideIt) {
  struct Case {
    const char* name;
    const char* target;  // relative to the data folder
    bool write;
  };
  for (const Case& c : {Case{"a link into a missing folder, noticed by a write", "gone/corvelane.db", true},
                        Case{"a link into a missing folder, noticed by the stop", "gone/corvelane.db", false},
                        Case{"a link to a missing file beside it, noticed by a write", "elsewhere.db", true}}) {
    SCOPED_TRACE(c.name);
    DataFolder folder(home_);
    Json workspace;
    std::string thread, saved, err;
    {
      auto program = start_with_workspace(folder.db, workspace);
      thread = create_thread(workspace);
      freeze(*program);
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(folder.db.string() + suffix);
      fs::create_symlink(folder / c.target, folder.db);
      program->signal(SIGCONT);
      auto saved_to = [&] { return saved_copy(err += program->err()); };
      if (c.write) {
        for (int i = 0; i < 2; ++i) {
          auto refused = client_.post("/threads", thread_body(workspace));
          EXPECT_EQ(refused.status, 503) << refused.body;
          EXPECT_EQ(refused.json(), (Json{{"error", "The database file was replaced by another file; changes are not saved"}}));
        }
        // Saved before the answer.
        EXPECT_FALSE(saved_to().empty()) << err;
      }
      program->signal(SIGTERM);
      EXPECT_EQ(program->wait(), 0);
      saved = saved_to();
      ASSERT_FALSE(saved.empty()) << err;
      EXPECT_EQ(fs::path(saved).parent_path(), folder.path());
      EXPECT_TRUE(fs::path(saved).filename().string().starts_with("corvelane.db.saved-")) << saved;
      EXPECT_FALSE(fs::exists(folder / c.target)) << "created through the link";
      EXPECT_TRUE(fs::is_symlink(folder.db));
      std::size_t copies = 0;
      for (const auto& entry : fs::directory_iterator(folder.path()))
        copies += entry.path().filename().string().starts_with("corvelane.db.saved-");
      EXPECT_EQ(copies, 1u) << err;
    }
    expect_start_lists(saved, {workspace["id"]}, {thread});
  }
}

// The database file is removed (its -wal and -shm too) where it cannot be given its name back at
// once: its folder takes no writes (immutable), or its disk is full. The name that holds it keeps
// it, so that a full disk is no obstacle: the database is back at its path at the next write.
// An immutable folder refuses the link: every write answers 503 and says why (logged once), reads
// go on, and once the folder takes writes again the next write puts the database back; nothing is
// lost, in order.
TEST_F(StoreFiles, ARemovedDatabaseThatCannotBeWrittenBackRefusesWritesAndKeepsReading) {
  // A case that cannot run here skips itself alone.
  std::vector<std::string> skipped;
  for (bool immutable : {true, false}) {
    SCOPED_TRACE(immutable ? "an immutable folder" : "a full disk");
    SmallDisk disk("3m");
    if (!disk.mounted()) {
      skipped.push_back("cannot mount a tmpfs here: " + disk.error());
      continue;
    }
    fs::path folder = disk / "data";
    fs::create_directories(folder);
    fs::path db = folder / "corvelane.db";
    auto lock = [&](const char* flag) { return test::sh("chattr " + std::string(flag) + " '" + folder.string() + "' 2>&1; echo $?") == "0\n"; };
    Json workspace;
    std::string first;
    {
      test::Program program({.env = env(db)});
      ASSERT_TRUE(test::wait_for_port(port_));
      workspace = test::add_workspace(client_, work_.path());
      first = create_thread(workspace);
      freeze(program);
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
      if (immutable && !lock("+i")) {
        program.signal(SIGCONT);
        skipped.push_back("cannot make a folder immutable here");
        continue;
      }
      if (!immutable) disk.fill();
      program.signal(SIGCONT);
      if (immutable) {
        for (int i = 0; i < 2; ++i) {
          auto refused = client_.post("/threads", thread_body(workspace));
          EXPECT_EQ(refused.status, 503) << refused.body;
          EXPECT_EQ(refused.json(),
                    (Json{{"error", "The database file was removed and could not be written back; changes are not saved"}}));
        }
        EXPECT_EQ(ids(listed("/threads")), std::vector<std::string>{first});
        EXPECT_EQ(ids(listed("/workspaces")), std::vector<std::string>{workspace["id"].get<std::string>()});
        EXPECT_FALSE(fs::exists(db));
        ASSERT_TRUE(lock("-i"));
      } else {
        // A link takes no room: the database is back before any write.
        EXPECT_TRUE(test::until([&] { return fs::exists(db); }, 60s));
        disk.release();
      }
      std::string second = create_thread(workspace);
      EXPECT_FALSE(second.empty());
      EXPECT_TRUE(fs::exists(db));
      program.signal(SIGTERM);
      EXPECT_EQ(program.wait(), 0);
      auto errors = test::split_err(program.err()).messages("ERROR");
      EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                              [](const std::string& m) { return m.find(" was removed; ") != std::string::npos; }),
                1);
      EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                              [](const std::string& m) { return m.starts_with("Could not write the database back to "); }),
                immutable ? 1 : 0);
      first = second + " " + first;
    }
    test::Program again({.env = env(db)});
    ASSERT_TRUE(test::wait_for_port(port_));
    auto listed_threads = ids(listed("/threads"));
    EXPECT_EQ(listed_threads.size(), 2u);
    EXPECT_EQ(listed_threads.empty() ? "" : listed_threads[0] + " " + listed_threads[1], first);
    EXPECT_EQ(ids(listed("/workspaces")), std::vector<std::string>{workspace["id"].get<std::string>()});
  }
  for (const auto& why : skipped) std::cout << "a case was skipped: " << why << std::endl;
  if (skipped.size() == 2) GTEST_SKIP() << skipped.front();
}

// What the next start reads is exactly what was acknowledged, whatever the user did to the files
// after a crash and before that start.

// 5 workspaces, a backup of the database (`VACUUM INTO`), 40 more, a crash (SIGKILL, the log still
// holding the last writes), then the backup renamed over the database and a start: the start opens
// the backup as it is (the crashed run's log is not applied to it: it would corrupt it) and the
// crashed run's database is saved beside it, with its log, holding all 45. The same when the
// rename comes while the program runs and the kill before it noticed.
TEST_F(StoreFiles, ABackupRestoredByRenameAfterACrashOpensAsItIs) {
  for (bool while_running : {false, true}) {
    SCOPED_TRACE(while_running ? "renamed before the program noticed, then a crash" : "renamed after a crash");
    DataFolder folder(home_);
    fs::path backup = folder / "backup.db";
    std::vector<std::string> older, all;
    {
      test::Program program({.env = env(folder.db)});
      ASSERT_TRUE(test::wait_for_port(port_));
      auto add = [&](int from, int to, std::vector<std::string>& into) {
        for (int i = from; i < to; ++i) {
          fs::path project = work_ / ("p" + std::to_string(i));
          fs::create_directories(project);
          into.push_back(test::add_workspace(client_, project, "ws" + std::to_string(i))["id"]);
        }
      };
      add(0, 5, older);
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(folder.db.c_str(), &raw), SQLITE_OK);
      std::string sql = "VACUUM INTO '" + backup.string() + "'";
      ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
      sqlite3_close(raw);
      all = older;
      add(5, 45, all);
      freeze(program);
      EXPECT_FALSE(log_is_empty(folder.db)) << "the last writes are only in the log";
      if (while_running) fs::rename(backup, folder.db);
      program.signal(SIGKILL);
      program.wait();
    }
    if (!while_running) fs::rename(backup, folder.db);
    {
      test::Program program({.env = env(folder.db)});
      ASSERT_TRUE(test::wait_for_port(port_)) << program.err();
      EXPECT_EQ(ids(listed("/workspaces")), older);
      program.signal(SIGTERM);
      EXPECT_EQ(program.wait(), 0) << program.err();
    }
    EXPECT_EQ(stored_row(folder.db, "PRAGMA integrity_check"), "ok");
    auto saved = named(folder.path(), "corvelane.db.saved-");
    ASSERT_FALSE(saved.empty());
    fs::path copy = folder / saved.front();
    EXPECT_EQ(stored_row(copy, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(stored_row(copy, "SELECT count(*) FROM workspaces"), "45");
  }
}

// The database moved elsewhere on the same disk and a link to it put at its path (while the program
// was held with SIGSTOP, so that it met both changes at once), then writes, then a crash: the next
// start, which opens the database through the link and reads the log beside where it leads, lists
// every record. The same when the program never noticed before the crash.
TEST_F(StoreFiles, ADatabaseMovedAndLinkedAtItsPathKeepsEveryRecord) {
  for (bool noticed : {true, false}) {
    SCOPED_TRACE(noticed ? "writes after the link" : "a crash before the program noticed");
    DataFolder folder(home_);
    fs::path elsewhere = home_ / ("elsewhere-" + std::to_string(noticed) + ".db");
    Json workspace;
    std::vector<std::string> threads;
    {
      auto program = start_with_workspace(folder.db, workspace);
      add_threads(workspace, noticed ? 1 : 30, threads);
      freeze(*program);
      fs::rename(folder.db, elsewhere);
      fs::create_symlink(elsewhere, folder.db);
      if (noticed) {
        program->signal(SIGCONT);
        add_threads(workspace, 30, threads);
        std::this_thread::sleep_for(200ms);
      }
      program->signal(SIGKILL);
      program->wait();
    }
    EXPECT_TRUE(fs::is_symlink(folder.db));
    expect_start_lists(folder.db, {workspace["id"]}, threads);
    EXPECT_EQ(stored_row(elsewhere, "SELECT count(*) FROM threads"), std::to_string(threads.size()));
  }
}

// The database (20 MB) removed, renamed away, or given a link loop or a dangling link at its path,
// then a crash at once: whatever moment the kill meets (before the program noticed, or while it
// puts the database back or saves it beside the path), the next start finds every record, at the
// path or, where another file holds it, in the copy saved beside it.
TEST_F(StoreFiles, ADatabaseTakenAwayAndACrashAtOnceLosesNothing) {
  struct Change {
    const char* name;
    std::function<void(const fs::path& db)> make;
    bool at_path;  // the next start reads the records at the path, else in a copy saved beside it
  };
  const Change changes[] = {
      {"removed", [](const fs::path& db) { fs::remove(db); }, true},
      {"renamed away", [](const fs::path& db) { fs::rename(db, db.string() + ".mine"); }, true},
      // A link renamed over the path, in one step.
      {"a loop at the path", [](const fs::path& db) {
         fs::create_symlink(db.filename(), db.string() + ".link");
         fs::rename(db.string() + ".link", db);
       }, false},
      {"a dangling link at the path", [](const fs::path& db) {
         fs::create_symlink(db.parent_path() / "nowhere" / "x.db", db.string() + ".link");
         fs::rename(db.string() + ".link", db);
       }, false},
  };
  for (const auto& change : changes) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(change.name) + ", round " + std::to_string(round));
      DataFolder folder(home_);
      {
        // Room for a database that takes a while to copy.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(folder.db.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, "PRAGMA journal_mode=WAL; CREATE TABLE filler(b); INSERT INTO filler "
                                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20) SELECT randomblob(1000000) FROM n;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(raw);
        sqlite3_close(raw);
      }
      Json workspace;
      std::vector<std::string> threads;
      {
        auto program = start_with_workspace(folder.db, workspace);
        add_threads(workspace, 5, threads);
        change.make(folder.db);
        // At once, or a moment later, while the program acts on the change.
        if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(round * round));
        program->signal(SIGKILL);
        program->wait();
      }
      if (change.at_path) {
        expect_start_lists(folder.db, {workspace["id"]}, threads);
        continue;
      }
      {
        // The next start cannot open a loop or a link to nothing, and says which file; before
        // that, it saved what the crashed run held beside the path.
        test::Program program({.env = env(folder.db)});
        EXPECT_EQ(program.wait(30s), 1);
        EXPECT_NE(program.err().find("Cannot open the database " + folder.db.string() + ": "), std::string::npos) << program.err();
      }
      auto saved = named(folder.path(), "corvelane.db.saved-");
      std::erase_if(saved, [](const std::string& n) { return n.ends_with("-wal") || n.ends_with("-shm"); });
      ASSERT_EQ(saved.size(), 1u);
      EXPECT_EQ(stored_row(folder / saved.front(), "SELECT count(*) FROM threads"), "5");
      EXPECT_EQ(stored_row(folder / saved.front(), "PRAGMA integrity_check"), "ok");
    }
  }
}

// Another program holds a read transaction (`BEGIN; SELECT …`) while the write-ahead log is
// removed: requests are answered as ever (a write is stored, not refused), since mending the
// names waits on no lock of SQLite, and the next start lists every record.
TEST_F(StoreFiles, AReaderHoldingTheLogDoesNotHoldRequests) {
  DataFolder folder(home_);
  Json workspace;
  std::vector<std::string> threads;
  {
    auto program = start_with_workspace(folder.db, workspace);
    add_threads(workspace, 3, threads);
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(folder.db.c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM threads;", nullptr, nullptr, nullptr), SQLITE_OK);
    fs::remove(folder.db.string() + "-wal");
    for (int i = 0; i < 3; ++i) {
      fs::path project = work_ / ("r" + std::to_string(i));
      fs::create_directories(project);
      auto added = client_.post("/workspaces", {{"path", project.string()}, {"name", "r"}});
      EXPECT_EQ(added.status, 200) << added.body;
      EXPECT_EQ(listed("/workspaces").size(), static_cast<std::size_t>(2 + i));
    }
    add_threads(workspace, 2, threads);
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    program->signal(SIGKILL);
    program->wait();
  }
  test::Program again({.env = env(folder.db)});
  ASSERT_TRUE(test::wait_for_port(port_));
  EXPECT_EQ(listed("/workspaces").size(), 4u);
  EXPECT_EQ(ids(listed("/threads")), threads);
}

// The store's own names, or the names of the database's side files, hold something that neither
// the store nor SQLite made: a FIFO, or a link (to a file of lines, or to a place outside the data
// folder). A start neither waits on it, nor follows it, nor stores what it leads to: it moves it
// aside with a line and starts.
TEST_F(StoreFiles, TheStoresOwnNamesAreNeverFollowedNorWaitedOn) {
  // The suffix of the name, and whether a FIFO (else a link) is put there.
  const std::pair<const char*, bool> planted[] = {
      {".pending", true}, {".pending", false}, {".write-back", false}, {".held", false},
      {".held-wal", true}, {"-wal", false},    {"-shm", true}, {".seal", true}, {".seal", false},
  };
  for (auto [own, fifo] : planted) {
    SCOPED_TRACE(std::string(fifo ? "a FIFO at " : "a link at ") + own);
    DataFolder folder(home_);
    Json workspace;
    {
      auto program = start_with_workspace(folder.db, workspace);
      program->signal(SIGTERM);
      ASSERT_EQ(program->wait(), 0);
    }
    fs::path outside = home_ / (std::string("outside") + own);
    fs::remove(outside);
    // Lines that would be stored as a workspace, were they read.
    test::write_file(outside, R"({"put":"workspaces","parent":null,"record":{"id":"planted","path":"/x"}})" "\n");
    std::string name = folder.db.string() + own;
    if (fifo) ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
    else fs::create_symlink(outside, name);
    test::Program program({.env = env(folder.db)});
    ASSERT_TRUE(test::wait_for_port(port_)) << program.err();
    EXPECT_EQ(ids(listed("/workspaces")), std::vector<std::string>{workspace["id"]});
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
    EXPECT_NE(program.err().find("Moved " + name + " aside"), std::string::npos) << program.err();
    EXPECT_EQ(test::read_file(outside), R"({"put":"workspaces","parent":null,"record":{"id":"planted","path":"/x"}})" "\n");
    struct stat st {};
    EXPECT_NE(::lstat(name.c_str(), &st), 0) << "the name is free again";
  }
}

// The writes kept for the next start are stored once: a crash after they were stored and before
// their file was removed, or a file that cannot be removed, does not store them again (a token
// count twice, an old record over a newer one).
TEST_F(StoreFiles, TheWritesKeptForTheNextStartAreStoredOnce) {
  DataFolder folder(home_);
  Json workspace;
  {
    auto program = start_with_workspace(folder.db, workspace);
    program->signal(SIGTERM);
    ASSERT_EQ(program->wait(), 0);
  }
  std::string pending = folder.db.string() + ".pending";
  test::write_file(pending, R"({"batch":"0123456789abcdef0123456789abcdef"})" "\n"
                            R"({"usage":{"at":"2026-12-17T10:00:00Z","engine":"claude","tokens":100}})" "\n");
  auto crashing = env(folder.db);
  crashing["CORVELANE_TEST_CRASH"] = "pending stored";
  {
    test::Program program({.env = crashing});
    EXPECT_EQ(program.wait(30s), 128 + SIGKILL) << program.err();
  }
  ASSERT_TRUE(fs::exists(pending)) << "killed before the file was removed";
  for (int start = 0; start < 2; ++start) {
    test::Program program({.env = env(folder.db)});
    ASSERT_TRUE(test::wait_for_port(port_)) << program.err();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
  }
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_EQ(stored_row(folder.db, "SELECT sum(tokens) FROM usage"), "100");
}

// The disk fills while the write-ahead log holds records that the database file has no room for
// yet (a reader held the checkpoints off until then): the stop cannot empty the log, says that the
// database and its log must stay together, and ends with status 0, as nothing is lost; the next
// start, once the disk has room, lists every record.
TEST_F(StoreFiles, AStopThatCannotEmptyTheLogSaysTheFilesMustStayTogether) {
  SmallDisk disk("8m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  fs::path db = disk / "corvelane.db";
  Json workspace;
  std::vector<std::string> threads;
  {
    test::Program program({.env = env(db)});
    ASSERT_TRUE(test::wait_for_port(port_));
    workspace = test::add_workspace(client_, work_.path());
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM threads;", nullptr, nullptr, nullptr), SQLITE_OK);
    add_threads(workspace, 300, threads);
    disk.fill();
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
    std::string err = program.err();
    EXPECT_NE(err.find("must stay together"), std::string::npos) << err;
    EXPECT_FALSE(log_is_empty(db));
  }
  disk.release();
  expect_start_lists(db, {workspace["id"]}, threads);
}

}  // namespace

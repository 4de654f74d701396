/*
 * Runs the record store against real SQLite files: opening and migrating, storing and listing JSON
 * records, resume ids, usage figures, loss of the file and writes staged for a separate writer. A
 * test makes a temporary folder, opens a store in it, acts through the store's calls and compares
 * their answers, often with what a plain second connection sees in the same file. Setup goes
 * through helpers that throw, so a broken step ends the test at once. The folder is declared first
 * and so removed after the connections have closed. Parents are stored before children: workspace,
 * then tab or thread, then pane or message.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "server/core/clock.hpp"
#include "server/core/log.hpp"
#include "server/core/record.hpp"
#include "server/store/db.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using server::Db;
using server::Table;

// Checked while compiling: a store can be handed on, which `open_ok` needs to return one out of
// its result, but the next line rules out two objects that own the same connection.
static_assert(std::is_move_constructible_v<Db> && std::is_move_assignable_v<Db>);
static_assert(!std::is_copy_constructible_v<Db> && !std::is_copy_assignable_v<Db>);

namespace {

// The version 4 form, with a fixed 4 in the third group and 8, 9, a or b at the start of the
// fourth.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
// UTC with exactly three decimals and a Z. The times that the usage report gives have another form
// and a pattern of their own.
const std::regex kRecordTime(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$)");

// A temporary folder removed with everything in it.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so it needs the string's own
    // writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "corvelane-db-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path = made;
  }
  ~TempDir() {
    // With an error code the removal does not throw, which a destructor must not do while a failed
    // test unwinds.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A second, plain connection to the same file, for looking behind the store and for building
// files by hand.
struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const fs::path& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open raw connection");
    // The store may hold a lock on the same file; this connection then waits up to five seconds
    // instead of failing at once as busy.
    sqlite3_busy_timeout(db, 5000);
  }
  ~Raw() { sqlite3_close(db); }
  // A copy would close the same handle a second time.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // The text is copied before SQLite's buffer is freed, and the buffer is freed before the
    // throw, so neither outcome leaks it.
    std::string message = err ? err : "";
    sqlite3_free(err);
    if (rc != SQLITE_OK) throw std::runtime_error("raw exec failed: " + message + " in " + sql);
  }
  // Every row as text columns (NULL as nullopt).
  std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("raw prepare failed: ") + sqlite3_errmsg(db));
    std::vector<std::vector<std::optional<std::string>>> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::optional<std::string>> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // NULL is asked for first: the text of a NULL column is a null pointer, from which no
        // string can be built.
        if (sqlite3_column_type(st, i) == SQLITE_NULL)
          row.emplace_back();
        else
          row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
      }
      out.push_back(std::move(row));
    }
    // A statement left open would keep sqlite3_close from closing the connection in the
    // destructor.
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    if (r.empty() || r[0].empty() || !r[0][0]) return "<none>";
    return *r[0][0];
  }
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    for (auto& row : rows(sql)) out.push_back(row.at(0).value_or("<null>"));
    return out;
  }
};

// The store is moved out of its result, as it cannot be copied. The throw carries the store's
// message into the test's output.
Db open_ok(const fs::path& path) {
  auto db = Db::open(path);
  if (!db) throw std::runtime_error("open failed: " + db.error().message);
  return std::move(*db);
}

// Keeps the set-id and sticky bits besides the nine permission bits, so an extra bit also fails a
// comparison with 0600. A file that cannot be looked up gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Reduces records to their ids in list order, so an order can be compared in one line; a record
// without a text id throws.
std::vector<std::string> ids(const std::vector<json>& records) {
  std::vector<std::string> out;
  for (auto& r : records) out.push_back(r.at("id").get<std::string>());
  return out;
}

// For steps that merely prepare a test: a failure throws instead of letting later checks fail for
// a reason that is hard to see.
void must(const server::Status& s) {
  if (!s) throw std::runtime_error("operation failed: " + s.error().message);
}

// Sets the local time zone for the life of the guard.
struct ZoneGuard {
  std::optional<std::string> old;
  explicit ZoneGuard(const char* zone) {
    // The text is copied, because the setenv that follows may invalidate the pointer that getenv
    // gave. An unset TZ stays nullopt, so the destructor can tell it from an empty one.
    if (const char* tz = std::getenv("TZ")) old = tz;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old)
      ::setenv("TZ", old->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
};

std::string utc_ms(std::time_t t) { return clock_text::rfc3339_ms(std::chrono::system_clock::from_time_t(t)); }

std::string local_date(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // Ten characters and the closing zero fit.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Local midnight of the current day, `days_back` calendar days earlier.
std::time_t local_midnight(int days_back) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // Counts calendar days, not blocks of 86400 seconds, which would drift where a day has 23 or 25
  // hours. The result may be zero or negative: the 3rd less 8 days is -5, which mktime turns into
  // a day of the month before.
  tm.tm_mday -= days_back;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // Lets mktime find out whether summer time holds on the target day, instead of carrying over
  // today's answer.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Opening

TEST(DbOpen, FreshFileIsPrivateWalVersion2WithTheTwoSeedPresets) {
  TempDir tmp;
  // Neither folder exists yet, so the open has to create both.
  fs::path path = tmp.path / "a" / "b" / "corvelane.db";
  mode_t old_mask = ::umask(0);  // the file must be private whatever the mask
  {
    auto db = Db::open(path);
    ::umask(old_mask);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_TRUE(fs::is_directory(tmp.path / "a" / "b"));
    EXPECT_EQ(mode_of(path), 0600u);
    // The journal files beside it are just as private.
    Raw writer(path);
    // A write through a second connection makes sure that the two journal files exist to be looked
    // at; the row is deleted again, so the table ends as it began.
    writer.exec("INSERT INTO usage(at,engine,tokens) VALUES ('x','y',1); DELETE FROM usage");
    for (const char* suffix : {"-wal", "-shm"}) {
      fs::path side = path.string() + suffix;
      ASSERT_TRUE(fs::exists(side)) << side;
      EXPECT_EQ(mode_of(side), 0600u) << side;
    }
  }
  // The store is closed by now, so these checks see what the file itself keeps. Journal mode and
  // user version are both stored in it.
  Raw raw(path);
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.one("PRAGMA user_version"), "2");
  EXPECT_EQ(raw.column("SELECT version FROM migrations"), std::vector<std::string>{"2"});
  for (const char* table : {"workspaces", "threads", "messages", "notifications", "resumes", "allowed_tools", "usage",
                            "tabs", "panes", "presets", "migrations", "provider_limits"}) {
    EXPECT_EQ(raw.one(std::string("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='") + table + "'"),
              "1")
        << table;
  }
  EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name IN "
                    "('threads_delete_resume','usage_at','messages_parent')"),
            "3");

  // Row order is the order of insertion, so the seeds are compared in the order in which they were
  // added.
  auto rows = raw.rows("SELECT id, parent, data FROM presets ORDER BY rowid");
  ASSERT_EQ(rows.size(), 2u);
  // The part of each seed that does not change between runs. Its members come in key order, after
  // "createdAt" and "id", whose values differ from run to run.
  const char* bodies[] = {
      R"("name":"Pair","seats":[{"copies":1,"engine":"claude","kind":"agent"},{"copies":1,"engine":"codex","kind":"agent"}],"worktreePerAgent":false})",
      R"("name":"Agent + dev server","seats":[{"copies":1,"engine":"claude","kind":"agent"},{"copies":1,"kind":"shell","prompt":"pnpm dev"}],"worktreePerAgent":false})",
  };
  for (std::size_t i = 0; i < 2; ++i) {
    auto data = json::parse(*rows[i][2]);
    std::string id = data.at("id"), created = data.at("createdAt");
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
    EXPECT_TRUE(std::regex_match(created, kRecordTime)) << created;
    EXPECT_EQ(*rows[i][0], id);
    EXPECT_FALSE(rows[i][1].has_value());
    // The full text is rebuilt from the time and id just read plus the fixed part, so the stored
    // bytes are compared, including the order of members and the absence of blanks.
    EXPECT_EQ(*rows[i][2], R"({"createdAt":")" + created + R"(","id":")" + id + "\"," + bodies[i]);
  }
}

TEST(DbOpen, SecondOpenDoesNotSeedDeletedPresetsAgain) {
  TempDir tmp;
  fs::path path = tmp.path / "corvelane.db";
  {
    Db db = open_ok(path);
    auto presets = db.list(Table::presets);
    ASSERT_TRUE(presets);
    ASSERT_EQ(presets->size(), 2u);
    EXPECT_EQ((*presets)[0].at("name"), "Pair");
    EXPECT_EQ((*presets)[1].at("name"), "Agent + dev server");
    // Removing the seeds makes the second open telling: an open that seeds whenever the table is
    // empty would bring them back.
    for (auto& p : *presets) must(db.remove(Table::presets, p.at("id").get<std::string>()));
  }
  Db db = open_ok(path);
  auto presets = db.list(Table::presets);
  ASSERT_TRUE(presets);
  EXPECT_TRUE(presets->empty());
  Raw raw(path);
  // The second open adds no further migration row either.
  EXPECT_EQ(raw.one("SELECT count(*) FROM migrations"), "1");
}

TEST(DbOpen, ReopenMakesTheFilePrivateAgain) {
  TempDir tmp;
  fs::path path = tmp.path / "corvelane.db";
  { open_ok(path); }
  // Loosens the mode between two opens, so the tightening must come from opening an existing file
  // and not just from creating one.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  { open_ok(path); }
  EXPECT_EQ(mode_of(path), 0600u);
}

// A file that its owner made read-only is opened by its owner, made private (0600) again, and
// serves the next open. Root ignores file modes, so the opens run in a child that has given root up.
TEST(DbOpen, ReadOnlyFileOfItsOwnerIsMadePrivateAgain) {
  TempDir tmp;
  fs::path path = tmp.path / "corvelane.db";
  { open_ok(path); }
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  if (root) {
    // The folder changes hands as well, because the child has to create journal files beside the
    // database.
    ASSERT_EQ(::chown(tmp.path.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters: supplementary groups and the group id go while the process is still root,
    // since after setuid it may no longer change them. Code 10 marks a failure to give root up.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(10);
    { auto first = Db::open(path); }
    // The mode is judged after the first store has closed, whatever that open answered; the open
    // that follows must succeed.
    if (mode_of(path) != 0600u) ::_exit(1);
    auto second = Db::open(path);
    if (!second) ::_exit(2);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Fatal, because the exit code has a meaning just when the child ended by exiting.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the mode stayed read-only, 2: the next open failed";
}

TEST(DbOpen, BareFileNameOpensInTheCurrentFolder) {
  TempDir tmp;
  // The current folder belongs to the whole process. It is put back before the temporary folder is
  // removed, or later tests would run in a folder that is gone.
  auto old = fs::current_path();
  fs::current_path(tmp.path);
  {
    auto db = Db::open("bare.db");
    // Not fatal, so that a failed open still reaches the line that restores the current folder.
    // The error is read just when there is one.
    EXPECT_TRUE(db) << (db ? "" : db.error().message);
  }
  // A relative name that looks like a URI is still a plain file name.
  {
    auto db = Db::open("file:odd.db");
    EXPECT_TRUE(db) << (db ? "" : db.error().message);
  }
  fs::current_path(old);
  EXPECT_TRUE(fs::exists(tmp.path / "bare.db"));
  EXPECT_EQ(mode_of(tmp.path / "bare.db"), 0600u);
  EXPECT_TRUE(fs::exists(tmp.path / "file:odd.db"));
  EXPECT_EQ(mode_of(tmp.path / "file:odd.db"), 0600u);
  // Read as a URI, "file:odd.db" would have opened a file named "odd.db".
  EXPECT_FALSE(fs::exists(tmp.path / "odd.db"));
}

TEST(DbOpen, FailuresAnswerNotFoundOrInternal) {
  TempDir tmp;
  {
    std::ofstream(tmp.path / "plain-file") << "x";
  }
  // The link itself exists but points into a folder that does not, so creating the database
  // through it fails for want of that folder.
  fs::create_symlink(tmp.path / "missing" / "target.db", tmp.path / "dangling.db");
  // In the third row the explicit length of 11 keeps the zero byte and what follows it; built from
  // the bare literal, the name would end after "bad" and be an ordinary one.
  struct Case {
    fs::path path;
    int status;
    std::string message;
  } cases[] = {
      {tmp.path / "plain-file" / "corvelane.db", 500, "Internal server error"},  // parent is a file
      {tmp.path / "dangling.db", 404, "File not found"},                         // its folder is missing
      {fs::path(std::string("bad\0name.db", 11)), 500, "Internal server error"},
      {tmp.path, 500, "Internal server error"},  // a folder, not a database
  };
  for (auto& c : cases) {
    auto db = Db::open(c.path);
    ASSERT_FALSE(db) << c.path;
    EXPECT_EQ(db.error().status, c.status) << c.path;
    EXPECT_EQ(db.error().message, c.message) << c.path;
  }
}

TEST(DbOpen, CleansUpAFileOfAnOlderVersion) {
  TempDir tmp;
  fs::path path = tmp.path / "old.db";
  {
    // Builds an old file by hand. Three of its tables are to go: permissions, events and sessions.
    // Two rows point at nothing that stays: the resume id of thread "gone", which has no row, and
    // notification n1, whose target is a session.
    Raw raw(path);
    raw.exec(
        "CREATE TABLE workspaces (id TEXT PRIMARY KEY, parent TEXT, data TEXT NOT NULL);"
        "CREATE TABLE threads (id TEXT PRIMARY KEY, parent TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,"
        " data TEXT NOT NULL);"
        "CREATE TABLE messages (id TEXT PRIMARY KEY, parent TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE,"
        " data TEXT NOT NULL);"
        "CREATE TABLE notifications (id TEXT PRIMARY KEY, parent TEXT, data TEXT NOT NULL);"
        "CREATE TABLE resumes (owner TEXT PRIMARY KEY, engine TEXT NOT NULL, resume_id TEXT NOT NULL);"
        "CREATE TABLE permissions (id TEXT PRIMARY KEY, data TEXT);"
        "CREATE TABLE events (id INTEGER PRIMARY KEY, data TEXT);"
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, data TEXT);"
        "INSERT INTO sessions VALUES ('s1','{}');"
        "INSERT INTO workspaces VALUES ('w1',NULL,'{\"id\":\"w1\"}');"
        "INSERT INTO threads VALUES ('t1','w1','{\"engine\":\"claude\",\"id\":\"t1\",\"status\":\"done\"}');"
        "INSERT INTO resumes VALUES ('t1','claude','r-kept');"
        "INSERT INTO resumes VALUES ('gone','claude','r-orphan');"
        "INSERT INTO notifications VALUES ('n1','s1','{\"id\":\"n1\",\"target\":{\"id\":\"s1\",\"type\":\"session\"}}');"
        "INSERT INTO notifications VALUES ('n2','p1','{\"id\":\"n2\",\"target\":{\"id\":\"p1\",\"type\":\"pane\"}}');"
        "INSERT INTO notifications VALUES ('n3','t1','{\"id\":\"n3\",\"target\":{\"id\":\"t1\",\"type\":\"thread\"}}');");
  }
  Db db = open_ok(path);
  Raw raw(path);
  EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name IN ('permissions','events','sessions')"), "0");
  // "t1" has a thread row and keeps its resume id; "gone" has none and loses it.
  EXPECT_EQ(raw.column("SELECT owner FROM resumes"), std::vector<std::string>{"t1"});
  // n2 stays although no pane p1 exists: the clean-up goes by the kind of the target, session or
  // not, and does not look for the target itself.
  EXPECT_EQ(raw.column("SELECT id FROM notifications ORDER BY id"), (std::vector<std::string>{"n2", "n3"}));
  EXPECT_EQ(raw.one("SELECT count(*) FROM presets"), "2");
  EXPECT_EQ(raw.one("PRAGMA user_version"), "2");
  EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name='threads_delete_resume'"), "1");
  auto thread = db.get(Table::threads, "t1");
  ASSERT_TRUE(thread);
  // The kept resume id shows in the thread because both name the engine claude.
  EXPECT_EQ(thread->value("resumeId", ""), "r-kept");
}

TEST(DbOpen, FailedOpenLeavesNothingHalfDone) {
  TempDir tmp;
  fs::path path = tmp.path / "corvelane.db";
  {
    // A seed that cannot be stored fails the open inside the one-time migration.
    Raw raw(path);
    // The trigger lets the first seed in and aborts on the second, when the count reaches 2. That
    // tests whether the first one is undone with it.
    raw.exec(
        "CREATE TABLE presets (id TEXT PRIMARY KEY, parent TEXT, data TEXT NOT NULL);"
        "CREATE TRIGGER refuse_second AFTER INSERT ON presets WHEN (SELECT count(*) FROM presets)>1 "
        "BEGIN SELECT RAISE(ABORT,'refused'); END;"
        "CREATE TABLE permissions (id TEXT);");
  }
  {
    auto db = Db::open(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().status, 500);
  }
  {
    Raw raw(path);
    // The first seed was already inserted when the second failed; zero rows show that both belong
    // to one transaction. The migration row and the user version below were held back with them.
    EXPECT_EQ(raw.one("SELECT count(*) FROM presets"), "0");
    EXPECT_EQ(raw.one("SELECT count(*) FROM migrations"), "0");
    EXPECT_EQ(raw.one("PRAGMA user_version"), "0");
    EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name='permissions'"), "0");  // clean-up committed
    raw.exec("DROP TRIGGER refuse_second");
    // A clean-up that fails is rolled back whole.
    raw.exec("CREATE TABLE events (id TEXT); INSERT INTO notifications VALUES ('n','p','not json')");
  }
  {
    auto db = Db::open(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().status, 500);
  }
  {
    Raw raw(path);
    // The table would have been dropped by the clean-up, but the notification that is not JSON
    // made it fail, and the rollback brought the table back.
    EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name='events'"), "1");
    // Takes away the cause of the failure, so the next open can finish both the clean-up and the
    // seeding.
    raw.exec("DELETE FROM notifications");
  }
  // The next open runs the migration again, once.
  { open_ok(path); }
  { open_ok(path); }
  Raw raw(path);
  EXPECT_EQ(raw.column("SELECT json_extract(data,'$.name') FROM presets ORDER BY rowid"),
            (std::vector<std::string>{"Pair", "Agent + dev server"}));
  // Two opens ran since the repair, yet one migration row is there: the second found the work
  // done.
  EXPECT_EQ(raw.one("SELECT count(*) FROM migrations"), "1");
  EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name='events'"), "0");
}

TEST(DbOpen, ResetsEveryPaneAndEveryWorkingThread) {
  TempDir tmp;
  fs::path path = tmp.path / "corvelane.db";
  const std::string old_time = "2020-01-01T00:00:00.000Z";
  // Of the five statuses, "working" alone is changed by an open. "waiting" is in the list to show
  // that it is left as it is.
  struct ThreadCase {
    std::string id, status, after;
    // Whether "updatedAt" must stay: a thread that the open does not change must not look recently
    // changed.
    bool keeps_time;
  } threads[] = {
      {"t-working", "working", "idle", false},
      {"t-done", "done", "done", true},
      {"t-error", "error", "error", true},
      {"t-idle", "idle", "idle", true},
      {"t-waiting", "waiting", "waiting", true},
  };
  {
    // This store closes at the end of the block, so the open after it meets the records as an
    // earlier run left them.
    Db db = open_ok(path);
    must(db.put(Table::workspaces, {{"id", "w"}}, std::nullopt));
    must(db.put(Table::tabs, {{"id", "tab"}, {"workspaceId", "w"}}, "w"));
    must(db.put(Table::panes, {{"id", "p1"}, {"tabId", "tab"}, {"alive", true}, {"status", "working"}, {"label", "A"}},
                "tab"));
    must(db.put(Table::panes, {{"id", "p2"}, {"tabId", "tab"}, {"alive", false}, {"status", "idle"}}, "tab"));
    must(db.put(Table::panes, {{"id", "p3"}, {"tabId", "tab"}, {"status", "waiting"}}, "tab"));
    for (auto& t : threads)
      must(db.put(Table::threads, {{"id", t.id}, {"workspaceId", "w"}, {"status", t.status}, {"updatedAt", old_time}},
                  "w"));
  }
  Db db = open_ok(path);
  auto panes = db.list(Table::panes);
  ASSERT_TRUE(panes);
  ASSERT_EQ(ids(*panes), (std::vector<std::string>{"p1", "p2", "p3"}));
  // p3 was stored without an "alive" member and must have one now, so the reset writes the member
  // instead of just changing one that exists.
  for (auto& p : *panes) {
    EXPECT_EQ(p.at("alive"), false) << p;
    EXPECT_EQ(p.at("status"), "idle") << p;
    EXPECT_EQ(p.at("tabId"), "tab") << p;
  }
  // The reset keeps the other members of the record.
  EXPECT_EQ((*panes)[0].at("label"), "A");
  for (auto& t : threads) {
    auto got = db.get(Table::threads, t.id);
    ASSERT_TRUE(got) << t.id;
    EXPECT_EQ(got->at("status"), t.after) << t.id;
    std::string updated = got->at("updatedAt");
    if (t.keeps_time) {
      EXPECT_EQ(updated, old_time) << t.id;
    } else {
      EXPECT_NE(updated, old_time) << t.id;
      EXPECT_TRUE(std::regex_match(updated, kRecordTime)) << updated;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Records

TEST(DbRecords, PutWithoutATextIdStoresNothing) {
  TempDir tmp;
  Db db = open_ok(tmp.path / "corvelane.db");
  // A missing id, a number, a null, and two values that are no objects at all, in which looking up
  // a member could throw instead of answering 400.
  json bad[] = {json{{"name", "x"}}, json{{"id", 5}}, json{{"id", nullptr}}, json::array({"id"}), json("id")};
  for (auto& record : bad) {
    auto r = db.put(Table::workspaces, record, std::nullopt);
    ASSERT_FALSE(r) << record;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "Missing id");
  }
  auto all = db.list(Table::workspaces);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST(DbRecords, StoredDataIsCompactWithMembersInKeyOrder) {
  TempDir tmp;
  fs::path path = tmp.path / "corvelane.db";
  Db db = open_ok(path);
  // The keys are given out of order on both levels and one value is not ASCII. Stored, the keys
  // are sorted in the nested object too, and the accented letter stays as it is instead of
  // becoming an escape.
  json record = json::parse(R"({"zeta": 1, "id": "w1", "alpha": {"y": [1, 2], "b": "é"}, "mid": 2.5})");
  must(db.put(Table::workspaces, record, std::nullopt));
  Raw raw(path);
  EXPECT_EQ(raw.one("SELECT data FROM workspaces WHERE id='w1'"),
            R"({"alpha":{"b":"é","y":[1,2]},"id":"w1","mid":2.5,"zeta":1})");
  auto got = db.get(Table::workspaces, "w1");
  ASSERT_TRUE(got);
  // JSON objects compare by content, so the changed order of the members makes no difference here.
  EXPECT_EQ(*got, record);
}

TEST(DbRecords, MissingRecordIsNotFoundAndDeletingItIsFine) {
  TempDir tmp;
  Db db = open_ok(tmp.path / "corvelane.db");
  for (Table t : {Table::workspaces, Table::threads, Table::notifications}) {
    auto got = db.get(t, "nope");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, 404);
    EXPECT_EQ(got.error().message, "Not found");
    // Removing what is not there succeeds, so a removal can be repeated without a special case.
    EXPECT_TRUE(db.remove(t, "nope"));
  }
}

TEST(DbRecords, StoringAgainKeepsTheFirstParentAndTheListPosition) {
  TempDir tmp;
  Db db = open_ok(tmp.path / "corvelane.db");
  must(db.put(Table::notifications, {{"id", "n1"}, {"v", 1}}, "p1"));
  must(db.put(Table::notifications, {{"id", "n2"}, {"v", 1}}, "p2"));
  // Stores n1 again with new data and another parent: the data is taken, the parent is not.
  must(db.put(Table::notifications, {{"id", "n1"}, {"v", 2}}, "p2"));

  auto by_p2 = db.list(Table::notifications, "p2");
  ASSERT_TRUE(by_p2);
  EXPECT_EQ(ids(*by_p2), std::vector<std::string>{"n2"});
  auto by_p1 = db.list(Table::notifications, "p1");
  ASSERT_TRUE(by_p1);
  ASSERT_EQ(ids(*by_p1), std::vector<std::string>{"n1"});
  EXPECT_EQ((*by_p1)[0].at("v"), 2);
  auto all = db.list(Table::notifications);
  ASSERT_TRUE(all);
  // Notifications list the newest first, by first insertion. Had the second put of n1 counted as
  // new, the order would be n1, n2.
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"n2", "n1"}));
}

TEST(DbRecords, ListOrderFollowsFirstInsertion) {
  struct Case {
    Table table;
    bool newest_first;
  } cases[] = {
      {Table::workspaces, false}, {Table::tabs, false},    {Table::panes, false},         {Table::presets, false},
      {Table::threads, true},     {Table::messages, false}, {Table::notifications, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(server::table_name(c.table)));
    TempDir tmp;
    Db db = open_ok(tmp.path / "corvelane.db");
    // Parents for the tables whose rows must belong to another row.
    must(db.put(Table::workspaces, {{"id", "W"}}, std::nullopt));
    // A second workspace, so that the rows of the tab and thread cases can be listed without the T
    // and H stored under W.
    must(db.put(Table::workspaces, {{"id", "W2"}}, std::nullopt));
    must(db.put(Table::tabs, {{"id", "T"}}, "W"));
    must(db.put(Table::threads, {{"id", "H"}}, "W"));
    // Stays empty for workspaces and presets. Listing without a parent gives the whole table,
    // which is why other rows of these two tables are removed first.
    std::optional<std::string> parent;
    switch (c.table) {
      case Table::tabs: case Table::threads: parent = "W2"; break;
      case Table::panes: parent = "T"; break;
      case Table::messages: parent = "H"; break;
      // No row "N" exists: the parent of a notification is a plain value and not a reference that
      // the database checks.
      case Table::notifications: parent = "N"; break;
      default: break;
    }
    if (c.table == Table::presets) {  // the seeds are not part of this case
      auto seeds = db.list(Table::presets);
      ASSERT_TRUE(seeds);
      for (auto& s : *seeds) must(db.remove(Table::presets, s.at("id").get<std::string>()));
    }
    if (c.table == Table::workspaces) {  // only the case's own rows
      // Tab T and thread H go with their workspace, which does no harm as this case reads
      // workspaces alone.
      must(db.remove(Table::workspaces, "W"));
      must(db.remove(Table::workspaces, "W2"));
    }
    // Ids out of alphabetical order, and the oldest stored again last.
    for (const char* id : {"b", "c", "a"}) must(db.put(c.table, {{"id", id}, {"n", 1}}, parent));
    // A plain replace would delete the row and insert it at the end; the expected order below
    // still has "b" as the oldest.
    must(db.put(c.table, {{"id", "b"}, {"n", 2}}, parent));

    std::vector<std::string> expected = {"b", "c", "a"};
    // The exact reverse of the insertion order, not an order by id: c lies between a and b.
    if (c.newest_first) expected = {"a", "c", "b"};
    auto listed = db.list(c.table, parent);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(ids(*listed), expected);
    for (auto& r : *listed) {
      if (r.at("id") == "b") {
        EXPECT_EQ(r.at("n"), 2);
      }
    }
    auto other = db.list(c.table, "someone-else");
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->empty());
  }
}

TEST(DbRecords, ChildWithoutItsParentRowIsRefused) {
  TempDir tmp;
  Db db = open_ok(tmp.path / "corvelane.db");
  // Three parents name no row and the tab has none at all, so both ways to lack a parent are
  // covered.
  struct Case {
    Table table;
    std::optional<std::string> parent;
  } cases[] = {{Table::threads, "no-such-workspace"}, {Table::tabs, std::nullopt}, {Table::panes, "no-such-tab"},
               {Table::messages, "no-such-thread"}};
  std::vector<std::string> lines;
  // Puts the earlier sink back when the test ends. It is declared after `lines`, so it is
  // destroyed first, and the sink that writes into `lines` is gone before the vector is.
  struct SinkGuard {
    logging::Sink old;
    ~SinkGuard() { logging::set_sink(std::move(old)); }
  } guard{logging::set_sink([&](logging::Level level, std::string_view, std::string_view message) {
    if (level == logging::Level::Error) lines.emplace_back(message);
  })};
  for (auto& c : cases) {
    // Emptied for each case, so the count of one below means one error line per refusal.
    lines.clear();
    auto r = db.put(c.table, {{"id", "x"}}, c.parent);
    ASSERT_FALSE(r) << server::table_name(c.table);
    EXPECT_EQ(r.error().status, 500);
    // The caller gets a general text, while SQLite's reason goes to the log.
    EXPECT_EQ(r.error().message, "Internal server error");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Backend error: ")) << lines[0];
    // SQLite's messages for a broken foreign key and for a missing required value both contain
    // these words, so one check serves the four cases.
    EXPECT_NE(lines[0].find("constraint failed"), std::string::npos) << lines[0];
    auto listed = db.list(c.table);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
  }
}

TEST(DbRecords, DeletingAWorkspaceRemovesEverythingBelowIt) {
  TempDir tmp;
  fs::path path = tmp.path / "corvelane.db";
  Db db = open_ok(path);
  // Two workspaces of the same build, with ids made from their own name, so what a removal takes
  // can be told from what it must leave.
  for (const char* w : {"W", "W2"}) {
    std::string s = w;
    must(db.put(Table::workspaces, {{"id", s}}, std::nullopt));
    must(db.put(Table::threads, {{"id", s + "-thread"}, {"engine", "claude"}}, s));
    must(db.put(Table::messages, {{"id", s + "-message"}}, s + "-thread"));
    must(db.put(Table::tabs, {{"id", s + "-tab"}}, s));
    must(db.put(Table::panes, {{"id", s + "-pane"}}, s + "-tab"));
    must(db.set_resume(s + "-thread", "claude", "r-" + s));
  }
  {
    Raw raw(path);
    raw.exec("INSERT INTO allowed_tools VALUES ('W','Bash'),('W2','Read')");
  }
  // Every record read once before: reads afterwards follow the cascade, not what was read.
  const std::pair<Table, const char*> below[] = {{Table::tabs, "-tab"}, {Table::panes, "-pane"}};
  for (const char* w : {"W", "W2"})
    for (auto [table, suffix] : below) EXPECT_TRUE(db.get(table, std::string(w) + suffix));
  // One removal at the top; the threads, messages, tabs and panes below are not named.
  must(db.remove(Table::workspaces, "W"));
  for (auto [table, suffix] : below) {
    EXPECT_FALSE(db.get(table, std::string("W") + suffix)) << suffix;
    EXPECT_TRUE(db.get(table, std::string("W2") + suffix)) << suffix;
  }

  Raw raw(path);
  std::pair<const char*, const char*> left[] = {
      {"workspaces", "W2"}, {"threads", "W2-thread"}, {"messages", "W2-message"}, {"tabs", "W2-tab"}, {"panes", "W2-pane"}};
  for (auto [table, id] : left)
    EXPECT_EQ(raw.column(std::string("SELECT id FROM ") + table), std::vector<std::string>{id}) << table;
  // Resume ids belong to threads, so the one of W-thread has to go when the workspace takes that
  // thread away.
  EXPECT_EQ(raw.column("SELECT owner FROM resumes"), std::vector<std::string>{"W2-thread"});
  EXPECT_EQ(raw.column("SELECT tool FROM allowed_tools"), std::vector<std::string>{"Read"});

  // Deleting a tab removes its panes.
  must(db.remove(Table::tabs, "W2-tab"));
  // The raw connection was opened earlier, yet it sees the change, because the store has committed
  // it by the time `remove` returns.
  EXPECT_EQ(raw.one("SELECT count(*) FROM panes"), "0");
  EXPECT_FALSE(db.get(Table::panes, "W2-pane"));
}

// The kept array of a table follows every put and remove, including the children a deleted
// workspace takes with it.
TEST(DbRecords, ArrayTextFollowsEveryChange) {
  TempDir tmp;
  Db db = open_ok(tmp.path / "corvelane.db");
  auto array = [&](Table table) {
    auto got = db.array_text(table);
    EXPECT_TRUE(got) << got.error().message;
    // Two steps lead to the text: out of the result, then through the pointer it holds. An empty
    // table reads "[]", so the empty string of a failed read matches no expected value.
    return got ? **got : std::string();
  };
  // Each step changes one thing and gives the full text of both arrays afterwards. Storing W again
  // keeps it ahead of V, and removing W must also empty the array of tabs, a table which that call
  // does not name.
  struct Step {
    std::function<void()> change;
    std::string workspaces, tabs;
  } steps[] = {
      {[] {}, "[]", "[]"},
      {[&] { must(db.put(Table::workspaces, {{"id", "W"}}, std::nullopt)); }, R"([{"id":"W"}])", "[]"},
      {[&] { must(db.put(Table::workspaces, {{"id", "V"}}, std::nullopt)); }, R"([{"id":"W"},{"id":"V"}])", "[]"},
      {[&] { must(db.put(Table::workspaces, {{"id", "W"}, {"n", 2}}, std::nullopt)); },
       R"([{"id":"W","n":2},{"id":"V"}])", "[]"},
      {[&] { must(db.put(Table::tabs, {{"id", "T"}}, "W")); }, R"([{"id":"W","n":2},{"id":"V"}])", R"([{"id":"T"}])"},
      {[&] { must(db.remove(Table::workspaces, "W")); }, R"([{"id":"V"}])", "[]"},
      {[&] { must(db.remove(Table::workspaces, "V")); }, "[]", "[]"},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].change();
    EXPECT_EQ(array(Table::workspaces), steps[i].workspaces) << "step " << i;
    EXPECT_EQ(array(Table::tabs), steps[i].tabs) << "step " << i;
    // A second read answers the same array.
    EXPECT_EQ(array(Table::workspaces), steps[i].workspaces) << "step " << i;
  }
}

// The kept listing of threads, after any sequence of changes, is what the read rule gives each
// record read afresh: a seeded random run of puts (new threads, changed ones, some with a stale
// "resumeId" of their own), resume ids set and cleared, staged writes settled written or not,
// removals of threads and of a whole workspace, rows written by another connection (another
// program), each followed by a read of the kept listing that is compared with `list`, record by
// record and as the array's bytes; a workspace that another connection renamed reads renamed.
TEST(DbRecords, KeptThreadListingFollowsEveryChangeSeededRandom) {
  const unsigned seed = std::random_device{}();
  // A failure can be replayed by putting the printed number in place of the random one.
  std::printf("KeptThreadListingFollowsEveryChangeSeededRandom seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  // The standard fixes the numbers that this engine gives for a seed. `pick` takes a plain
  // remainder, as the library's distributions may turn the same numbers into different picks on
  // another platform.
  std::mt19937 rng(seed);
  // A number from 0 to n-1, so n must not be 0; `some_thread` checks for an empty list before it
  // calls this.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  TempDir tmp;
  Db db = open_ok(tmp.path / "corvelane.db");
  // Changes by the other connection must show in the read right after them, so no interval may
  // pass before the store looks again.
  db.check_others_every(std::chrono::milliseconds(0));
  const std::vector<std::string> workspaces = {"W0", "W1", "W2"};
  const std::vector<std::string> engines = {"claude", "codex"};
  for (const auto& w : workspaces) must(db.put(Table::workspaces, {{"id", w}}, std::nullopt));
  std::vector<std::string> threads;  // ids that may be stored
  // Staged writes whose outcome has not been reported yet, the oldest first.
  std::vector<server::Deferred> staged;
  // Shared by the "t" and "o" ids and counted upwards without a reset, so a removed thread's id
  // does not come back as a new one.
  int made = 0;
  // With no threads stored it names one that does not exist, which also tries the calls on an
  // unknown id.
  auto some_thread = [&]() -> std::string { return threads.empty() ? "none" : threads[pick(threads.size())]; };
  // Members that a record may carry besides its own: names on both sides of "resumeId" in key
  // order, escapes in names and values, nested values.
  const std::vector<std::pair<std::string, json>> extras = {
      {"zeta", json{{"list", {1, -2.5e3, "x\"y", nullptr, json::object(), json::array()}}, {"ok", true}}},
      {"resumeIc", "before"},
      {"resumeIe", "after"},
      {"", "empty name"},
      {"a\"b", "an escaped name"},
      {"title", "\u00e9 \u2713 \t \\ \x01 /"},
      {"engine", "cl\"aude"},
      {"engine", 7},
      {"model", json::array({"a", json{{"resumeId", "nested, not the record's"}}})},
  };
  // Reads the threads twice, afresh through `list` and from the kept listing, and demands the same
  // bytes. A failed ASSERT leaves just this lambda, so the loop has to ask afterwards whether one
  // failed.
  auto compare = [&](int round) {
    auto fresh = db.list(Table::threads);
    ASSERT_TRUE(fresh) << fresh.error().message;
    auto kept = db.listing(Table::threads);
    ASSERT_TRUE(kept) << kept.error().message;
    // Compared first, so the loop below does not go past the end of the shorter side.
    ASSERT_EQ((*kept)->size(), fresh->size()) << "round " << round;
    for (std::size_t i = 0; i < fresh->size(); ++i)
      ASSERT_EQ((*kept)->record(i), server::compact((*fresh)[i])) << "round " << round << ", record " << i;
    // The records matched one by one; this adds the brackets and commas between them.
    ASSERT_EQ((*kept)->array, server::compact(json(*fresh))) << "round " << round;
    auto array = db.array_text(Table::threads);
    ASSERT_TRUE(array);
    ASSERT_EQ(**array, (*kept)->array) << "round " << round;
  };
  // Each round picks one of eleven numbers, so a new thread comes up in about two rounds of
  // eleven, and number 10 changes nothing and tests a repeated read.
  for (int round = 0; round < 3000; ++round) {
    switch (pick(11)) {
      case 0:
      case 1: {  // a new thread, while few are stored
        // Keeps the table small enough to compare in each of the 3000 rounds. The break leaves the
        // switch, not the round, so the read still follows.
        if (threads.size() >= 80) break;
        std::string id = "t" + std::to_string(made++);
        json record = {{"id", id}, {"engine", engines[pick(2)]}, {"status", "idle"}, {"title", "New thread"}};
        std::string w = workspaces[pick(workspaces.size())];
        record["workspaceId"] = w;
        // An id inside the record itself must not show when the thread is read, as that member
        // comes from the resume ids stored for it.
        if (pick(4) == 0) record["resumeId"] = "own-" + id;
        for (const auto& [name, value] : extras)
          if (pick(6) == 0) record[name] = value;
        must(db.put(Table::threads, record, w));
        threads.push_back(id);
        break;
      }
      case 2:
      case 3: {  // a change of a stored one
        // A record read here can already carry the "resumeId" that the read added. Putting it back
        // stores that copy, which goes stale with the next change of the resume id.
        auto record = db.get(Table::threads, some_thread());
        if (!record) break;
        (*record)["title"] = "title " + std::to_string(round);
        if (pick(3) == 0) (*record)["engine"] = engines[pick(2)];
        if (pick(4) == 0) (*record)["resumeId"] = "own-" + std::to_string(round);
        if (pick(3) == 0) {
          const auto& [name, value] = extras[pick(extras.size())];
          (*record)[name] = value;
        }
        must(db.put(Table::threads, *record, record->at("workspaceId").get<std::string>()));
        break;
      }
      case 4: must(db.set_resume(some_thread(), engines[pick(2)], "r" + std::to_string(round))); break;
      case 5: must(db.clear_resume(some_thread())); break;
      case 6: {  // a staged write, or the settling of the oldest one, written or not
        // Settles the oldest write about half the time and otherwise stages another, so several
        // can be open at once while puts and removals come between them.
        if (!staged.empty() && pick(2) == 0) {
          auto write = staged.front();
          staged.erase(staged.begin());
          bool applied = false;
          // In one case of three the write is settled without having run, as when a writer failed.
          if (pick(3) != 0) {
            auto done = db.apply(write);
            ASSERT_TRUE(done);
            // False when the record was stored anew or removed after the staging, in which case
            // nothing was written.
            applied = *done;
          }
          db.settle(write, applied);
          break;
        }
        auto record = db.get(Table::threads, some_thread());
        if (!record) break;
        (*record)["status"] = pick(2) == 0 ? "working" : "done";
        // From here on reads must show the staged status although the file still holds the old
        // one, and `compare` checks that both ways of reading agree on it.
        auto write = db.stage(Table::threads, *record);
        ASSERT_TRUE(write) << write.error().message;
        staged.push_back(*write);
        break;
      }
      case 7: {
        std::string id = some_thread();
        must(db.remove(Table::threads, id));
        std::erase(threads, id);
        break;
      }
      case 8:
        // One in twenty of these rounds, about fourteen times in a run: often enough to test the
        // cascade without emptying the table all the time.
        if (pick(20) == 0) {  // a workspace goes with its threads, and comes back empty
          std::string w = workspaces[pick(workspaces.size())];
          must(db.remove(Table::workspaces, w));
          must(db.put(Table::workspaces, {{"id", w}}, std::nullopt));
          // The list of ids does not say which workspace a thread belongs to, so the store is
          // asked which ones are left.
          std::erase_if(threads, [&](const std::string& id) { return !db.get(Table::threads, id); });
        }
        break;
      case 9: {  // another connection (another program) changes a thread or a workspace's name
        // Opened and closed within the round, so that no lock of this connection is left when the
        // store reads or writes next.
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open((tmp.path / "corvelane.db").c_str(), &other), SQLITE_OK);
        sqlite3_busy_timeout(other, 5000);
        std::string id = "o" + std::to_string(made++);
        std::string w = workspaces[pick(workspaces.size())];
        std::string sql;
        switch (pick(4)) {
          case 0:
            // Leaves the inner switch with an empty `sql`, and the check further down then runs
            // nothing.
            if (threads.size() >= 80) break;
            sql = "INSERT INTO threads(id, parent, data) VALUES('" + id + "', '" + w +
                  "', json_object('engine', 'codex', 'id', '" + id + "', 'status', 'idle', 'title', 'outside', "
                  "'workspaceId', '" + w + "'))";
            threads.push_back(id);
            break;
          case 1:
            // Changes the data of an existing row in place. With no threads stored the id is
            // "none", no row matches, and the statement still succeeds.
            sql = "UPDATE threads SET data=json_set(data, '$.title', 'outside " + std::to_string(round) + "') WHERE id='" +
                  some_thread() + "'";
            break;
          case 2:
            id = some_thread();
            sql = "DELETE FROM threads WHERE id='" + id + "'";
            std::erase(threads, id);
            break;
          default: {
            ASSERT_TRUE(db.get(Table::workspaces, w));  // kept in memory before the change
            std::string name = "named " + std::to_string(round);
            sql = "UPDATE workspaces SET data=json_object('id', '" + w + "', 'name', '" + name + "') WHERE id='" + w + "'";
            // Run here and not below, because the read that must see the new name follows at once;
            // clearing the text keeps it from running a second time.
            ASSERT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
            sql.clear();
            auto read = db.get(Table::workspaces, w);
            ASSERT_TRUE(read) << read.error().message;
            ASSERT_EQ((*read)["name"], name) << "round " << round;
          }
        }
        if (!sql.empty()) ASSERT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
        sqlite3_close(other);
        break;
      }
      default: break;  // reads only
    }
    compare(round);
    // Stops at the first round that differs. Later rounds build on the same state and would just
    // repeat the failure.
    if (HasFatalFailure()) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Resume ids

TEST(DbResume, ThreadReadsCarryTheResumeIdOfTheirCurrentEngineOnly) {
  // The stored member and the row are set apart from each other, since the rule has two halves:
  // the stored member is dropped in any case, and the row counts when its engine is the thread's.
  struct Case {
    std::string name;
    std::string engine;                   // the thread's engine
    std::optional<std::string> stored;    // "resumeId" inside the stored JSON
    std::optional<std::pair<std::string, std::string>> row;  // resumes row: engine, id
    std::optional<std::string> expected;
  } cases[] = {
      {"no row", "claude", std::nullopt, std::nullopt, std::nullopt},
      {"row of this engine", "claude", std::nullopt, std::pair{"claude", "r1"}, "r1"},
      {"row of another engine", "claude", std::nullopt, std::pair{"codex", "r1"}, std::nullopt},
      {"stored member dropped", "claude", "stale", std::nullopt, std::nullopt},
      {"stored member replaced", "codex", "stale", std::pair{"codex", "r2"}, "r2"},
  };
  TempDir tmp;
  Db db = open_ok(tmp.path / "corvelane.db");
  must(db.put(Table::workspaces, {{"id", "W"}}, std::nullopt));
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so each gets a thread of its own: t0, t1 and so on.
    std::string id = "t" + std::to_string(n++);
    json thread = {{"id", id}, {"engine", c.engine}, {"workspaceId", "W"}};
    if (c.stored) thread["resumeId"] = *c.stored;
    must(db.put(Table::threads, thread, "W"));
    if (c.row) must(db.set_resume(id, c.row->first, c.row->second));

    auto got = db.get(Table::threads, id);
    ASSERT_TRUE(got);
    auto listed = db.list(Table::threads, "W");
    ASSERT_TRUE(listed);
    json from_list;
    for (auto& r : *listed)
      if (r.at("id") == id) from_list = r;
    // Reading one thread and listing a workspace must follow the same rule, so both results go
    // through the same checks.
    for (const json& r : {*got, from_list}) {
      if (c.expected)
        EXPECT_EQ(r.value("resumeId", "<none>"), *c.expected);
      else
        EXPECT_FALSE(r.contains("resumeId")) << r;
    }
  }
}

TEST(DbResume, SwitchingEngineAndClearing) {
  TempDir tmp;
  Db db = open_ok(tmp.path / "corvelane.db");
  must(db.put(Table::workspaces, {{"id", "W"}}, std::nullopt));
  must(db.put(Table::threads, {{"id", "t"}, {"engine", "claude"}}, "W"));
  must(db.set_resume("t", "codex", "r-codex"));
  // The id was stored for codex while the thread runs on claude, so it is kept but not shown.
  EXPECT_FALSE(db.get(Table::threads, "t")->contains("resumeId"));
  must(db.put(Table::threads, {{"id", "t"}, {"engine", "codex"}}, "W"));
  // No new resume id was stored in between: switching the engine brings the waiting one into view.
  EXPECT_EQ(db.get(Table::threads, "t")->value("resumeId", ""), "r-codex");

  // A new resume id replaces the earlier one of any engine.
  must(db.set_resume("t", "claude", "r-claude"));
  // A thread has one resume id at a time, so storing the one for claude took the one for codex
  // away instead of standing beside it.
  EXPECT_EQ(*db.resume("t", "codex"), std::nullopt);
  EXPECT_EQ(*db.resume("t", "claude"), std::optional<std::string>("r-claude"));

  must(db.clear_resume("t"));
  EXPECT_EQ(*db.resume("t", "claude"), std::nullopt);

  // Deleting the thread forgets its resume id.
  must(db.set_resume("t", "codex", "r-again"));
  must(db.remove(Table::threads, "t"));
  // Read under the engine it was stored for, so the empty answer cannot come from a mismatch of
  // engines.
  EXPECT_EQ(*db.resume("t", "codex"), std::nullopt);

  // Other tables are returned as stored.
  json pane = {{"id", "p"}, {"resumeId", "own"}, {"engine", "claude"}};
  auto exposed = db.expose_resume(Table::panes, pane);
  ASSERT_TRUE(exposed);
  EXPECT_EQ(*exposed, pane);
}

TEST(DbAllowed, ToolsAreSortedAndNullsSkipped) {
  TempDir tmp;
  fs::path path = tmp.path / "corvelane.db";
  Db db = open_ok(path);
  must(db.put(Table::workspaces, {{"id", "W"}}, std::nullopt));
  must(db.put(Table::workspaces, {{"id", "V"}}, std::nullopt));
  {
    Raw raw(path);
    // Written out of order, with a NULL and with a tool of another workspace, so sorting, skipping
    // and filtering each have something to do.
    raw.exec("INSERT INTO allowed_tools VALUES ('W','Write'),('W','Bash'),('W',NULL),('V','Read')");
  }
  auto tools = db.allowed("W");
  ASSERT_TRUE(tools);
  EXPECT_EQ(*tools, (std::vector<std::string>{"Bash", "Write"}));
  auto none = db.allowed("nobody");
  // An unknown workspace has an empty list of tools, not an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// ---------------------------------------------------------------------------------------------
// Usage and rate limits

TEST(DbUsage, RecordedCountIsCappedAtTheLargestSignedValue) {
  TempDir tmp;
  fs::path path = tmp.path / "corvelane.db";
  Db db = open_ok(path);
  // The largest unsigned 64-bit count, 2^64-1. The column is signed and ends at 2^63-1, the value
  // expected below; taken over bit by bit the count would read as -1.
  must(db.record_usage("claude", 18446744073709551615ull));
  must(db.record_usage("codex", 42));
  Raw raw(path);
  auto rows = raw.rows("SELECT at, engine, tokens FROM usage ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(std::regex_match(*rows[0][0], kRecordTime)) << *rows[0][0];
  EXPECT_EQ(*rows[0][1], "claude");
  EXPECT_EQ(*rows[0][2], "9223372036854775807");
  EXPECT_EQ(*rows[1][2], "42");
}

TEST(DbUsage, EmptyLogGivesZeroFloatsAnd84LocalDays) {
  TempDir tmp;
  Db db = open_ok(tmp.path / "corvelane.db");
  // Taken before the call, so the end of the window lies at least seven days after it.
  auto before = std::chrono::system_clock::now();
  auto report = db.usage(50'000'000.0);
  ASSERT_TRUE(report) << report.error().message;
  const json& r = *report;
  EXPECT_EQ(r.at("window"), "7d");
  EXPECT_TRUE(r.at("percent").is_number_float());
  // The text shows what a comparison of numbers would hide: a zero of a floating type prints as
  // "0.0", an integer as "0".
  EXPECT_EQ(r.at("percent").dump(), "0.0");
  ASSERT_EQ(r.at("byEngine").size(), 4u);
  // The fixed order of the report. The four are listed even with no usage at all.
  const char* agents[] = {"claude", "codex", "gemini", "opencode"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r["byEngine"][i].dump(), std::string(R"({"engine":")") + agents[i] + R"(","percent":0.0})");
  }
  ASSERT_EQ(r.at("daily").size(), 84u);
  for (auto& d : r["daily"]) EXPECT_EQ(d.at("tokens"), 0);
  // The days run from the oldest to the newest, so today is the last of the 84, at index 83.
  EXPECT_EQ(r["daily"][83]["date"], local_date(std::time(nullptr)));
  std::string resets = r.at("resetsAt");
  // Unlike record times this one ends in +00:00, and its fraction may be missing or have three,
  // six or nine digits.
  EXPECT_TRUE(std::regex_match(resets, std::regex(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$)")))
      << resets;
  auto parsed = clock_text::parse_rfc3339(resets);
  ASSERT_TRUE(parsed);
  auto ahead = std::chrono::duration_cast<std::chrono::seconds>(*parsed - before).count();
  // Seven days are 604800 seconds. One second less allows for a fraction cut off, and the upper
  // limit leaves a slow machine a minute.
  EXPECT_GE(ahead, 604'799);
  EXPECT_LE(ahead, 604'860);
}

TEST(DbUsage, DailyFollowsLocalCalendarDaysAndPercentCountsTheLastWeek) {
  // Fourteen hours ahead of UTC and eleven behind it: near both ends of the range, so a day
  // counted in UTC would put rows on the wrong date.
  for (const char* zone : {"Pacific/Kiritimati", "Pacific/Pago_Pago"}) {
    SCOPED_TRACE(zone);
    // Set before the store is opened and kept until after it closes, so the rows, the report and
    // the expected dates use one zone.
    ZoneGuard guard(zone);
    TempDir tmp;
    fs::path path = tmp.path / "corvelane.db";
    Db db = open_ok(path);

    std::time_t midnight = local_midnight(0);
    // The rows sit on both sides of each limit: local midnight, the last seven days, the 84 days
    // shown and the four agents.
    struct Row {
      std::time_t at;
      const char* engine;
      long long tokens;
    } rows[] = {
        {midnight - 30 * 60, "claude", 1000},              // yesterday 23:30 local
        {midnight + 30 * 60, "claude", 234},               // today 00:30 local
        {local_midnight(3) + 12 * 3600, "gemini", 25000},  // three days ago, noon
        {local_midnight(2) + 12 * 3600, "other", 7000},    // not one of the four agents
        {local_midnight(8) + 12 * 3600, "codex", 5000},    // older than a week
        {local_midnight(83) + 12 * 3600, "codex", 11},     // the oldest day shown
        {local_midnight(100), "codex", 99999},             // beyond the history
    };
    {
      Raw raw(path);
      for (auto& r : rows)
        raw.exec("INSERT INTO usage(at,engine,tokens) VALUES ('" + utc_ms(r.at) + "','" + r.engine + "'," +
                 std::to_string(r.tokens) + ")");
    }
    // The two rows around midnight fall on different UTC and local dates in one of the zones.
    auto report = db.usage(50'000.0);
    ASSERT_TRUE(report) << report.error().message;
    const json& daily = report->at("daily");
    ASSERT_EQ(daily.size(), 84u);
    for (int k = 0; k < 84; ++k) {
      // `k` counts days back from today while the array starts with the oldest, hence 83 - k. Noon
      // is used because it lies well inside its day.
      EXPECT_EQ(daily[83 - k].at("date"), local_date(local_midnight(k) + 12 * 3600)) << k;
    }
    // Days with usage, by days back; the others must be 0. The row of 100 days ago is missing as
    // it lies beyond the 84 days, while "other" counts on its day like an agent.
    std::map<int, long long> expected = {{0, 234}, {1, 1000}, {2, 7000}, {3, 25000}, {8, 5000}, {83, 11}};
    for (int k = 0; k < 84; ++k) {
      long long want = expected.count(k) ? expected[k] : 0;
      EXPECT_EQ(daily[83 - k].at("tokens").get<long long>(), want) << "days back " << k;
    }
    // claude 1234 of 50000 = 2.468 % -> 2.5; gemini 50.0; total 26234 -> 52.468 % -> 52.5.
    EXPECT_EQ(report->at("percent").dump(), "52.5");
    // The percentages are stricter than the daily figures: codex's 5000 tokens are over a week
    // old, and the 7000 of "other" belong to no agent. With those 7000 the total would be 33234,
    // or 66.5 % instead of 52.5.
    EXPECT_EQ(report->at("byEngine").dump(),
              R"([{"engine":"claude","percent":2.5},{"engine":"codex","percent":0.0},)"
              R"({"engine":"gemini","percent":50.0},{"engine":"opencode","percent":0.0}])");
  }
}

TEST(DbUsage, PercentIsCappedAndRoundedToOneDecimal) {
  // 1234567 of 50 million is 2.469 %, shown as 2.5, and 60 of 50 would be 120 % but stops at 100.
  // A budget of zero gives no finite number, and these rows expect the full 100 for it.
  struct Case {
    unsigned long long tokens;
    double budget;
    const char* percent;
  } cases[] = {
      {1'234'567, 50'000'000.0, "2.5"},
      {60, 50.0, "100.0"},
      {50, 50.0, "100.0"},
      {0, 0.0, "100.0"},  // not a number
      {1, 0.0, "100.0"},
      {5, 2000.0, "0.3"},  // 0.25 rounds away from zero
      {4, 2000.0, "0.2"},
      {0, 1000.0, "0.0"},
  };
  TempDir tmp;
  fs::path path = tmp.path / "corvelane.db";
  Db db = open_ok(path);
  Raw raw(path);
  for (auto& c : cases) {
    raw.exec("DELETE FROM usage");
    // A count of zero writes no row, so those cases test an empty log.
    if (c.tokens) must(db.record_usage("opencode", c.tokens));
    auto report = db.usage(c.budget);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->at("percent").dump(), c.percent) << c.tokens << " / " << c.budget;
    EXPECT_EQ(report->at("byEngine")[3].at("percent").dump(), c.percent);
    // claude used nothing, so it shows 0.0 beside opencode's figure. With a budget of zero its 0
    // divided by 0 is 100.0, like the total.
    EXPECT_EQ(report->at("byEngine")[0].at("percent").dump(), c.budget == 0.0 ? "100.0" : "0.0");
  }
}

TEST(DbLimits, StoredWindowsRoundTripAndBadTextFails) {
  TempDir tmp;
  fs::path path = tmp.path / "corvelane.db";
  Db db = open_ok(path);
  auto none = db.limits("claude");
  ASSERT_TRUE(none);
  // No stored limits is an empty list and a success, unlike the unreadable texts below.
  EXPECT_TRUE(none->empty());

  json windows = json::parse(R"([{"window":"5h","usedPercent":12.5},{"resetsAt":"x","label":"week"}])");
  // The two windows have different members, so the round trip shows that entries are kept as given
  // and not cut to one fixed set.
  must(db.set_limits("claude", windows));
  must(db.set_limits("claude", windows));  // replaces
  auto got = db.limits("claude");
  ASSERT_TRUE(got);
  EXPECT_EQ(json(*got), windows);
  Raw raw(path);
  EXPECT_EQ(raw.one("SELECT data FROM provider_limits WHERE engine='claude'"),
            R"([{"usedPercent":12.5,"window":"5h"},{"label":"week","resetsAt":"x"}])");

  // One text is valid JSON but no array, the other is no JSON at all. Both must fail, instead of
  // passing for an engine without limits.
  raw.exec("INSERT INTO provider_limits VALUES ('codex','{\"not\":\"an array\"}'),('gemini','not json')");
  for (const char* engine : {"codex", "gemini"}) {
    auto bad = db.limits(engine);
    ASSERT_FALSE(bad) << engine;
    EXPECT_EQ(bad.error().status, 500);
  }
}

namespace {

// The error lines logged while alive.
struct ErrorLines {
  // Declared before `old`, whose initialiser installs a sink that writes here; members are set up
  // in this order, so the vector exists before the first line can arrive.
  std::vector<std::string> lines;
  // The sink holds a pointer to this object, so the object has to stay where it was made until its
  // destructor puts the earlier sink back.
  logging::Sink old = logging::set_sink([this](logging::Level level, std::string_view, std::string_view message) {
    if (level == logging::Level::Error) lines.emplace_back(message);
  });
  ~ErrorLines() { logging::set_sink(std::move(old)); }
};

// A database file removed under the running store, with its -wal and -shm: the next write logs
// the loss once, writes the open database back to its path (private, rows in their order) and
// goes on into it.
TEST(DbRecords, AFileRemovedUnderTheStoreIsWrittenBackAtTheNextWrite) {
  TempDir tmp;
  fs::path path = tmp.path / "corvelane.db";
  {
    auto opened = Db::open(path);
    ASSERT_TRUE(opened);
    // Moved into the block's own variable, so the store closes at the end of the block and the
    // later open reads the restored file from the start.
    Db db = std::move(*opened);
    for (const char* id : {"w1", "w2"}) ASSERT_TRUE(db.put(Table::workspaces, {{"id", id}, {"path", "/a"}}, std::nullopt));
    // Storing w1 again changes its data but not its place; the list at the end must still begin
    // with it.
    ASSERT_TRUE(db.put(Table::workspaces, {{"id", "w1"}, {"path", "/changed"}}, std::nullopt));
    // The names go, but the store's open descriptors still reach the contents, and that is what
    // can be written back.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
    ErrorLines errors;
    ASSERT_TRUE(db.put(Table::workspaces, {{"id", "w3"}, {"path", "/c"}}, std::nullopt));
    // A second write after the loss, to show that the store goes on in the restored file and does
    // not report the loss again.
    ASSERT_TRUE(db.remove(Table::workspaces, "w2"));
    EXPECT_EQ(errors.lines,
              std::vector<std::string>{"The database file " + path.string() + " was removed; writing the open database back to it"});
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The whole folder is compared, so a leftover file under another name would fail the test as
    // well.
    std::set<std::string> names;
    for (auto& entry : fs::directory_iterator(tmp.path)) names.insert(entry.path().filename().string());
    // The shared memory had no name left to put back; SQLite makes it anew.
    EXPECT_EQ(names, (std::set<std::string>{"corvelane.db", "corvelane.db-wal", "corvelane.db.held", "corvelane.db.held-wal",
                                          "corvelane.db.seal"}));
  }
  auto reopened = Db::open(path);
  ASSERT_TRUE(reopened);
  auto list = reopened->list(Table::workspaces);
  ASSERT_TRUE(list);
  // Both writes made after the loss are in the file: w3 was added and w2 removed.
  EXPECT_EQ(json(*list), json::parse(R"([{"id":"w1","path":"/changed"},{"id":"w3","path":"/c"}])"));
  auto presets = reopened->list(Table::presets);
  ASSERT_TRUE(presets);
  EXPECT_EQ(presets->size(), 2u) << "the seed is not applied a second time";
}

// A file that cannot be written back (its folder's name now leads to a plain file), or a file
// replaced by another: every write answers 503 and says why, the loss is logged once, reads go
// on from the open file and the file in its place is left alone.
TEST(DbRecords, WritesAfterTheFileWasLostForGoodAnswer503AndReadsGoOn) {
  struct Case {
    const char* name;
    // Brings about the loss while the store is open. It gets the folder and the file, as the two
    // cases attack different levels of the path.
    std::function<void(const fs::path& folder, const fs::path& file)> lose;
    std::string message, logged;
  } cases[] = {
      {"folder replaced by a file",
       [](const fs::path& folder, const fs::path&) {
         fs::remove_all(folder);
         std::ofstream(folder) << "not a folder";
       },
       "The database file was removed and could not be written back; changes are not saved", " was removed; "},
      {"file replaced",
       [](const fs::path&, const fs::path& file) {
         fs::remove(file);
         // Writing an empty text creates the file, so another file of size 0 now has the name.
         std::ofstream(file) << "";
       },
       "The database file was replaced by another file; changes are not saved", " was replaced by another file; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path folder = tmp.path / "data";
    fs::path path = folder / "corvelane.db";
    auto opened = Db::open(path);
    ASSERT_TRUE(opened);
    Db db = std::move(*opened);
    ASSERT_TRUE(db.put(Table::workspaces, {{"id", "w1"}, {"path", "/a"}}, std::nullopt));
    c.lose(folder, path);
    ErrorLines errors;
    // Twice, because the store must go on refusing after the first failure, and the second round
    // must not log the loss anew.
    for (int i = 0; i < 2; ++i) {
      auto written = db.put(Table::workspaces, {{"id", "w2"}, {"path", "/b"}}, std::nullopt);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().status, 503);
      EXPECT_EQ(written.error().message, c.message);
      auto removed = db.remove(Table::workspaces, "w1");
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().status, 503);
    }
    ASSERT_FALSE(errors.lines.empty());
    EXPECT_NE(errors.lines[0].find(c.logged), std::string::npos) << errors.lines[0];
    EXPECT_LE(errors.lines.size(), 3u) << "logged once, the failed write-back once and the failed save beside once";
    auto list = db.list(Table::workspaces);
    ASSERT_TRUE(list) << "reads still answer from the open file";
    // Still w1 alone: the refused put added nothing to what is read, and the refused removal took
    // nothing away.
    EXPECT_EQ(list->size(), 1u);
    // The stranger's file must still be empty. In the other case no file can exist below a plain
    // file, so there is nothing to measure.
    if (fs::is_regular_file(path)) EXPECT_EQ(fs::file_size(path), 0u);
  }
}

}  // namespace

// A staged write is seen by every read at once, is written later by a `Writer` on a connection
// of its own, and its event is due only when the record then stands as staged: a `put` of the
// record in between supersedes it, whether it lands before or after the writer, and a removed
// record stays removed.
TEST(DbStaged, WritesRunLaterInOrderAndAPutSupersedesThem) {
  using server::Deferred;
  using server::Writer;
  // A case is a script of such steps, so the moment at which a put or a removal lands relative to
  // the writer can be chosen freely.
  struct Step {
    enum Kind { Stage, Write, Put, Remove } kind;
    const char* status = nullptr;  // Stage, Put: the status of the record (Put also sets its label)
  };
  struct Case {
    const char* name;
    // A put in these scripts builds on a read, so it takes the staged status with it, changes the
    // label to "B" and supersedes the write that was staged before.
    std::vector<Step> steps;     // the writer runs every write staged so far at each Write
    std::vector<bool> due;       // what settling each staged write returns, in order
    // Just the members named here are compared; where no label is given, the check further down
    // expects the first one, "A".
    json stored;                 // the record in the file at the end (null: none)
  };
  const Case cases[] = {
      {"staged then written", {{Step::Stage, "working"}, {Step::Write}}, {true}, json{{"status", "working"}}},
      {"two staged, written in order",
       {{Step::Stage, "working"}, {Step::Stage, "idle"}, {Step::Write}},
       {true, true},
       json{{"status", "idle"}}},
      {"put before the writer",
       {{Step::Stage, "working"}, {Step::Put, "working"}, {Step::Write}},
       {false},
       json{{"status", "working"}, {"label", "B"}}},
      {"put after the writer, before settling",
       {{Step::Stage, "working"}, {Step::Write}, {Step::Put, "working"}},
       {false},
       json{{"status", "working"}, {"label", "B"}}},
      {"staged after a put",
       {{Step::Stage, "working"}, {Step::Put, "working"}, {Step::Stage, "idle"}, {Step::Write}},
       {false, true},
       json{{"status", "idle"}, {"label", "B"}}},
      {"removed before the writer", {{Step::Stage, "working"}, {Step::Remove}, {Step::Write}}, {false}, json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path path = dir.path / "corvelane.db";
    Db db = open_ok(path);
    must(db.put(Table::workspaces, {{"id", "w"}}, std::nullopt));
    must(db.put(Table::tabs, {{"id", "tab"}, {"workspaceId", "w"}}, "w"));
    must(db.put(Table::panes, {{"id", "p"}, {"tabId", "tab"}, {"status", "idle"}, {"label", "A"}}, "tab"));
    // Opened through what the store says about its own file and not through the path of the test,
    // since a writer has to confirm that it has the same file.
    auto writer = Writer::open(db.file());
    ASSERT_TRUE(writer) << writer.error().message;
    // Staged but not yet handed to the writer; a Write step takes the whole list in order and
    // empties it.
    std::vector<Deferred> unwritten;
    // What the writer ran, settled at the end as the state does once it holds its lock again.
    std::vector<std::pair<Deferred, bool>> unsettled;
    std::vector<bool> due;
    for (const auto& step : c.steps) {
      switch (step.kind) {
        case Step::Stage: {
          // Read through the store and not from the file, so a second stage builds on the first
          // even before the writer has run.
          auto record = db.get(Table::panes, "p");
          ASSERT_TRUE(record);
          (*record)["status"] = step.status;
          auto write = db.stage(Table::panes, *record);
          ASSERT_TRUE(write) << write.error().message;
          unwritten.push_back(*write);
          // Every read gives the staged record at once.
          EXPECT_EQ(db.get(Table::panes, "p")->at("status"), step.status);
          // The list is checked besides the single read, so both must show the staged record
          // before anything reached the file.
          auto listed = db.list(Table::panes);
          ASSERT_TRUE(listed);
          EXPECT_EQ(listed->at(0).at("status"), step.status);
          break;
        }
        case Step::Write: {
          auto applied = writer->apply(unwritten);
          ASSERT_TRUE(applied) << applied.error().message;
          // The writer answers with one flag for each write, in the same order. The flags are kept
          // and not judged here, because a later step may still supersede a write that did run.
          for (std::size_t i = 0; i < unwritten.size(); ++i) unsettled.emplace_back(unwritten[i], (*applied)[i]);
          unwritten.clear();
          break;
        }
        case Step::Put: {
          auto record = db.get(Table::panes, "p");
          ASSERT_TRUE(record);
          // The staged status is what the put is about to store again, so the superseded write
          // loses nothing but its event.
          EXPECT_EQ(record->at("status"), step.status);
          (*record)["label"] = "B";
          must(db.put(Table::panes, *record, "tab"));
          break;
        }
        case Step::Remove: must(db.remove(Table::panes, "p")); break;
      }
    }
    // Settled after the last step. In the case where the put follows the writer, the write had its
    // chance to run, and settling must still answer false, as the file then holds the put's
    // version.
    for (auto& [write, applied] : unsettled) due.push_back(db.settle(write, applied));
    EXPECT_EQ(due, c.due);
    Raw raw(path);
    // Read through the second connection, so this is the file's content and not what the store
    // holds in memory.
    std::string text = raw.one("SELECT data FROM panes WHERE id='p'");
    if (c.stored.is_null()) {
      EXPECT_EQ(text, "<none>");
      // The staged version must not live on in the store's reads after the removal.
      EXPECT_FALSE(db.get(Table::panes, "p"));
      continue;
    }
    json stored = json::parse(text);
    for (auto& [key, value] : c.stored.items()) EXPECT_EQ(stored.at(key), value) << key;
    // Without a put the label is untouched, so writing a staged record must not lose its other
    // members.
    if (!c.stored.contains("label")) EXPECT_EQ(stored.at("label"), "A");
    // Settled, the store reads what the file holds.
    EXPECT_EQ(*db.get(Table::panes, "p"), stored);
  }
}

// A writer opens its store's own file only. Once another file took the path (a database moved
// over it, as a restore of a backup does, or a link that leads nowhere), opening one fails and
// touches nothing there: the other file keeps every byte, and nothing is created where the link
// leads.
TEST(DbStaged, AWriterOpensOnlyTheFileOfItsStore) {
  // `take` puts something else at the database's path while the store is open; the path stays the
  // same and what it leads to does not.
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& file)> take;
  };
  const Case cases[] = {
      {"a database moved over it",
       [](const fs::path& dir, const fs::path& file) {
         {
           // Closed at the end of its block, before the rename, so the other database is complete
           // in its one file when it moves.
           Raw other(dir / "backup.db");
           ASSERT_EQ(sqlite3_exec(other.db, "CREATE TABLE notes(text);INSERT INTO notes VALUES('kept');", nullptr,
                                  nullptr, nullptr),
                     SQLITE_OK);
         }
         fs::rename(dir / "backup.db", file);
       }},
      {"a link that leads nowhere",
       [](const fs::path& dir, const fs::path& file) {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
         // The target does not exist, so an open that may create files would follow the link and
         // make "elsewhere.db".
         fs::create_symlink(dir / "elsewhere.db", file);
       }},
  };
  // Gives an empty text for a file that cannot be opened. For the link both readings are therefore
  // empty, and the check that "elsewhere.db" is missing decides that case.
  auto bytes = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Db db = open_ok(dir.path / "corvelane.db");
    must(db.put(Table::workspaces, {{"id", "w"}}, std::nullopt));
    fs::path path = db.file().path;
    c.take(dir.path, path);
    std::string before = bytes(path);
    auto writer = server::Writer::open(db.file());
    EXPECT_FALSE(writer);
    // Compared inside EXPECT_TRUE, so a failure prints the sentence and not the bytes of two
    // databases.
    EXPECT_TRUE(bytes(path) == before) << "the file at the path was written";
    EXPECT_FALSE(fs::exists(dir.path / "elsewhere.db"));
  }
}

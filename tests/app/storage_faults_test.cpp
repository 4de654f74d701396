// Storage faults under the headless program: a disk that fills during a thread turn, and the
// database file removed while the server runs. The faults happen for real: a small tmpfs that
// fills (mounting it needs root; the tests that need it skip elsewhere) and files removed under
// the running program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "support.hpp"
#include "websocket.hpp"

namespace {

using namespace std::chrono_literals;
using test::Json;
namespace fs = std::filesystem;

// A tmpfs of `size` mounted on a fresh temporary folder for the life of the value.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size) {
    std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0) mounted_ = true;
    else error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  fs::path operator/(const std::string& rel) const { return dir_ / rel; }

  // Takes every free byte with a file of its own.
  void fill() {
    std::ofstream filler(dir_ / "filler", std::ios::binary);
    std::string chunk(64 * 1024, 'f');
    while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) filler.flush();
    ASSERT_EQ(::access((dir_ / "filler").c_str(), F_OK), 0);
  }
  // Gives the bytes of `fill` back.
  void release() { fs::remove(dir_ / "filler"); }

 private:
  test::TempDir dir_{"corvelane-disk"};
  bool mounted_ = false;
  std::string error_;
};

// One row of the database file, read by a connection of its own; empty when there is none.
std::string stored_row(const fs::path& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(raw);
  return out;
}

class StorageFaults : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> env(const fs::path& db) {
    return {{"HOME", home_.path().string()},
            {"CORVELANE_FAKE_ENGINE", "1"},
            {"CORVELANE_TEST_PORT", std::to_string(port_)},
            {"CORVELANE_DB", db.string()},
            {"XDG_DATA_HOME", std::nullopt}};
  }
  static Json thread_body(const Json& workspace, const std::string& engine = "claude") {
    return {{"workspaceId", workspace["id"]}, {"engine", engine}, {"model", "m1"}, {"effort", "max"}, {"mode", "build"}};
  }
  std::string create_thread(const Json& workspace, const std::string& engine = "claude") {
    auto res = client_.post("/threads", thread_body(workspace, engine));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? res.json()["id"].get<std::string>() : std::string();
  }
  test::HttpResponse send(const std::string& id, const std::string& text) {
    return client_.post("/threads/" + id + "/messages", {{"text", text}});
  }
  // The next "status" event of a thread stream, skipping the others; none within `wait`.
  static std::optional<std::string> next_status(test::EventStream& stream, std::chrono::seconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto event = stream.next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!event) return std::nullopt;
      if ((*event)["type"] == "status") return (*event)["status"].get<std::string>();
    }
    return std::nullopt;
  }
  // The first assistant message of a thread stream with a part, skipping the other events; null
  // when none comes.
  static Json next_text(test::EventStream& stream) {
    while (auto event = stream.next(10s)) {
      if ((*event)["type"] == "message" && (*event)["message"]["role"] == "assistant" &&
          !(*event)["message"]["parts"].empty())
        return (*event)["message"];
    }
    return nullptr;
  }
  // The id of the next notification about a thread on the activity stream; empty when none comes.
  static std::string next_notification(test::EventStream& activity, const std::string& id) {
    while (auto event = activity.next(10s)) {
      if ((*event)["type"] == "notification" && (*event)["notification"]["target"]["id"] == id)
        return (*event)["notification"]["id"];
    }
    return {};
  }
  Json listed(const std::string& target) {
    auto res = client_.get(target);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json();
  }
  Json thread_status(const std::string& id) {
    for (auto& record : listed("/threads"))
      if (record["id"] == id) return record["status"];
    return nullptr;
  }
  // A way storage refuses writes: where its databases lie, how the fault starts and how it ends
  // for one of them.
  struct Fault {
    std::string name;
    fs::path folder;
    std::function<void(const fs::path& db)> begin, end;
  };
  // A full disk (when there is one) and immutable database files, each with the folder it holds.
  static std::vector<Fault> faults(SmallDisk* disk, const test::TempDir& folder) {
    auto immutable = [](const char* flag) {
      return [flag](const fs::path& db) {
        for (const char* suffix : {"", "-wal"}) test::sh(std::string("chattr ") + flag + " '" + db.string() + suffix + "'");
      };
    };
    std::vector<Fault> out;
    if (disk)
      out.push_back({"a full disk", *disk / "", [disk](const fs::path&) { disk->fill(); }, [disk](const fs::path&) { disk->release(); }});
    out.push_back({"immutable files", folder.path(), immutable("+i"), immutable("-i")});
    return out;
  }
  // The thread takes a new message, whose turn runs to its end.
  void expect_next_turn_done(const std::string& id, test::EventStream& stream) {
    auto again = send(id, "again");
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(next_status(stream, 10s), "working");
    EXPECT_EQ(next_status(stream, 10s), "done");
  }
  // The copy of the database that the log names ("The open database was saved to …"); empty when
  // it names none.
  static std::string saved_copy(const std::string& err) {
    const std::string prefix = "The open database was saved to ";
    for (const auto& message : test::split_err(err).messages("ERROR"))
      if (message.starts_with(prefix)) return message.substr(prefix.size());
    return {};
  }
  // A start on `db` lists exactly these workspaces and threads; then it stops.
  void expect_start_lists(const fs::path& db, const std::vector<std::string>& workspaces,
                          const std::vector<std::string>& threads) {
    test::Program program({.env = env(db)});
    ASSERT_TRUE(test::wait_for_port(port_));
    EXPECT_EQ(ids(listed("/workspaces")), workspaces);
    EXPECT_EQ(ids(listed("/threads")), threads);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.err();
  }
  static std::vector<std::string> ids(const Json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["id"]);
    return out;
  }

  test::TempDir home_;
  test::TempDir work_;
  unsigned short port_ = test::free_port();
  test::Client client_{port_};
};

// Storage refuses writes while a turn runs, from its first published text until after its end:
// its disk fills, or the database's files are made immutable. The turn ends as its engine ended it
// ("done" with its last text, in the claude and the codex dialect) and no text of the server's
// failure becomes part of it; its end (the status in the thread list and on its stream, and its
// notification) is published at once, while the fault lasts, and reads go on with what was
// published. A change of the thread that the store refuses leaves the published status as it was.
// Once storage takes writes again, the message as the user saw it, the status, the notification,
// the resume id and the token count reach the store without a stop or a restart; the thread takes
// a new message, and a restart finds it all.
TEST_F(StorageFaults, ATurnThatEndsWhileStorageRefusesWritesEndsAsItsEngineEndedItAndIsStoredLater) {
  SmallDisk disk("3m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  test::TempDir folder("corvelane-immutable", home_.path());
  const Json finished{{"type", "text"}, {"text", "Finished the scripted turn. No files changed."}};
  for (const auto& fault : faults(&disk, folder)) {
    for (std::string engine : {"claude", "codex"}) {
      SCOPED_TRACE(fault.name + " during a " + engine + " turn");
      fs::path db = fault.folder / ("corvelane-" + engine + ".db");
      std::string id, notification;
      Json workspace, last;
      {
        test::Program program({.env = env(db)});
        ASSERT_TRUE(test::wait_for_port(port_));
        workspace = test::add_workspace(client_, work_.path());
        id = create_thread(workspace, engine);
        test::EventStream stream(port_, "/threads/" + id + "/stream");
        ASSERT_EQ(stream.next()->at("status"), "idle");
        test::EventStream activity(port_, "/activity/stream");
        ASSERT_EQ(send(id, "fake:slow").status, 200);
        EXPECT_EQ(next_status(stream, 10s), "working");

        // The first published text, then storage refuses writes.
        last = next_text(stream);
        ASSERT_FALSE(last.is_null()) << "no assistant text was published";
        fault.begin(db);

        // The turn ends as the engine ended it, its end published while the fault lasts.
        std::optional<std::string> status;
        while (auto event = stream.next(10s)) {
          if ((*event)["type"] == "status") {
            status = (*event)["status"];
            break;
          }
          if ((*event)["type"] == "message") last = (*event)["message"];
        }
        EXPECT_EQ(status, "done");
        ASSERT_FALSE(last["parts"].empty());
        EXPECT_EQ(last["parts"].back(), finished);
        EXPECT_EQ(thread_status(id), "done");
        notification = next_notification(activity, id);
        EXPECT_FALSE(notification.empty()) << "no notification while the fault lasts";
        auto messages = listed("/threads/" + id + "/messages");
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[1], last);
        // A change of the thread that the store refuses keeps the staged status in every read.
        client_.patch("/threads/" + id, {{"title", "Renamed"}});
        EXPECT_EQ(thread_status(id), "done");

        fault.end(db);
        auto row = [&](const std::string& sql) { return stored_row(db, sql); };
        EXPECT_TRUE(test::until([&] {
          return row("SELECT json_extract(data,'$.status') FROM threads WHERE id='" + id + "'") == "done" &&
                 row("SELECT id FROM notifications WHERE id='" + notification + "'") == notification &&
                 row("SELECT data FROM messages WHERE id='" + last["id"].get<std::string>() + "'") == last.dump() &&
                 row("SELECT resume_id FROM resumes WHERE owner='" + id + "'") == "fake-" + engine + "-resume" &&
                 !row("SELECT tokens FROM usage WHERE engine='" + engine + "'").empty();
        }, 30s)) << "what the turn could not store was not stored once storage took writes";
        EXPECT_EQ(thread_status(id), "done");

        expect_next_turn_done(id, stream);
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(), 0);
        auto lost = test::split_err(program.err()).messages("ERROR");
        EXPECT_TRUE(std::none_of(lost.begin(), lost.end(), [](const std::string& m) { return m.find(" lost ") != std::string::npos; }));
      }
      test::Program again({.env = env(db)});
      ASSERT_TRUE(test::wait_for_port(port_));
      EXPECT_EQ(thread_status(id), "done");
      auto messages = listed("/threads/" + id + "/messages");
      ASSERT_EQ(messages.size(), 4u);
      EXPECT_EQ(messages[1], last);
      EXPECT_EQ(messages[3]["parts"].back(), finished);
      auto notifications = ids(listed("/notifications"));
      EXPECT_NE(std::find(notifications.begin(), notifications.end(), notification), notifications.end());
      again.signal(SIGTERM);
      EXPECT_EQ(again.wait(), 0);
    }
  }
}

// A turn stopped while storage refuses writes: the stop is answered and the thread reads "idle"
// at once, with no notification, and once storage takes writes "idle" is stored and the thread
// takes a new message.
TEST_F(StorageFaults, AStopWhileStorageRefusesWritesEndsTheTurnAndIsStoredLater) {
  SmallDisk disk("3m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  test::TempDir folder("corvelane-immutable", home_.path());
  for (const auto& fault : faults(&disk, folder)) {
    SCOPED_TRACE(fault.name);
    fs::path db = fault.folder / "stopped.db";
    test::Program program({.env = env(db)});
    ASSERT_TRUE(test::wait_for_port(port_));
    auto workspace = test::add_workspace(client_, work_.path());
    std::string id = create_thread(workspace);
    test::EventStream stream(port_, "/threads/" + id + "/stream");
    ASSERT_EQ(stream.next()->at("status"), "idle");
    ASSERT_EQ(send(id, "fake:slow").status, 200);
    EXPECT_EQ(next_status(stream, 10s), "working");
    ASSERT_FALSE(next_text(stream).is_null());
    fault.begin(db);
    auto stopped = client_.post("/threads/" + id + "/stop", Json::object());
    EXPECT_EQ(stopped.status, 204) << stopped.body;
    EXPECT_EQ(next_status(stream, 10s), "idle");
    EXPECT_EQ(thread_status(id), "idle");
    fault.end(db);
    EXPECT_TRUE(test::until([&] {
      return stored_row(db, "SELECT json_extract(data,'$.status') FROM threads WHERE id='" + id + "'") == "idle";
    }, 30s));
    EXPECT_EQ(stored_row(db, "SELECT count(*) FROM notifications WHERE parent='" + id + "'"), "0");
    expect_next_turn_done(id, stream);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
  }
}

// The server stops while storage still refuses writes: what a turn could not store is lost, and
// the log says what, thread by thread: a turn that had ended loses its message, its side records,
// its status and its notification; a running turn its message. The next start, with storage
// back, finds the thread "idle" with what was stored before the fault, and no failure text.
TEST_F(StorageFaults, AStopWhileStorageRefusesWritesLogsWhatATurnLost) {
  test::TempDir folder("corvelane-immutable", home_.path());
  const auto fault = faults(nullptr, folder).back();
  for (bool ended : {true, false}) {
    SCOPED_TRACE(ended ? "a turn that ended" : "a running turn");
    fs::path db = folder / (ended ? "ended.db" : "running.db");
    std::string id, expected;
    {
      test::Program program({.env = env(db)});
      ASSERT_TRUE(test::wait_for_port(port_));
      auto workspace = test::add_workspace(client_, work_.path());
      id = create_thread(workspace);
      test::EventStream stream(port_, "/threads/" + id + "/stream");
      ASSERT_EQ(stream.next()->at("status"), "idle");
      test::EventStream activity(port_, "/activity/stream");
      ASSERT_EQ(send(id, "fake:slow").status, 200);
      EXPECT_EQ(next_status(stream, 10s), "working");
      Json first = next_text(stream);
      ASSERT_FALSE(first.is_null());
      fault.begin(db);
      expected = "Thread " + id + " lost at the stop what the store refused: message " + first["id"].get<std::string>();
      // A running turn has lost its message once the store refused a later text of it.
      if (!ended) ASSERT_FALSE(next_text(stream).is_null());
      if (ended) {
        EXPECT_EQ(next_status(stream, 10s), "done");
        expected += ", 160 tokens of claude, rate-limit windows of claude, status \"done\", "
                    "notification " + next_notification(activity, id);
      }
      program.signal(SIGTERM);
      EXPECT_EQ(program.wait(), 0);
      std::string err = program.err();
      auto errors = test::split_err(err).messages("ERROR");
      EXPECT_NE(std::find(errors.begin(), errors.end(), expected), errors.end()) << "no \"" << expected << "\" in:\n" << err;
      fault.end(db);
    }
    test::Program again({.env = env(db)});
    ASSERT_TRUE(test::wait_for_port(port_));
    EXPECT_EQ(thread_status(id), "idle");
    auto messages = listed("/threads/" + id + "/messages");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]["role"], "assistant");
    for (const auto& part : messages[1]["parts"]) EXPECT_NE(part.value("text", ""), "Internal server error");
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0);
  }
}

// The database file (with its -wal and -shm) is removed under the running program. The next write
// notices, logs it once and writes the open database back to its path; a restart finds every
// record, in order.
TEST_F(StorageFaults, ADatabaseFileRemovedUnderTheServerIsWrittenBackAndNothingIsLost) {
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
TEST_F(StorageFaults, ADatabaseOrItsLogTakenAwayIsWrittenBackBeforeACrashOrAStop) {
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
    test::TempDir folder("corvelane-data", home_.path());
    fs::path db = folder / "corvelane.db";
    Json workspace;
    std::vector<std::string> threads;
    {
      test::Program program({.env = env(db)});
      ASSERT_TRUE(test::wait_for_port(port_));
      workspace = test::add_workspace(client_, work_.path());
      threads.insert(threads.begin(), create_thread(workspace));
      for (const char* suffix : c.removed) fs::remove(db.string() + suffix);
      if (c.renamed) fs::rename(db, folder / "elsewhere.db");
      if (c.write) {
        threads.insert(threads.begin(), create_thread(workspace));
        ASSERT_FALSE(threads.front().empty());
        program.signal(SIGKILL);
        program.wait();
      } else {
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(), 0);
      }
      auto errors = test::split_err(program.err()).messages("ERROR");
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find(c.logged), std::string::npos) << errors[0];
    }
    expect_start_lists(db, {workspace["id"]}, threads);
  }
}

// The targets of the program's log records are those of the desktop log's table: the server core
// and its components. A full disk makes several components log: the refused end of a thread turn
// (engines), a terminal whose scrollback cannot be saved (terminal), and a refused origin (routes).
TEST_F(StorageFaults, EveryLogRecordHasATargetOfTheLogTable) {
  SmallDisk disk("3m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  const std::set<std::string> table{"app_lib",
                                    "app_lib::updater",
                                    "app_lib::server",
                                    "app_lib::server::watcher",
                                    "app_lib::server::terminal",
                                    "app_lib::server::routes",
                                    "app_lib::server::engines",
                                    "app_lib::server::code"};
  auto program_env = env(disk / "corvelane.db");
  program_env["SHELL"] = "/bin/sh";
  test::Program program({.env = program_env});
  ASSERT_TRUE(test::wait_for_port(port_));
  auto workspace = test::add_workspace(client_, work_.path());
  EXPECT_EQ(client_.request("GET", "/workspaces", "", {{"Origin", "https://elsewhere.example"}}).status, 403);
  auto pane = client_.post("/panes", {{"workspaceId", workspace["id"]}, {"kind", "shell"}});
  ASSERT_EQ(pane.status, 200) << pane.body;
  test::WebSocket terminal(port_, "/panes/" + pane.json()["pane"]["id"].get<std::string>() + "/terminal");
  ASSERT_EQ(terminal.status(), 101);
  std::string id = create_thread(workspace);
  test::EventStream stream(port_, "/threads/" + id + "/stream");
  ASSERT_EQ(send(id, "fake:slow").status, 200);
  disk.fill();
  ASSERT_TRUE(terminal.send(R"({"t":"i","d":"echo printed-$((40+2))\r"})"));
  std::string seen;
  ASSERT_TRUE(test::read_until(terminal, [&](const Json&) { return seen.find("printed-42") != std::string::npos; }, &seen));

  // Each component has logged once its line is there.
  std::string err;
  auto targets = [&] {
    err += program.err();
    std::set<std::string> found;
    for (const auto& line : test::split_err(err).log) found.insert(line.target);
    return found;
  };
  auto logged = [&](std::string_view part) {
    auto found = targets();
    return std::any_of(found.begin(), found.end(), [&](const std::string& t) { return t.ends_with(part); });
  };
  EXPECT_TRUE(test::until([&] { return logged("engines") && logged("terminal") && logged("routes"); }, 20s)) << err;
  disk.release();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
  for (const auto& target : targets()) EXPECT_TRUE(table.contains(target)) << target;
}

// Another file takes the database's path under the running program: the database and its -wal
// and -shm are removed and a SQLite database of another program is put in its place. Writes
// answer 503; the open database, the only copy of the records, is saved beside the other file
// when that is noticed (by a write, or else by the stop) and the log names the copy. The other
// file is never written, and the saved copy holds every record.
TEST_F(StorageFaults, ADatabasePathTakenByAnotherFileSavesTheOpenDatabaseBesideIt) {
  for (bool write : {true, false}) {
    SCOPED_TRACE(write ? "noticed by a write" : "noticed by the stop");
    test::TempDir folder("corvelane-data", home_.path());
    fs::path db = folder / "corvelane.db";
    Json workspace;
    std::string thread;
    std::string saved;
    {
      test::Program program({.env = env(db)});
      ASSERT_TRUE(test::wait_for_port(port_));
      workspace = test::add_workspace(client_, work_.path());
      thread = create_thread(workspace);
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
      sqlite3* other = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE notes(text);INSERT INTO notes VALUES('kept');", nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(other);
      std::string foreign = test::read_file(db);

      std::string err;
      auto saved_to = [&] { return saved_copy(err += program.err()); };
      if (write) {
        auto refused = client_.post("/threads", thread_body(workspace));
        EXPECT_EQ(refused.status, 503) << refused.body;
        EXPECT_EQ(refused.json(), (Json{{"error", "The database file was replaced by another file; changes are not saved"}}));
        // Saved before the answer.
        saved = saved_to();
        EXPECT_FALSE(saved.empty()) << err;
      }
      program.signal(SIGTERM);
      EXPECT_EQ(program.wait(), 0);
      if (!write) saved = saved_to();
      ASSERT_FALSE(saved.empty()) << err;
      EXPECT_EQ(fs::path(saved).parent_path(), folder.path());
      EXPECT_TRUE(fs::path(saved).filename().string().starts_with("corvelane.db.saved-")) << saved;
      EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(test::read_file(db), foreign) << "the other file was written";
      EXPECT_EQ(stored_row(db, "SELECT text FROM notes"), "kept");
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
TEST_F(StorageFaults, AFileRenamedOverTheDatabaseIsOpenedAsItWasAtTheNextStart) {
  struct Case {
    const char* name;
    bool backup;  // a backup of the database made by the program, else a text file
    bool write;   // noticed by a write, else by the stop
  };
  for (const Case& c : {Case{"a backup, noticed by a write", true, true}, Case{"a backup, noticed by the stop", true, false},
                        Case{"a text file, noticed by a write", false, true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir folder("corvelane-data", home_.path());
    fs::path db = folder / "corvelane.db";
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
      test::Program program({.env = env(db)});
      ASSERT_TRUE(test::wait_for_port(port_));
      workspace = test::add_workspace(client_, work_.path());
      thread = create_thread(workspace);
      ASSERT_TRUE(fs::exists(db.string() + "-wal") && fs::exists(db.string() + "-shm"));
      fs::rename(other, db);
      if (c.write) {
        auto refused = client_.post("/threads", thread_body(workspace));
        EXPECT_EQ(refused.status, 503) << refused.body;
      }
      program.signal(SIGTERM);
      EXPECT_EQ(program.wait(), 0);
      saved = saved_copy(program.err());
      ASSERT_FALSE(saved.empty());
      EXPECT_EQ(test::read_file(db), moved) << "the moved file was written";
    }
    if (c.backup) {
      expect_start_lists(db, {backup_workspace}, {});
      EXPECT_EQ(stored_row(db, "SELECT text FROM notes"), "kept");
    } else {
      // A text file is no database: the program ends with its failure, and leaves the file as it is.
      test::Program again({.env = env(db)});
      EXPECT_EQ(again.wait(), 1) << again.err();
      EXPECT_EQ(test::read_file(db), moved) << "the moved file was written";
    }
    expect_start_lists(saved, {workspace["id"]}, {thread});
  }
}

// The database's files are removed under the running program and a link that leads nowhere is put
// at its path: the database cannot be written back there, so it is saved beside the path (when a
// write notices, or else at the stop) and the log names the copy, which holds every record.
// Nothing is created where the link leads.
TEST_F(StorageFaults, ADanglingLinkAtTheDatabasePathSavesTheOpenDatabaseBesideIt) {
  struct Case {
    const char* name;
    const char* target;  // relative to the data folder
    bool write;
  };
  for (const Case& c : {Case{"a link into a missing folder, noticed by a write", "gone/corvelane.db", true},
                        Case{"a link into a missing folder, noticed by the stop", "gone/corvelane.db", false},
                        Case{"a link to a missing file beside it, noticed by a write", "elsewhere.db", true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir folder("corvelane-data", home_.path());
    fs::path db = folder / "corvelane.db";
    Json workspace;
    std::string thread, saved, err;
    {
      test::Program program({.env = env(db)});
      ASSERT_TRUE(test::wait_for_port(port_));
      workspace = test::add_workspace(client_, work_.path());
      thread = create_thread(workspace);
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
      fs::create_symlink(folder / c.target, db);
      auto saved_to = [&] { return saved_copy(err += program.err()); };
      if (c.write) {
        for (int i = 0; i < 2; ++i) {
          auto refused = client_.post("/threads", thread_body(workspace));
          EXPECT_EQ(refused.status, 503) << refused.body;
          EXPECT_EQ(refused.json(),
                    (Json{{"error", "The database file was removed and could not be written back; changes are not saved"}}));
        }
        // Saved before the answer.
        EXPECT_FALSE(saved_to().empty()) << err;
      }
      program.signal(SIGTERM);
      EXPECT_EQ(program.wait(), 0);
      saved = saved_to();
      ASSERT_FALSE(saved.empty()) << err;
      EXPECT_EQ(fs::path(saved).parent_path(), folder.path());
      EXPECT_TRUE(fs::path(saved).filename().string().starts_with("corvelane.db.saved-")) << saved;
      EXPECT_FALSE(fs::exists(folder / c.target)) << "created through the link";
      EXPECT_TRUE(fs::is_symlink(db));
      std::size_t copies = 0;
      for (const auto& entry : fs::directory_iterator(folder.path()))
        copies += entry.path().filename().string().starts_with("corvelane.db.saved-");
      EXPECT_EQ(copies, 1u) << err;
    }
    expect_start_lists(saved, {workspace["id"]}, {thread});
  }
}

// The database file is removed while its disk is full: it cannot be written back, so every write
// answers 503 and says why, and reads go on. Once the disk has room, the next write writes it
// back and nothing is lost.
TEST_F(StorageFaults, ARemovedDatabaseThatCannotBeWrittenBackRefusesWritesAndKeepsReading) {
  SmallDisk disk("3m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  fs::path db = disk / "corvelane.db";
  Json workspace;
  std::string first;
  {
    test::Program program({.env = env(db)});
    ASSERT_TRUE(test::wait_for_port(port_));
    workspace = test::add_workspace(client_, work_.path());
    first = create_thread(workspace);
    // The open database keeps its bytes on the disk after the names go.
    disk.fill();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);

    for (int i = 0; i < 2; ++i) {
      auto refused = client_.post("/threads", thread_body(workspace));
      EXPECT_EQ(refused.status, 503) << refused.body;
      EXPECT_EQ(refused.json(),
                (Json{{"error", "The database file was removed and could not be written back; changes are not saved"}}));
    }
    EXPECT_EQ(ids(listed("/threads")), std::vector<std::string>{first});
    EXPECT_EQ(ids(listed("/workspaces")), std::vector<std::string>{workspace["id"].get<std::string>()});
    EXPECT_FALSE(fs::exists(db));

    disk.release();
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
              1);
    first = second + " " + first;
  }
  test::Program again({.env = env(db)});
  ASSERT_TRUE(test::wait_for_port(port_));
  auto listed_threads = ids(listed("/threads"));
  EXPECT_EQ(listed_threads.size(), 2u);
  EXPECT_EQ(listed_threads.empty() ? "" : listed_threads[0] + " " + listed_threads[1], first);
  EXPECT_EQ(ids(listed("/workspaces")), std::vector<std::string>{workspace["id"].get<std::string>()});
}

}  // namespace

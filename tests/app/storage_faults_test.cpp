// Storage faults under the headless program: a store that refuses writes during a thread turn and
// at the stop. The faults happen for real: a small tmpfs that fills (mounting it needs root; the
// tests that need it skip elsewhere) and database files made immutable.
#include "app/storage.hpp"
#include "websocket.hpp"

namespace {

using namespace storage;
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
        test::EventStream activity(port_, "/activity/stream");

        // The first published text, then storage refuses writes.
        last = start_slow_turn(id, stream);
        ASSERT_FALSE(last.is_null()) << "no assistant text was published";
        fault.begin(db);

        // The turn ends as the engine ended it, its end published while the fault lasts.
        EXPECT_EQ(status_after_messages(stream, last), "done");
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
        // The fault is logged once for all the turn's refused writes, and once more for the
        // request that the store refused; the turn finished, and the log never says otherwise.
        // Once the store took them, one line counts the refusals.
        std::string err = program.err();
        auto log = test::split_err(err);
        auto errors = log.messages("ERROR");
        EXPECT_TRUE(std::none_of(errors.begin(), errors.end(), [](const std::string& m) { return m.find(" lost ") != std::string::npos; }));
        EXPECT_LE(std::count_if(errors.begin(), errors.end(), [](const std::string& m) { return m.starts_with("Backend error: "); }), 2) << err;
        EXPECT_TRUE(std::none_of(errors.begin(), errors.end(), [](const std::string& m) { return m.starts_with("Could not finish turn"); })) << err;
        auto infos = log.messages("INFO");
        EXPECT_TRUE(std::any_of(infos.begin(), infos.end(), [](const std::string& m) {
          return m.starts_with("The store takes writes again; ") && m.ends_with(" refused meanwhile");
        })) << err;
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
    ASSERT_FALSE(start_slow_turn(id, stream).is_null());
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
// The server stops while storage still refuses writes (its database files are immutable, its
// folder is not): what a turn could not store is kept beside the database, the stop ends with
// status 0, and the next start, with storage back, stores it before anything else: a turn that had
// ended reads "done" with its answer, its notification, resume id and token count; a running
// turn's message is there with its newest text, the thread "idle". When nothing can be written
// (the disk is full), the stop says, thread by thread, what was lost and ends with status 1.
TEST_F(StorageFaults, AStopWhileStorageRefusesWritesKeepsWhatATurnLeftForTheNextStart) {
  SmallDisk disk("3m");
  test::TempDir folder("corvelane-immutable", home_.path());
  auto all = faults(disk.mounted() ? &disk : nullptr, folder);
  struct Case {
    const Fault* fault;
    bool ended;
  };
  std::vector<Case> cases{{&all.back(), true}, {&all.back(), false}};
  if (disk.mounted()) cases.push_back({&all.front(), true});
  for (const auto& c : cases) {
    const Fault& fault = *c.fault;
    bool kept = fault.name != "a full disk";
    SCOPED_TRACE(fault.name + (c.ended ? ", a turn that ended" : ", a running turn"));
    fs::path db = fault.folder / (c.ended ? "ended.db" : "running.db");
    std::string id, notification;
    Json last;
    {
      test::Program program({.env = env(db)});
      ASSERT_TRUE(test::wait_for_port(port_));
      auto workspace = test::add_workspace(client_, work_.path());
      id = create_thread(workspace);
      test::EventStream stream(port_, "/threads/" + id + "/stream");
      test::EventStream activity(port_, "/activity/stream");
      ASSERT_FALSE(start_slow_turn(id, stream).is_null());
      fault.begin(db);
      // A later text of the message, which the store refuses.
      last = next_text(stream);
      ASSERT_FALSE(last.is_null());
      if (c.ended) {
        EXPECT_EQ(status_after_messages(stream, last), "done");
        notification = next_notification(activity, id);
      }
      program.signal(SIGTERM);
      std::string err;
      EXPECT_EQ(program.wait(), kept ? 0 : 1) << (err = program.err());
      err += program.err();
      // The newest text that the turn published before the stop ended the stream: the slow turn
      // may have gone on to its next line meanwhile.
      while (auto event = stream.next())
        if ((*event)["type"] == "message" && (*event)["message"]["id"] == last["id"]) last = (*event)["message"];
      auto errors = test::split_err(err).messages("ERROR");
      auto lost = std::count_if(errors.begin(), errors.end(), [&](const std::string& m) {
        return m.starts_with("Thread " + id + " lost at the stop what the store refused: message " + last["id"].get<std::string>());
      });
      EXPECT_EQ(lost, kept ? 0 : 1) << err;
      bool pending = fs::exists(db.string() + ".pending");
      if (pending) err += "kept for the next start:\n" + test::read_file(db.string() + ".pending");
      fault.end(db);
      if (!kept) {
        EXPECT_FALSE(pending) << err;
      } else if (c.ended) {
        EXPECT_TRUE(pending) << err;
      } else {
        // Whether the running turn's newest text was refused depends on when the fault began
        // against the turn's write: it is kept for the next start exactly when the database does
        // not hold it.
        std::string row = stored_row(db, "SELECT data FROM messages WHERE id='" + last["id"].get<std::string>() + "'");
        bool stored = !row.empty() && Json::parse(row) == last;
        EXPECT_EQ(pending, !stored) << err << "stored: " << row;
      }
    }
    test::Program again({.env = env(db)});
    ASSERT_TRUE(test::wait_for_port(port_));
    auto messages = listed("/threads/" + id + "/messages");
    ASSERT_EQ(messages.size(), 2u);
    if (kept) {
      EXPECT_EQ(thread_status(id), c.ended ? "done" : "idle");
      EXPECT_EQ(messages[1], last);
      if (c.ended) {
        auto notifications = ids(listed("/notifications"));
        EXPECT_NE(std::find(notifications.begin(), notifications.end(), notification), notifications.end());
        EXPECT_EQ(stored_row(db, "SELECT resume_id FROM resumes WHERE owner='" + id + "'"), "fake-claude-resume");
        EXPECT_FALSE(stored_row(db, "SELECT tokens FROM usage WHERE engine='claude'").empty());
      }
      EXPECT_FALSE(fs::exists(db.string() + ".pending"));
    } else {
      EXPECT_EQ(thread_status(id), "idle");
    }
    for (const auto& part : messages[1]["parts"]) EXPECT_NE(part.value("text", ""), "Internal server error");
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0);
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

}  // namespace

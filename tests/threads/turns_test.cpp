// Thread turns in test mode over real HTTP and both event streams: the scripted engine's claude
// and codex turns, plan mode, failures, permission denials, stops, the busy refusals, titles and
// the published state that readers see before the row is written.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "server/agents/runner.hpp"
#include "server/agents/turn.hpp"
#include "server/state/state.hpp"
#include "support.hpp"
#include "support_impl.hpp"

namespace {

using namespace std::chrono_literals;
using server::Table;
using test::Json;

// The fixture starts a real server and also holds that server's own state. Tests act through the
// routes and streams as a client does, and use `state` to see stored rows or to set a status that
// no route would give at that moment. The server comes first in the class because the members
// after it are made from it.
class Turns : public ::testing::Test {
 protected:
  test::Server server;
  test::Client client = server.client();
  server::State state = server.state();
  test::TempDir folder;
  Json workspace = test::add_workspace(client, folder.path());

  // Uses the `workspace` member as it is at the call, so a test can point later threads at another
  // workspace. Gemini threads are created with an empty model.
  std::string create(const std::string& engine, const std::string& mode = "build") {
    Json body{{"workspaceId", workspace["id"]}, {"engine", engine},  {"model", engine == "gemini" ? "" : "m1"},
              {"effort", "max"},                {"mode", mode}};
    auto res = client.post("/threads", body);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json()["id"];
  }

  // Gives the response back without checking it, since some tests expect a refusal. Attachments
  // are left out of the body when none are given, rather than sent as null.
  test::HttpResponse send(const std::string& id, const std::string& text, Json attachments = nullptr) {
    Json body{{"text", text}};
    if (!attachments.is_null()) body["attachments"] = attachments;
    return client.post("/threads/" + id + "/messages", body);
  }

  // The events of a stream up to and including the thread's status `last` (after `skip` of them).
  static std::vector<Json> until_status(test::EventStream& stream, const std::string& last, int skip = 0) {
    std::vector<Json> events;
    while (auto event = stream.next(10s)) {
      events.push_back(*event);
      // `skip` goes down only at an event that has the wanted status, because the conditions
      // before it are tested first. With skip 1 the first match is passed over and the second one
      // ends the search.
      if ((*event)["type"] == "status" && (*event)["status"] == last && skip-- == 0) return events;
    }
    ADD_FAILURE() << "no status " << last;
    return events;
  }

  static std::vector<std::string> types(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e["type"]);
    return out;
  }

  // Reads through the list route, so the record is the one clients see; a thread that is not
  // listed gives null.
  Json thread(const std::string& id) {
    for (auto& record : client.get("/threads").json())
      if (record["id"] == id) return record;
    return nullptr;
  }
  Json messages(const std::string& id) { return client.get("/threads/" + id + "/messages").json(); }
  // Reads the rows themselves, while messages() asks the route. During a turn the two may differ,
  // and several tests depend on that difference.
  std::vector<Json> stored_messages(const std::string& id) {
    auto list = state.lock()->db.list(Table::messages, id);
    EXPECT_TRUE(list);
    return list ? *list : std::vector<Json>{};
  }

  // Opens a second connection to the server's database file, so a change made here applies to what
  // the running server does next. The failed ASSERT leaves this helper but not the test that
  // called it.
  void exec(const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(server.db_path().c_str(), &raw), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(raw);
  }

  // The notifications of the activity stream among `events` about thread `id`.
  static std::vector<Json> notifications(const std::vector<Json>& events, const std::string& id) {
    std::vector<Json> out;
    for (auto& e : events)
      if (e["type"] == "notification" && e["notification"]["target"]["id"] == id) out.push_back(e["notification"]);
    return out;
  }

  // Activity events up to the notification about `id`.
  static std::vector<Json> until_notification(test::EventStream& activity, const std::string& id) {
    // The notification that ends the search is included, so notifications() and thread_updates()
    // can count over the returned list.
    std::vector<Json> events;
    while (auto event = activity.next(10s)) {
      events.push_back(*event);
      if ((*event)["type"] == "notification" && (*event)["notification"]["target"]["id"] == id) return events;
    }
    ADD_FAILURE() << "no notification";
    return events;
  }

  static int thread_updates(const std::vector<Json>& events, const std::string& id) {
    int n = 0;
    for (auto& e : events) n += e["type"] == "thread.updated" && e["thread"]["id"] == id;
    return n;
  }
};

Json text_part(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

// Follows one scripted turn through everything a client can see of it: the thread's stream, the
// message list, the thread record, the activity stream and the usage.
TEST_F(Turns, AClaudeTurnBuildsItsMessageAndFinishesDone) {
  std::string id = create("claude");
  test::EventStream stream(server.port(), "/threads/" + id + "/stream");
  // The stream opens with the thread's present status. Reading it before the message is sent means
  // that every later event belongs to the turn.
  ASSERT_EQ(stream.next()->at("status"), "idle");
  // Opened before the turn so that no thread update is missed; its snapshot already holds the
  // thread once, and that record is part of the count below.
  test::EventStream activity(server.port(), "/activity/stream");
  auto sent = send(id, "hello there");
  ASSERT_EQ(sent.status, 200) << sent.body;
  Json user = sent.json();
  EXPECT_EQ(user["role"], "user");
  EXPECT_EQ(user["parts"], Json::array({text_part("hello there")}));
  EXPECT_EQ(user["attachments"], Json::array());

  auto events = until_status(stream, "done");
  auto kinds = types(events);
  // The user message, "working", the empty assistant message, one message per visible update,
  // and "done".
  std::vector<std::string> expected{"message", "status"};
  // Eleven messages are the empty one and ten updates. With the user's message and the two
  // statuses the turn gives 14 events in all, in exactly this order.
  expected.insert(expected.end(), 11, "message");
  expected.push_back("status");
  EXPECT_EQ(kinds, expected);
  EXPECT_EQ(events[0]["message"], user);
  EXPECT_EQ(events[1]["status"], "working");
  EXPECT_EQ(events[2]["message"]["parts"], Json::array());
  // The last event is "done", so the one before it carries the final message. The same record must
  // come back from the message route, which ties the stream to the list.
  Json last = events[events.size() - 2]["message"];
  Json parts = Json::array(
      {text_part("Looking through the workspace."),
       Json{{"type", "tool"}, {"id", "tool1"}, {"name", "Bash"}, {"input", "rg --files"}, {"state", "done"},
            {"output", "README.md\npackage.json"}},
       Json{{"type", "tool"}, {"id", "edit1"}, {"name", "Edit"}, {"input", "README.md"}, {"state", "done"},
            {"output", "Updated"}},
       Json{{"type", "file_change"}, {"path", "README.md"}, {"added", 2}, {"removed", 1}},
       text_part("Finished the scripted turn. No files changed.")});
  EXPECT_EQ(last["parts"], parts);
  EXPECT_EQ(last["role"], "assistant");
  EXPECT_EQ(messages(id), Json::array({user, last}));

  auto record = thread(id);
  EXPECT_EQ(record["status"], "done");
  EXPECT_EQ(record["title"], "hello there");
  EXPECT_EQ(record["resumeId"], "fake-claude-resume");

  auto seen = until_notification(activity, id);
  auto notes = notifications(seen, id);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["title"], "Thread finished");
  EXPECT_EQ(notes[0]["body"], "hello there");
  // The snapshot's, two from the preparation, one for each of the script's two session ids, one at
  // the finish.
  EXPECT_EQ(thread_updates(seen, id), 6);

  auto usage = client.get("/usage").json();
  EXPECT_EQ(usage["daily"].back()["tokens"], 160);
  ASSERT_TRUE(usage.contains("limits"));
  std::vector<std::string> labels;
  for (auto& w : usage["limits"]) labels.push_back(w["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"5 hour", "Weekly"}));

  // The resume id goes to the next turn; a second turn is accepted once the first is done.
  EXPECT_EQ(send(id, "again").status, 200);
  // The first "done" was already read from this stream, so this waits for the second turn's. The
  // title is then still the first message's: a later message does not rename a thread.
  until_status(stream, "done");
  EXPECT_EQ(thread(id)["title"], "hello there");
}

// The build script's edit has the diff "-Old", "+New", "+More", which must come out as a file
// change with 2 added and 1 removed. The plan turn has no edit and no file change at all.
TEST_F(Turns, ACodexTurnAndAPlanTurnGiveTheirScriptsParts) {
  struct Case {
    std::string engine, mode;
    Json parts;
    std::string resume;
    int tokens;
  } cases[] = {
      {"codex", "build",
       Json::array({Json{{"type", "tool"}, {"id", "cmd1"}, {"name", "Bash"}, {"input", "rg --files"}, {"state", "done"},
                         {"output", "README.md\npackage.json"}},
                    Json{{"type", "tool"},
                         {"id", "edit1"},
                         {"name", "Edit"},
                         {"input", R"({"changes":[{"diff":"-Old\n+New\n+More","kind":"update","path":"README.md"}],)"
                                   R"("id":"edit1","status":"completed","type":"file_change"})"},
                         {"output", ""},
                         {"state", "done"}},
                    Json{{"type", "file_change"}, {"path", "README.md"}, {"added", 2}, {"removed", 1}},
                    text_part("Finished the scripted turn. No files changed.")}),
       "fake-codex-resume", 130},
      {"claude", "plan",
       Json::array({text_part("Looking through the workspace."),
                    Json{{"type", "tool"}, {"id", "tool1"}, {"name", "Bash"}, {"input", "rg --files"},
                         {"state", "done"}, {"output", "README.md\npackage.json"}},
                    text_part("Plan: inspect, implement, verify. No files changed.")}),
       "fake-claude-resume", 160},
  };
  // Both cases run on one server, and the day's usage adds up across threads: 130 after the codex
  // turn, then 130 + 160 = 290 after the claude turn.
  int tokens = 0;
  for (auto& c : cases) {
    std::string id = create(c.engine, c.mode);
    test::EventStream stream(server.port(), "/threads/" + id + "/stream");
    ASSERT_TRUE(stream.next());
    ASSERT_EQ(send(id, "go").status, 200);
    auto events = until_status(stream, "done");
    // The message just before "done" and the one read back afterwards must have the same parts, so
    // the end of the turn changes no part that readers had already seen.
    EXPECT_EQ(events[events.size() - 2]["message"]["parts"], c.parts) << c.engine;
    EXPECT_EQ(messages(id).back()["parts"], c.parts) << c.engine;
    EXPECT_EQ(thread(id)["resumeId"], c.resume);
    tokens += c.tokens;
    EXPECT_EQ(client.get("/usage").json()["daily"].back()["tokens"], tokens) << c.engine;
  }
}

// The two claude rows with "fake:permission" differ only in the Bash grant, which turns the
// failure into "done". The codex row finishes without a grant, so the denial belongs to claude's
// script.
TEST_F(Turns, FailuresEndErrorWithTheirTextAppendedAndAThreadFailedNotification) {
  struct Case {
    std::string engine, text;
    bool allow_bash;
    std::string status;
    std::optional<std::string> error;
  } cases[] = {
      {"claude", "fake:error", false, "error", "Scripted engine failure"},
      {"gemini", "hi", false, "error", "gemini is not supported yet"},
      {"claude", "fake:permission", false, "error",
       "Thread needs permission. Use an agent pane to grant tool permissions."},
      {"claude", "fake:permission", true, "done", std::nullopt},
      {"codex", "fake:permission", false, "done", std::nullopt},
  };
  for (auto& c : cases) {
    test::TempDir other;
    // Tool grants are stored by workspace, so each case gets one of its own and starts with the
    // grant table empty. Otherwise the grant of one case could change the outcome of another.
    Json ws = test::add_workspace(client, other.path(), "other");
    exec("DELETE FROM allowed_tools");
    if (c.allow_bash) exec("INSERT INTO allowed_tools VALUES ('" + ws["id"].get<std::string>() + "','Bash')");
    // create() takes its workspace from this member, so it must be replaced before the thread is
    // made; the grant above names the same workspace.
    workspace = ws;
    std::string id = create(c.engine);
    test::EventStream stream(server.port(), "/threads/" + id + "/stream");
    ASSERT_TRUE(stream.next());
    test::EventStream activity(server.port(), "/activity/stream");
    ASSERT_EQ(send(id, c.text).status, 200);
    until_status(stream, c.status);
    auto list = messages(id);
    Json assistant = list.back();
    ASSERT_EQ(assistant["role"], "assistant") << c.text;
    // The error text is the last part, behind whatever the script had already said. A case without
    // an error text checks only the role here.
    if (c.error) {
      EXPECT_EQ(assistant["parts"].back(), text_part(*c.error)) << c.text;
    }
    // No gemini script runs, so the refusal is the message's single part and not an addition to
    // earlier ones.
    if (c.engine == "gemini") {
      EXPECT_EQ(assistant["parts"], Json::array({text_part("gemini is not supported yet")}));
    }
    // The notification arrives on another stream than the status, so the test waits for it there
    // instead of expecting it to be present already.
    auto notes = notifications(until_notification(activity, id), id);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["title"], c.status == "done" ? "Thread finished" : "Thread failed") << c.text;
    EXPECT_EQ(thread(id)["status"], c.status);
  }
}

// Compares three views of a stopped turn: the last message on the stream, the stored row and the
// message route. They must agree once the turn's task has ended.
TEST_F(Turns, AStopEndsTheTurnWithNothingAddedAndTheRowEqualToTheLastPublishedMessage) {
  std::string id = create("claude");
  std::promise<void> ended;
  std::atomic<bool> once{false};
  // The hook reports the end of this thread's turn and ignores other threads. The flag keeps a
  // second call from setting the promise again, which would throw. The hook refers to local
  // variables, so it is cleared as soon as the end has been seen.
  server::agents::testing::set_end_hook([&](const std::string& thread) {
    if (thread == id && !once.exchange(true)) ended.set_value();
  });
  test::EventStream stream(server.port(), "/threads/" + id + "/stream");
  ASSERT_TRUE(stream.next());
  ASSERT_EQ(send(id, "fake:slow").status, 200);
  std::vector<Json> events = until_status(stream, "working");
  // The empty assistant message and two updates.
  for (int i = 0; i < 3; ++i) events.push_back(*stream.next(10s));
  ASSERT_EQ(client.post("/threads/" + id + "/stop", Json::object()).status, 204);
  Json published;
  // Updates published before the stop took hold may still be on their way, so messages are
  // collected until the status event arrives.
  while (auto event = stream.next(10s)) {
    events.push_back(*event);
    if ((*event)["type"] == "status") break;
  }
  ASSERT_EQ(events.back()["status"], "idle");
  // Walks through all events and keeps the last assistant message, which is the one the row must
  // equal. The user's message is skipped by its role.
  for (auto& e : events)
    if (e["type"] == "message" && e["message"]["role"] == "assistant") published = e["message"];
  // The stopped turn's task has ended: whatever it published is on the stream by now.
  ASSERT_EQ(ended.get_future().wait_for(20s), std::future_status::ready);
  server::agents::testing::set_end_hook({});
  EXPECT_EQ(thread(id)["status"], "idle");
  Json stored;
  EXPECT_TRUE(test::until([&] {
    // The row may be written after the message was published, so it is read again until the two
    // agree; the comparison after the wait shows both values if they never do.
    stored = stored_messages(id).back();
    return stored == published;
  }));
  EXPECT_EQ(stored, published);
  EXPECT_EQ(messages(id).back(), published);
  EXPECT_TRUE(state.lock()->unsaved.empty());
  // Nothing followed the stop (no message, no "error" status): the next message's own user
  // message is the next event.
  auto next = send(id, "after the stop");
  ASSERT_EQ(next.status, 200);
  // The stream gives events in order, so a late event of the stopped turn would have to appear
  // here in place of the new user message.
  auto after = stream.next(10s);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["type"], "message");
  EXPECT_EQ((*after)["message"], next.json());
  // Lets the second turn finish before the server is torn down.
  until_status(stream, "done");
}

// A thread can be busy for two reasons, and each is tested without the other. The first thread has
// the status "waiting" and no running turn; the second has a running turn and a status set back to
// "idle" by hand.
TEST_F(Turns, ABusyThreadRefusesASecondMessage) {
  std::string waiting = create("claude");
  ASSERT_TRUE(state.lock()->status(Table::threads, waiting, "waiting"));
  auto refused = send(waiting, "hi");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "Stop or finish the current turn first");

  std::string running = create("claude");
  ASSERT_EQ(send(running, "fake:slow").status, 200);
  ASSERT_TRUE(state.lock()->status(Table::threads, running, "idle"));
  auto again = send(running, "hi");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json()["error"], "Stop or finish the current turn first");
  EXPECT_EQ(send("no-such-thread", "hi").status, 404);
  // The body has an unknown member and the thread is busy. The answer is 400 and not 409, so the
  // body is checked before the state of the thread.
  EXPECT_EQ(client.post("/threads/" + running + "/messages", Json{{"text", "x"}, {"other", 1}}).status, 400);
  EXPECT_EQ(client.post("/threads/" + running + "/stop", Json::object()).status, 204);
}

// A title holds up to 42 characters, and the ellipsis comes on top of them. The text of 41 letters
// and "  tail" is cut behind its first blank, and that blank is dropped before the ellipsis; the
// short text keeps its blanks because it is not cut.
TEST_F(Turns, TheFirstMessageTitlesANewThread) {
  // Each accented letter takes two bytes, so 42 of them fill 84 bytes. The text must stay whole,
  // which shows that characters are counted and not bytes.
  std::string accents(42 * 2, ' ');
  for (int i = 0; i < 42; ++i) accents.replace(i * 2, 2, "\u00e9");
  struct Case {
    std::string text, title;
  } cases[] = {
      {"  short  ", "  short  "},
      {std::string(42, 'a'), std::string(42, 'a')},
      {std::string(43, 'a'), std::string(42, 'a') + "\u2026"},
      {std::string(41, 'a') + "  tail", std::string(41, 'a') + "\u2026"},
      {accents, accents},
      {accents + "\u00e9", accents + "\u2026"},
  };
  for (auto& c : cases) EXPECT_EQ(server::agents::title(c.text), c.title) << c.text;

  std::string id = create("gemini");
  ASSERT_EQ(send(id, std::string(43, 'b'), Json::array({"a.md"})).status, 200);
  EXPECT_EQ(thread(id)["title"], std::string(42, 'b') + "\u2026");
  // The status is set by hand and the thread is stopped before the next message, so that neither a
  // busy status nor a running turn can refuse it. The title given by the user must then survive
  // that message.
  ASSERT_TRUE(state.lock()->status(Table::threads, id, "idle"));
  ASSERT_EQ(client.patch("/threads/" + id, Json{{"title", "Mine"}}).status, 200);
  ASSERT_EQ(client.post("/threads/" + id + "/stop", Json::object()).status, 204);
  ASSERT_EQ(send(id, "other").status, 200);
  EXPECT_EQ(thread(id)["title"], "Mine");
}

// Without attachments the prompt is the text alone, with no heading and no blank lines added.
TEST(TurnPrompt, AttachmentsFollowTheTextOnLinesOfTheirOwn) {
  EXPECT_EQ(server::agents::prompt("Look", {}), "Look");
  EXPECT_EQ(server::agents::prompt("Look", {"a.md", "b/c.ts"}),
            "Look\n\nAttached files (paths; read them as needed):\na.md\nb/c.ts");
}

// A turn whose rows are written late: a stream opened and GET messages read mid-turn show the
// published state, not the older row, and the stop writes it.
TEST_F(Turns, ReadersMidTurnSeeThePublishedMessageBeforeItsRowIsWritten) {
  std::string id = create("claude");
  test::EventStream stream(server.port(), "/threads/" + id + "/stream");
  ASSERT_TRUE(stream.next());
  server::agents::Turn turn;
  {
    // The block ends the hold on the state before the turn is launched, since the turn and the
    // server's routes need the same lock.
    auto inner = state.lock();
    auto prepared = server::agents::prepare(*inner, Table::threads, id, "fake:slow", {});
    ASSERT_TRUE(prepared);
    turn = std::move(prepared->first);
  }
  // The long interval keeps the updated row from being written during the test, which makes the
  // gap between published and stored lasting instead of a matter of luck. The turn runs on the
  // server's own io context and state, so the stop route can reach it.
  boost::asio::co_spawn(server.impl().io, server::agents::launch(state, turn, std::chrono::hours(1)), boost::asio::detached);
  Json published;
  while (auto event = stream.next(10s)) {
    // Two parts mean the turn has published visible progress, while the row must still hold the
    // empty message it was created with.
    if ((*event)["type"] == "message" && (*event)["message"]["role"] == "assistant" &&
        (*event)["message"]["parts"].size() == 2) {
      published = (*event)["message"];
      break;
    }
  }
  ASSERT_FALSE(published.is_null());
  EXPECT_EQ(stored_messages(id).back()["parts"], Json::array());
  EXPECT_EQ(messages(id).back(), published);
  // A stream opened mid-turn begins with the status and then the message. That message must be the
  // published one, or a late reader would start from the empty row.
  test::EventStream late(server.port(), "/threads/" + id + "/stream");
  ASSERT_TRUE(late.next());
  auto second = late.next();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["message"], published);
  ASSERT_EQ(client.post("/threads/" + id + "/stop", Json::object()).status, 204);
  while (auto event = stream.next(2s)) {
    if ((*event)["type"] == "status") break;
    // Updates sent before the stop took effect replace the expected message, so the row is
    // compared with the last one published.
    published = (*event)["message"];
  }
  Json stored;
  // The result of the wait is not checked here; the comparison below repeats the condition and
  // prints both messages on a failure.
  test::until([&] {
    stored = stored_messages(id).back();
    return stored == published;
  });
  EXPECT_EQ(stored, published);
  EXPECT_EQ(messages(id).back(), published);
}

// A store that refuses updates of message rows: the turn still ends as its engine ended it, "done"
// with its notification; reads give the message as published, and the refusal is logged once,
// never as a turn that did not finish.
TEST_F(Turns, AMessageTheStoreRefusesToUpdateIsReadAsPublishedAndTheTurnEndsAsItsEngineEndedIt) {
  test::LogCapture logs;
  std::string id = create("claude");
  test::EventStream stream(server.port(), "/threads/" + id + "/stream");
  ASSERT_TRUE(stream.next());
  test::EventStream activity(server.port(), "/activity/stream");
  // The trigger refuses updates of message rows and nothing else. The user's message and the empty
  // assistant message are inserts and still go in, and the thread's status and the notification
  // lie in other tables.
  exec("CREATE TRIGGER refuse_message BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  ASSERT_EQ(send(id, "go").status, 200);
  until_status(stream, "done");
  EXPECT_EQ(thread(id)["status"], "done");
  auto notes = notifications(until_notification(activity, id), id);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["title"], "Thread finished");
  auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("Backend error") != std::string::npos; }), 1)
      << "the fault is logged once";
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("Could not finish turn") != std::string::npos; }));
  // The route gives the full message from what was published, while the stored row is still the
  // empty one from its insert. The difference proves that the refusal lasted to the end of the
  // turn.
  EXPECT_EQ(messages(id).back()["parts"].back(), text_part("Finished the scripted turn. No files changed."));
  EXPECT_EQ(stored_messages(id).back()["parts"], Json::array());
  // The thread accepts another message although the last one could not be stored, so a write still
  // owed does not count as a running turn.
  EXPECT_EQ(send(id, "again").status, 200);
}

}  // namespace

// Thread turns that run a real process outside test mode: a registry that is not in test mode
// names the stub agent as claude and codex, and each turn runs on a runtime of the test's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/agents/arguments.hpp"
#include "server/agents/engines.hpp"
#include "server/agents/output.hpp"
#include "server/agents/runner.hpp"
#include "server/agents/turn.hpp"
#include "server/app/serve.hpp"
#include "server/state/state.hpp"
#include "stub.hpp"
#include "support.hpp"
#include "support_impl.hpp"

namespace {

using namespace std::chrono_literals;
using server::Table;
using test::Json;
namespace fs = std::filesystem;

// open() puts this path in the registry's cache, and the first process test expects the child's
// PATH to equal it. The value differs from the path given to the Engines constructor, so the check
// shows which of the two reaches the child.
constexpr const char* kTurnPath = "/opt/turn-path/bin:/usr/bin:/bin";
// A result line with no text in it: a claude turn whose whole output is this line ends "done",
// keeps an empty parts array and stores "s1" as the thread's resume id. Tests that expect a text
// part must therefore get it from another line or from a failure.
const std::string kResult = R"({"type":"result","is_error":false,"session_id":"s1","usage":{"input_tokens":1}})";

// The fixture drives turns without an HTTP server: it writes rows through the state, prepares a
// turn, and runs it to its end on the calling thread. Members initialize in declaration order, and
// that order matters: open() needs `home`, and add_workspace() needs both `folder` and `state`.
// `id` and `receiver` belong to the latest thread, so the helpers that read them describe the last
// turn started, not an earlier one.
class ProcessTurns : public ::testing::Test {
 protected:
  test::TempDir home{"corvelane-turns"};
  test::TempDir folder;
  test::Stub stub;
  test::ScopedEnv control{"STUB_CONTROL", stub.control().string()};
  // These variables stand in the test's own environment, where a child would inherit them. The
  // first two must be missing from the child and TURN_KEPT must reach it, which shows that the
  // turn drops chosen variables and not the whole environment.
  test::ScopedEnv inherited{"CLAUDECODE", "1"};
  test::ScopedEnv inherited_prefix{"CODEX_SANDBOX_NETWORK_DISABLED", "1"};
  test::ScopedEnv kept{"TURN_KEPT", "yes"};
  server::State state = open();
  Json workspace = add_workspace(folder.path().string());

  // Opens the store under `home` and replaces the registry with one whose cache is filled by hand.
  // Both engine names lead to the stub, and `refreshed_at` is set to the present, so the entries
  // stand as just refreshed. The cache is written under its mutex, as the tests do when they swap
  // programs later.
  server::State open() {
    auto opened = server::app::open_state(home.path() / "corvelane.db", runtime::Token());
    EXPECT_TRUE(opened);
    server::State s = *opened;
    s.engines = std::make_shared<server::agents::Engines>("tester", "/usr/bin:/bin", false);
    std::lock_guard lock(s.engines->cache_mutex);
    s.engines->cache.runtime.path = kTurnPath;
    s.engines->cache.runtime.binaries = {{"claude", CORVELANE_STUB_AGENT}, {"codex", CORVELANE_STUB_AGENT}};
    s.engines->cache.refreshed_at = std::chrono::steady_clock::now();
    return s;
  }

  // Writes the row straight to the store and does not look at the path, so a test can register a
  // folder that does not exist and see how the start of a turn fails.
  Json add_workspace(const std::string& path) {
    Json record{{"id", server::uid()}, {"name", "ws"}, {"path", path}, {"pinned", false}, {"createdAt", server::now()}};
    EXPECT_TRUE(state.lock()->updated(Table::workspaces, record));
    return record;
  }

  // Takes the workspace id from the `workspace` member at the time of the call, so a test that
  // assigns another workspace affects the threads made after it and not those before. The record
  // starts "idle" and has no resume id.
  std::string thread(const std::string& engine, const std::string& mode = "build") {
    std::string at = server::now();
    Json record{{"id", server::uid()}, {"workspaceId", workspace["id"]}, {"engine", engine}, {"model", "m1"},
                {"effort", "max"},     {"mode", mode},                   {"title", "New thread"},
                {"status", "idle"},    {"createdAt", at},                {"updatedAt", at}};
    EXPECT_TRUE(state.lock()->updated(Table::threads, record));
    return record["id"];
  }

  // Holds the state's lock for the preparation alone; it is released on return, before launch()
  // gets the turn. On failure it records a test failure and gives an empty Turn, because an EXPECT
  // does not leave the function.
  server::agents::Turn prepare(const std::string& id, const std::string& text, std::vector<std::string> attachments = {}) {
    auto inner = state.lock();
    auto prepared = server::agents::prepare(*inner, Table::threads, id, text, attachments);
    EXPECT_TRUE(prepared);
    return prepared ? std::move(prepared->first) : server::agents::Turn{};
  }

  // Runs a turn of a new thread to its end and answers its thread record.
  Json run(const std::string& engine, const std::string& text = "do it", std::vector<std::string> attachments = {}) {
    // The id is set before anything else, since assistant(), last_text() and the checks after the
    // run read it.
    id = thread(engine);
    // The subscription comes before prepare(), so it also receives what the preparation publishes.
    // Replacing the receiver drops what was left of an earlier turn, which keeps the counts of two
    // runs in one test apart.
    receiver.emplace(state.lock()->bus(id).subscribe());
    test::run_to_end(server::agents::launch(state, prepare(id, text, std::move(attachments))), 2);
    return *state.lock()->db.get(Table::threads, id);
  }

  // Reads the last stored row of the thread, not the published state. After a finished turn this
  // is the assistant message, because the user's message is written before it.
  Json assistant() { return state.lock()->db.list(Table::messages, id)->back(); }
  // Needs a message with at least one part, the last of them with a "text" member; use it where
  // the turn is expected to have ended with text.
  std::string last_text() { return assistant()["parts"].back()["text"]; }
  // Takes the events out of the receiver, so each one is seen once: a second call gives only what
  // came since. messages_published() empties the receiver in the same way.
  std::vector<Json> events() { return test::drain(*receiver); }
  int messages_published() {
    int n = 0;
    for (auto& e : events()) n += e["type"] == "message";
    return n;
  }

  std::string id;
  std::optional<bus::Receiver<server::Event>> receiver;
};

// Checks the command lines as plain values, with no process and no store. In each row the prompt
// comes last, behind "--", so a prompt that begins with a dash is not read as an option.
TEST(TurnArguments, EachEngineGetsItsCommandLine) {
  auto thread = [](std::string engine, std::string mode, std::string effort = "high") {
    return Json{{"engine", engine}, {"model", "M"}, {"mode", mode}, {"effort", effort}};
  };
  using V = std::vector<std::string>;
  // `effort_flag` decides whether claude gets "--effort": the first two rows have effort "high"
  // and a false flag, and the option is absent. Codex gets its effort setting with either value,
  // "max" becoming "xhigh" and a missing effort leaving the value empty. Allowed tools are joined
  // with commas for claude in build mode, and left out in plan mode and for codex. A thread
  // without a mode gets the build permissions.
  struct Case {
    Json thread;
    std::optional<std::string> resume;
    V allowed;
    bool effort_flag;
    V expected;
  } cases[] = {
      {thread("claude", "build"), std::nullopt, {"Bash", "Edit"}, false,
       {"-p", "--output-format", "stream-json", "--verbose", "--model", "M", "--permission-mode", "acceptEdits",
        "--allowedTools", "Bash,Edit", "--", "P"}},
      {thread("claude", "plan"), std::nullopt, {"Bash", "Edit"}, false,
       {"-p", "--output-format", "stream-json", "--verbose", "--model", "M", "--permission-mode", "plan", "--", "P"}},
      {thread("claude", "build", "max"), "R", {}, true,
       {"-p", "--output-format", "stream-json", "--verbose", "--model", "M", "--permission-mode", "acceptEdits",
        "--effort", "max", "--resume", "R", "--", "P"}},
      {thread("codex", "plan", "max"), "R", {"Bash"}, true,
       {"exec", "--sandbox", "read-only", "resume", "R", "--json", "--skip-git-repo-check", "-m", "M", "-c",
        "model_reasoning_effort=xhigh", "--", "P"}},
      {Json{{"engine", "codex"}, {"model", "M"}}, std::nullopt, {}, false,
       {"exec", "--sandbox", "workspace-write", "--json", "--skip-git-repo-check", "-m", "M", "-c",
        "model_reasoning_effort=", "--", "P"}},
      {Json{{"engine", "claude"}}, std::nullopt, {}, false,
       {"-p", "--output-format", "stream-json", "--verbose", "--model", "", "--permission-mode", "acceptEdits", "--",
        "P"}},
  };
  for (auto& c : cases)
    EXPECT_EQ(server::agents::arguments(c.thread, "P", c.resume, c.allowed, c.effort_flag), c.expected) << c.thread.dump();
}

// The stub records how it was started, and the test compares that record with what the turn should
// have set up.
TEST_F(ProcessTurns, TheChildRunsInTheWorkspaceWithTheTurnsEnvironmentInAGroupOfItsOwn) {
  stub.set("run.out", kResult + "\n");
  auto record = run("claude", "Look", {"a.md", "b/c.ts"});
  EXPECT_EQ(record["status"], "done");
  auto runs = stub.runs();
  ASSERT_EQ(runs.size(), 1u);
  auto& child = runs[0];
  // Attachments travel as paths inside the prompt, one on each line after the text, so they add no
  // arguments of their own: the item before the prompt is still "--".
  EXPECT_EQ(child.args.back(), "Look\n\nAttached files (paths; read them as needed):\na.md\nb/c.ts");
  EXPECT_EQ(child.args[child.args.size() - 2], "--");
  EXPECT_EQ(child.args[0], "-p");
  // The temporary folder's path may go through a symbolic link, while a process sees its resolved
  // working directory, so the expected path is resolved first.
  EXPECT_EQ(child.dir, fs::canonical(folder.path()).string());
  EXPECT_EQ(child.var("PATH"), kTurnPath);
  EXPECT_EQ(child.var("TURN_KEPT"), "yes");
  EXPECT_FALSE(child.var("CLAUDECODE"));
  EXPECT_FALSE(child.var("CODEX_SANDBOX_NETWORK_DISABLED"));
  EXPECT_EQ(child.stdin_target, "/dev/null");
  // A group id equal to the pid makes the child the leader of a new group. A signal to that group
  // reaches the child's own helpers and not the test program, whose group is checked to be another
  // one.
  EXPECT_EQ(child.group, child.pid);
  EXPECT_NE(child.group, ::getpgrp());
  EXPECT_EQ(assistant()["parts"], Json::array());
  EXPECT_EQ(record["resumeId"], "s1");
}

// The output says the turn succeeded, yet the exit decides: each case ends "error". The text is
// the engine's name, the code or "a signal", and then standard error; with nothing on standard
// error the blank after the full stop stays, as in "codex exited with 2. ".
TEST_F(ProcessTurns, AFailedExitEndsErrorWithTheEnginesExitText) {
  struct Case {
    std::string engine, err, exit, signal, text;
  } cases[] = {
      {"codex", "", "2", "", "codex exited with 2. "},
      {"claude", "boom", "1", "", "claude exited with 1. boom"},
      {"claude", "", "", "KILL", "claude exited with a signal. "},
  };
  for (auto& c : cases) {
    // The stub's control files outlast a run. Without this removal the third case would still
    // carry "boom" and exit code 1 from the second.
    for (auto name : {"run.err", "run.exit", "run.signal"}) fs::remove(stub.control() / name);
    stub.set("run.out", kResult + "\n");
    if (!c.err.empty()) stub.set("run.err", c.err);
    if (!c.exit.empty()) stub.set("run.exit", c.exit);
    if (!c.signal.empty()) stub.set("run.signal", c.signal);
    EXPECT_EQ(run(c.engine)["status"], "error") << c.text;
    EXPECT_EQ(last_text(), c.text);
  }
}

// Two runs with the same output are compared, the second with a warning on standard error. The
// difference must be exactly one message event, and the line "not a warning" must not add another.
TEST_F(ProcessTurns, AWarningOnStandardErrorPublishesTheMessageOnceMore) {
  stub.set("run.out", kResult + "\n");
  EXPECT_EQ(run("claude")["status"], "done");
  int plain = messages_published();
  stub.set("run.err", "  WARNING: low disk\nnot a warning\n");
  EXPECT_EQ(run("claude")["status"], "done");
  EXPECT_EQ(messages_published(), plain + 1);
  // A line counts when it begins with "warning" in either case after leading blanks. The blanks
  // are kept in the result and the carriage return is cut; "Warnings" matches because the word may
  // go on, while "warn" is too short.
  EXPECT_EQ(server::agents::warnings("  WARNING: low disk\r\nWarnings\nwarn\n\tWarning x"),
            (std::vector<std::string>{"  WARNING: low disk", "Warnings", "\tWarning x"}));
}

// The four cases end in different ways. Blank lines are passed over, so the first output fails for
// its missing result and not as bad JSON. The third line has 5 x 1048576 = 5242880 bytes, above
// the limit of 4194304. The fourth starts with byte 0xff, which occurs nowhere in valid UTF-8.
TEST_F(ProcessTurns, OutputThatEndsTheTurnEarly) {
  struct Case {
    std::string out;
    std::string text;
  } cases[] = {
      {R"({"type":"system","subtype":"init","session_id":"s1"})" "\n\n  \n",
       "claude stream ended before the turn completed"},
      {"not json\n", "Engine emitted invalid JSON"},
      {std::string(5 * 1024 * 1024, 'x') + "\n", "Invalid engine output: line exceeds 4194304 bytes"},
      {"\xff\xfe\n", "Invalid engine output: stream did not contain valid UTF-8"},
  };
  for (auto& c : cases) {
    // The first case must let its child exit, since that turn ends when the output does. In the
    // others the turn has to end while the child would still sleep for a minute, so a child that
    // is soon gone was killed.
    stub.set("run.out", c.out);
    // A child that sleeps behind its output dies with the turn.
    stub.set("run.sleep", c.text.starts_with("claude") ? "0" : "60");
    EXPECT_EQ(run("claude")["status"], "error");
    EXPECT_EQ(last_text(), c.text);
    auto runs = stub.runs();
    EXPECT_TRUE(test::eventually_gone(runs.back().pid));
  }
}

// The program itself exits normally and the turn is "done", but its helper would live for another
// minute. The turn must therefore clear the group after a success as well as after a failure or a
// stop.
TEST_F(ProcessTurns, AProcessLeftBehindByACleanRunIsKilledWithTheGroup) {
  stub.set("run.out", kResult + "\n");
  stub.set("run.background", "60");
  EXPECT_EQ(run("claude")["status"], "done");
  pid_t helper = stub.background(1);
  // A positive pid is required first, because the check that a process is gone would prove nothing
  // if no helper had been started.
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(test::eventually_gone(helper));
}

// The child would sleep for ten minutes, so the turn can end in good time only through the cancel.
// The last event and the empty parts then show that the ending turn added neither a status nor a
// text after "idle".
TEST_F(ProcessTurns, AStopKillsTheWholeGroupAndWritesNothingMore) {
  stub.set("run.out", R"({"type":"system","subtype":"init","session_id":"s1"})" "\n");
  stub.set("run.background", "60");
  stub.set("run.sleep", "600");
  id = thread("claude");
  receiver.emplace(state.lock()->bus(id).subscribe());
  // The stop needs a thread of its own because run_to_end() holds the calling thread until the
  // turn is over. It waits for the helper and for a recorded run, so the cancel meets a turn whose
  // process exists.
  std::thread stopper([&] {
    pid_t helper = stub.background(1);
    test::until([&] { return !stub.runs().empty(); });
    // One hold of the lock covers the cancel and the "idle" status, so nothing that takes the same
    // lock can write or publish between the two.
    auto inner = state.lock();
    inner->cancel(id);
    EXPECT_TRUE(inner->status(Table::threads, id, "idle"));
    EXPECT_GT(helper, 0);
  });
  test::run_to_end(server::agents::launch(state, prepare(id, "wait")), 2);
  stopper.join();
  auto runs = stub.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(test::eventually_gone(runs[0].pid));
  EXPECT_TRUE(test::eventually_gone(stub.background(1)));
  EXPECT_EQ(state.lock()->db.get(Table::threads, id)->at("status"), "idle");
  auto seen = events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["status"], "idle");
  EXPECT_EQ(assistant()["parts"], Json::array());
}

// The server's stop mid-turn: the group dies, nothing is written but the published message, and
// the next start finds the thread "idle" with no "Thread failed".
TEST_F(ProcessTurns, AServerStopMidTurnWritesNothingAndTheNextStartResetsTheThread) {
  stub.set("run.out", R"({"type":"system","subtype":"init","session_id":"s1"})" "\n");
  stub.set("run.sleep", "600");
  id = thread("claude");
  std::thread stopper([&] {
    test::until([&] { return !stub.runs().empty(); });
    // A failed read and a missing resume id both count as "not yet". Waiting for the id makes sure
    // the init line has been handled before the server stops; otherwise the stop could come before
    // the turn had read anything.
    auto resumed = [&] { return state.lock()->db.resume(id, "claude").value_or(std::nullopt).has_value(); };
    test::until(resumed);
    server::app::stop_all(state);
  });
  test::run_to_end(server::agents::launch(state, prepare(id, "wait")), 2);
  stopper.join();
  ASSERT_EQ(stub.runs().size(), 1u);
  EXPECT_TRUE(test::eventually_gone(stub.runs()[0].pid));
  // The row stays "working" on purpose: this is the mark by which the next open_state() recognizes
  // a turn that was cut off.
  EXPECT_EQ(state.lock()->db.get(Table::threads, id)->at("status"), "working");
  EXPECT_EQ(assistant()["parts"].size(), 0u);  // a session update changes no part
  EXPECT_TRUE(state.lock()->db.list(Table::notifications, id)->empty());
  EXPECT_TRUE(state.lock()->unsaved.empty());
  // Lets go of the fixture's store before the same file is opened again, so the second open stands
  // for a new start and not for a second user of a live store.
  state = server::State{};
  auto reopened = server::app::open_state(home.path() / "corvelane.db", runtime::Token());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->lock()->db.get(Table::threads, id)->at("status"), "idle");
}

// The store refuses writes (the database's files are made immutable) during a turn of a real
// agent program, until after the turn's end: from before the turn's first write (its empty
// assistant message), or from after its last text, while the program holds back the end of its
// output. The turn ends as its engine ended it: "done" with its last text, or "error" with the
// engine's own exit text; the store's failure text is never part of it. While the fault lasts
// reads give what was published; once the store takes writes, the message, the status, the
// notification and the resume id are stored.
TEST_F(ProcessTurns, AStoreThatRefusesWritesLeavesTheEndOfATurnToItsEngine) {
  fs::path control = home / "control";
  fs::create_directories(control);
  fs::path agent = home / "gated-agent";
  // The program prints "first", waits until "go" exists, then prints "last", writes "err" to
  // standard error and exits with the code in "exit". Through these files the test decides what is
  // said before the fault and what during it.
  test::write_file(agent, "#!/bin/sh\nd='" + control.string() + "'\n/bin/cat \"$d/first\"\n"
                          "until [ -e \"$d/go\" ]; do /bin/sleep 0.02; done\n"
                          "/bin/cat \"$d/last\"\n/bin/cat \"$d/err\" >&2\nexit \"$(/bin/cat \"$d/exit\")\"\n");
  fs::permissions(agent, fs::perms::owner_all);
  {
    std::lock_guard lock(state.engines->cache_mutex);
    state.engines->cache.runtime.binaries = {{"claude", agent.string()}, {"codex", agent.string()}};
  }
  // For each engine the first text holds the session id and the answer, and the second holds the
  // line that completes the turn. Both engines give the same answer and session id, so the checks
  // below need no branch.
  const std::map<std::string, std::pair<std::string, std::string>> lines{
      {"claude",
       {R"({"type":"system","subtype":"init","session_id":"s1"})" "\n"
        R"({"type":"assistant","message":{"id":"a1","content":[{"type":"text","text":"Done here."}]}})" "\n",
        kResult + "\n"}},
      {"codex",
       {R"({"type":"thread.started","thread_id":"s1"})" "\n"
        R"({"type":"item.completed","item":{"id":"m1","type":"agent_message","text":"Done here."}})" "\n",
        R"({"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":1}})" "\n"}},
  };
  // Sets or clears the immutable attribute on the database and its write-ahead log, because in
  // that mode a commit goes to the log first. Changing the attribute needs the privilege for it
  // and a file system that supports it.
  auto immutable = [&](const char* flag) {
    for (const char* suffix : {"", "-wal"})
      test::sh(std::string("chattr ") + flag + " '" + (home / "corvelane.db").string() + suffix + "'");
  };
  struct Case {
    std::string engine;
    bool from_start;  // else from after the last text
    std::string exit, err, status, text;
  } cases[] = {
      {"claude", true, "0", "", "done", "Done here."},
      {"claude", false, "0", "", "done", "Done here."},
      {"codex", true, "0", "", "done", "Done here."},
      {"codex", false, "3", "boom", "error", "codex exited with 3. boom"},
      {"claude", true, "1", "", "error", "claude exited with 1. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + (c.from_start ? ", from the start" : ", from the last text") + ", exit " + c.exit);
    test::write_file(control / "first", lines.at(c.engine).first);
    test::write_file(control / "last", lines.at(c.engine).second);
    test::write_file(control / "err", c.err);
    test::write_file(control / "exit", c.exit);
    // A "go" left by the case before would let the next program run straight to its end, and the
    // fault could no longer be placed after the last text.
    fs::remove(control / "go");
    id = thread(c.engine);
    receiver.emplace(state.lock()->bus(id).subscribe());
    // The preparation runs while the store still takes writes, so the user's message and the
    // "working" status are stored in every case.
    auto turn = prepare(id, "do it");
    if (c.from_start) {
      immutable("+i");
      test::write_file(control / "go", "");
    }
    std::thread running([&] { test::run_to_end(server::agents::launch(state, turn), 2); });
    std::vector<Json> seen;
    // Draining removes events from the receiver, so they are collected in `seen` and the condition
    // is tested against all of them. An event that arrived during an earlier wait is still found
    // by a later one.
    auto published = [&](auto&& holds) {
      return test::until([&] {
        for (auto& event : events()) seen.push_back(std::move(event));
        return std::any_of(seen.begin(), seen.end(), holds);
      });
    };
    // The order is what makes the case: the last text is published, then the files are locked,
    // then "go" lets the program finish. Creating "go" first could let the turn's end reach the
    // store before the fault.
    if (!c.from_start) {
      EXPECT_TRUE(published([](const Json& e) {
        return e["type"] == "message" && !e["message"]["parts"].empty() && e["message"]["parts"].back()["text"] == "Done here.";
      }));
      immutable("+i");
      test::write_file(control / "go", "");
    }
    EXPECT_TRUE(published([&](const Json& e) { return e["type"] == "status" && e["status"] == c.status; }));
    Json message;
    {
      // Read while the store still refuses writes: the status and the message must already be
      // those of the ended turn, although their rows cannot have been written.
      auto inner = state.lock();
      EXPECT_EQ(inner->db.get(Table::threads, id)->at("status"), c.status);
      message = inner->messages(id)->back();
    }
    EXPECT_EQ(message["parts"].back(), (Json{{"type", "text"}, {"text", c.text}}));
    for (const auto& part : message["parts"]) EXPECT_NE(part.value("text", ""), "Internal server error");
    // The fault is lifted before the join, since the rows are checked right after it and the
    // turn's task can store them only once writes succeed.
    immutable("-i");
    running.join();
    EXPECT_EQ(assistant(), message);
    auto inner = state.lock();
    EXPECT_EQ(inner->db.get(Table::threads, id)->at("status"), c.status);
    EXPECT_EQ(inner->db.list(Table::notifications, id)->size(), 1u);
    EXPECT_EQ(inner->db.resume(id, c.engine).value_or(std::nullopt), "s1");
    // Nothing may remain held in memory once the rows are stored; an entry left in one of the
    // three would mean a write still owed.
    EXPECT_TRUE(inner->unsaved.empty() && inner->endings.empty() && inner->aside.empty());
  }
}

// A store that refuses writes while a program streams its output for seconds: the running turn
// tries its message's write again at growing intervals, not at each update, so a lasting fault
// costs a few failed writes and one log line, however much the program says meanwhile; the line
// that ends the fault counts the tries.
TEST_F(ProcessTurns, ARefusedMessageIsTriedAgainAtGrowingIntervalsWhileTheProgramStreams) {
  fs::path control = home / "control";
  fs::create_directories(control);
  fs::path agent = home / "streaming-agent";
  // 80 texts 50 ms apart, then the end once the test lets it come.
  test::write_file(agent, "#!/bin/sh\nd='" + control.string() + "'\n" + R"(echo '{"type":"system","subtype":"init","session_id":"s1"}'
i=1
while [ $i -le 80 ]; do
  printf '{"type":"assistant","message":{"id":"a%s","content":[{"type":"text","text":"line %s"}]}}\n' $i $i
  i=$((i+1))
  /bin/sleep 0.05
done
until [ -e "$d/go" ]; do /bin/sleep 0.02; done
)" + "echo '" + kResult + "'\n");
  fs::permissions(agent, fs::perms::owner_all);
  {
    std::lock_guard lock(state.engines->cache_mutex);
    state.engines->cache.runtime.binaries = {{"claude", agent.string()}};
  }
  auto immutable = [&](const char* flag) {
    for (const char* suffix : {"", "-wal"})
      test::sh(std::string("chattr ") + flag + " '" + (home / "corvelane.db").string() + suffix + "'");
  };
  id = thread("claude");
  receiver.emplace(state.lock()->bus(id).subscribe());
  auto turn = prepare(id, "do it");
  // The capture starts before the fault, so the first refused write is among its lines.
  test::LogCapture logs;
  immutable("+i");
  std::thread running([&] { test::run_to_end(server::agents::launch(state, turn), 2); });
  std::vector<Json> seen;
  auto began = std::chrono::steady_clock::now();
  // About four seconds of output; a loaded machine may take several times as long.
  bool streamed = test::until([&] {
    for (auto& event : events()) seen.push_back(std::move(event));
    return std::any_of(seen.begin(), seen.end(), [](const Json& e) {
      return e["type"] == "message" && !e["message"]["parts"].empty() &&
             e["message"]["parts"].back()["text"] == "line 80";
    });
  }, 60s);
  auto streaming = std::chrono::steady_clock::now() - began;
  auto logged = [&](const std::string& part) {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) n += line.find(part) != std::string::npos;
    return n;
  };
  // The fault is logged once, however many tries it takes.
  EXPECT_EQ(logged("Backend error"), 1u);
  // Lifting the fault before "go" lets the final write succeed. The check of `streamed` waits
  // until after the join, because returning from the test with a joinable thread would terminate
  // the program.
  immutable("-i");
  test::write_file(control / "go", "");
  running.join();
  ASSERT_TRUE(streamed);
  // Once the store took everything, the tries are counted: the message's at 0, 1, 3 and 7 s, then
  // every 8 s, and the resume id's one (four seconds of output on a quiet machine: four lines), and
  // two lines of slack, as many as a try falling due as the output ends and the write that ends it
  // can add.
  std::size_t tries = 3;
  // Adds one try for each moment at which a write falls due, up to one second past the measured
  // time. With 4 s of output the bound is 5 s: 0, 1 and 3 s count and 7 s does not, so `tries`
  // goes from 3 to 6. A slower machine gets a higher limit by the same rule.
  for (auto at = std::chrono::steady_clock::duration::zero(), wait = at; at <= streaming + 1s;
       wait = server::agents::next_retry(wait), at += wait)
    ++tries;
  std::size_t counted = 0;
  for (const auto& line : logs.lines()) {
    auto at = line.find("The store takes writes again; ");
    // The searched phrase is 30 characters long, so the number starts right behind it. Without
    // such a line `counted` stays 0 and the lower bound fails.
    if (at != std::string::npos) counted = std::stoul(line.substr(at + 30));
  }
  EXPECT_GE(counted, 2u);
  EXPECT_LE(counted, tries) << "over " << std::chrono::duration_cast<std::chrono::milliseconds>(streaming).count()
                            << " ms of output";
  EXPECT_EQ(assistant()["parts"].back()["text"], "line 80");
  EXPECT_EQ(state.lock()->db.get(Table::threads, id)->at("status"), "done");
}

// 131072 is 128 x 1024. Linux counts the closing zero byte of an argument too, so a prompt of
// exactly this size is already one byte too long. The start fails, no run is recorded, and the
// user's message is still stored whole.
TEST_F(ProcessTurns, APromptOverTheArgumentLimitEndsErrorWithTheHintAndKeepsTheMessage) {
  std::string text(131072, 'a');
  auto record = run("claude", text);
  EXPECT_EQ(record["status"], "error");
  EXPECT_EQ(last_text(),
            "Could not start claude: Argument list too long (Linux limits a single argument to 128 KiB; this prompt "
            "has 131072 bytes)");
  auto list = *state.lock()->db.list(Table::messages, id);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["parts"][0]["text"], text);
  EXPECT_TRUE(stub.runs().empty());
  auto notes = *state.lock()->db.list(Table::notifications, id);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["title"], "Thread failed");
}

// Two causes with two texts. First the program exists but the folder does not, and the system's
// error is passed on. Then the program is taken out of the cache while the folder is still
// missing, and the text about the installation shows that the lookup comes before the start.
TEST_F(ProcessTurns, AMissingProgramOrFolderEndsErrorWithoutAStart) {
  workspace = add_workspace((folder.path() / "gone").string());
  EXPECT_EQ(run("codex")["status"], "error");
  EXPECT_EQ(last_text(), "Could not start codex: No such file or directory");
  {
    std::lock_guard lock(state.engines->cache_mutex);
    state.engines->cache.runtime.binaries.erase("codex");
  }
  EXPECT_EQ(run("codex")["status"], "error");
  EXPECT_EQ(last_text(), "codex is not installed on your login shell PATH");
  EXPECT_TRUE(stub.runs().empty());
}

}  // namespace

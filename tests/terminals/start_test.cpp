// Pane processes through the running server: the start and its refusals, the child's command
// line, environment and hook settings file, the end of the process, and the pane status rules.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

#include "server/agents/engines.hpp"
#include "server/app/serve.hpp"
#include "server/core/record.hpp"
#include "server/state/state.hpp"
#include "server/terminals/start.hpp"
#include "server/terminals/status.hpp"
#include "server/terminals/terminal.hpp"
#include "stub.hpp"
#include "support.hpp"
#include "support_impl.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::Json;
using server::Table;
namespace terminals = server::terminals;

using test::until;

// A running server with one workspace and one tab, the stub agent installed for every engine.
struct Panes {
  // Members are destroyed in reverse order, so the server goes before the folders and the stub
  // that its panes use.
  test::Stub stub;
  test::TempDir work{"corvelane-pane-work"};
  test::TempDir scripts{"corvelane-pane-scripts"};
  std::unique_ptr<test::Server> server;
  server::State state;
  std::string workspace, tab;

  explicit Panes(std::map<std::string, std::string> env = {}) {
    test::Server::Options options;
    options.env = std::move(env);
    // emplace keeps a key that is already there, so a variable passed in by a test wins over these
    // defaults.
    options.env.emplace("STUB_CONTROL", stub.control().string());
    options.env.emplace("SHELL", "/bin/bash");
    for (const char* engine : {"CLAUDE", "CODEX", "GEMINI", "OPENCODE"})
      options.env.emplace(std::string("CORVELANE_") + engine + "_BIN", CORVELANE_STUB_AGENT);
    server = std::make_unique<test::Server>(options);
    state = server->state();
    auto client = server->client();
    workspace = test::add_workspace(client, work.path())["id"];
    tab = server::uid();
    auto inner = state.lock();
    EXPECT_TRUE(inner->db.put(Table::tabs, Json{{"id", tab}, {"workspaceId", workspace}}, workspace));
    // The engines are set in both places because a start looks at both: without the variable it
    // refuses for lack of an explicit override, and without the cache entry it reports the engine
    // as not installed.
    std::lock_guard cache(state.engines->cache_mutex);
    for (const char* engine : {"claude", "codex", "gemini", "opencode"})
      state.engines->cache.runtime.binaries[engine] = CORVELANE_STUB_AGENT;
  }
  ~Panes() {
    if (server) server->stop();
  }

  // Changes only the cached path. The environment variable still names the stub, which satisfies
  // the override check, so a start gets as far as running `program`.
  void install(const std::string& engine, const fs::path& program) {
    std::lock_guard cache(state.engines->cache_mutex);
    state.engines->cache.runtime.binaries[engine] = program;
  }
  // A program for an agent: the shell script `body`.
  fs::path script(const std::string& name, const std::string& body) {
    fs::path path = scripts / name;
    test::write_file(path, "#!/bin/bash\n" + body);
    // The owner's execute bit is needed, as the script is run directly through its first line.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  std::string add(Json fields) {
    std::string id = server::uid();
    Json record{{"id", id},      {"workspaceId", workspace}, {"tabId", tab},     {"kind", "agent"},
                {"label", "Nora"}, {"title", "New agent"},   {"cwd", work.path().string()},
                {"status", "idle"}, {"alive", false},         {"createdAt", server::now()},
                {"updatedAt", server::now()}};
    // Given fields replace the defaults, so {"kind", "browser"} turns the agent into a browser
    // pane. The record goes straight into the store and nothing is started.
    record.update(fields);
    auto inner = state.lock();
    EXPECT_TRUE(inner->db.put(Table::panes, record, tab));
    return id;
  }
  Json pane(const std::string& id) {
    auto inner = state.lock();
    auto record = inner->db.get(Table::panes, id);
    // A missing record gives a null Json, so before and after can be compared for an unknown id
    // too.
    return record ? *record : Json();
  }
  server::Status start(const std::string& id, std::optional<std::string> prompt = std::nullopt) {
    return terminals::start(state, id, prompt);
  }
  std::shared_ptr<terminals::Terminal> term(const std::string& id) {
    auto inner = state.lock();
    auto it = inner->terminals.find(id);
    return it == inner->terminals.end() ? nullptr : it->second;
  }
  std::string scrollback(const std::string& id) {
    auto inner = state.lock();
    auto it = inner->terminals.find(id);
    if (it == inner->terminals.end()) return "";
    // The state lock is taken first and the terminal's own lock inside it; keep this order
    // wherever both are held.
    std::lock_guard out(it->second->out);
    return it->second->scrollback.str();
  }
  void type(const std::string& id, const std::string& bytes) {
    auto inner = state.lock();
    auto& t = inner->terminals.at(id);
    // A failed ASSERT leaves only this helper: the test is marked as failed but goes on after the
    // call.
    ASSERT_TRUE(t->input && t->input->try_send(bytes));
  }
  int notifications(const std::string& id, const std::string& kind) {
    auto inner = state.lock();
    auto list = inner->db.list(Table::notifications);
    int n = 0;
    if (list)
      for (auto& item : *list)
        if (item["target"]["id"] == id && item["kind"] == kind) ++n;
    return n;
  }
  bool ended(const std::string& id) {
    // Both conditions are needed: a pane fresh from add() is already not alive, and only the exit
    // code tells that a run has ended.
    return until([&] { return pane(id).value("alive", true) == false && pane(id).contains("exitCode"); });
  }
  std::string status(const std::string& id) { return pane(id).value("status", ""); }
  // Moves the terminal's last output and last save `by` into the past, as if it had been quiet
  // that long: the next housekeeping pass applies its time rules.
  void age(terminals::Terminal& t, std::chrono::seconds by) {
    std::lock_guard out(t.out);
    t.last_output = t.last_output.load() - by;
    t.saved_at -= by;
  }
};

TEST(PaneStart, ClaudeCommandLineEnvironmentAndHookFile) {
  // The variables are set before the server exists and restored after it has stopped, because
  // locals are destroyed in reverse order. LANG is removed to show the default, one Claude
  // variable has to pass through, and the other two have to be dropped.
  test::ScopedEnv lang("LANG", std::nullopt);
  test::ScopedEnv session("CLAUDE_CODE_SESSION", "kept");
  test::ScopedEnv entry("CLAUDE_CODE_ENTRYPOINT", "cli");
  test::ScopedEnv thread("CODEX_THREAD_ID", "t");
  Panes p;
  std::string id = p.add({{"engine", "claude"}, {"model", "M"}});
  ASSERT_TRUE(p.start(id, "P"));
  auto t = p.term(id);
  ASSERT_TRUE(t);
  std::string token = t->hook_token;
  EXPECT_EQ(token.size(), 36u);
  // A start returns before the child has necessarily run, so the test waits for the stub to record
  // its arguments and environment.
  ASSERT_TRUE(until([&] { return !p.stub.runs().empty(); }));
  auto run = p.stub.runs().front();
  fs::path settings = p.state.data_dir / "hooks" / (id + ".json");
  EXPECT_EQ(run.args, (std::vector<std::string>{"--model", "M", "--settings", settings.string(), "--", "P"}));
  fs::path configs = terminals::hook_folder(p.state.data_dir, id);
  EXPECT_EQ(test::read_file(settings), server::compact(terminals::hook_settings(configs)));
  // The settings file names only the curl configuration files. The token is in those, so it
  // appears neither here nor on the agent's command line.
  EXPECT_EQ(test::read_file(settings).find(token), std::string::npos);
  EXPECT_EQ(test::read_file(configs / "Stop.curl"), terminals::hook_config(p.server->port(), id, "Stop", token));
  for (const auto& file : {settings, configs / "Stop.curl"}) {
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the owner may read or write either file.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  EXPECT_EQ(run.var("LANG"), "en_US.UTF-8");
  EXPECT_EQ(run.var("TERM"), "xterm-256color");
  EXPECT_EQ(run.var("COLORTERM"), "truecolor");
  EXPECT_EQ(run.var("PROMPT_EOL_MARK"), "");
  EXPECT_EQ(run.var("CORVELANE_PANE_ID"), id);
  EXPECT_EQ(run.var("CLAUDE_CODE_SESSION"), "kept");
  EXPECT_EQ(run.var("CLAUDE_CODE_ENTRYPOINT"), std::nullopt);
  EXPECT_EQ(run.var("CODEX_THREAD_ID"), std::nullopt);
  EXPECT_EQ(run.var("PATH"), p.state.engines->runtime().path);
  EXPECT_EQ(fs::canonical(run.dir), fs::canonical(p.work.path()));
  EXPECT_NE(run.stdin_target.find("/dev/pts/"), std::string::npos);
  // Process, group and session ids are equal only for a session leader, which is what a process
  // must be to take the pseudo-terminal as its controlling terminal.
  EXPECT_EQ(run.pid, run.group);
  EXPECT_EQ(run.pid, run.session);
  // The token stays in the terminal: not in the record, nor in GET /panes.
  ASSERT_TRUE(p.ended(id));
  auto client = p.server->client();
  EXPECT_EQ(client.get("/panes").body.find(token), std::string::npos);
  EXPECT_EQ(p.pane(id).dump().find(token), std::string::npos);
  EXPECT_EQ(p.scrollback(id).find(token), std::string::npos);
}

TEST(PaneStart, LangOfTheServerIsInherited) {
  // en_US.UTF-8 is only a default for an unset LANG; a value the server has is passed on
  // unchanged, even "C".
  test::ScopedEnv lang("LANG", "C");
  Panes p;
  std::string id = p.add({{"engine", "gemini"}});
  ASSERT_TRUE(p.start(id));
  ASSERT_TRUE(until([&] { return !p.stub.runs().empty(); }));
  auto run = p.stub.runs().front();
  EXPECT_EQ(run.var("LANG"), "C");
  // Without a prompt gemini gets no arguments at all, not even the "--" that would come before
  // one.
  EXPECT_TRUE(run.args.empty());
}

TEST(PaneStart, RefusalsInOrderChangeNothing) {
  Panes p;
  // Only the record says alive; there is no process and no terminal behind it. The refusal
  // therefore has to come from the record.
  std::string alive = p.add({{"engine", "claude"}, {"alive", true}});
  std::string browser = p.add({{"kind", "browser"}});
  std::string gemini = p.add({{"engine", "gemini"}});
  // Stays empty until the last case fills it, so the cases before it run with the override still
  // set. Once filled it keeps the variable unset until the test ends.
  std::optional<test::ScopedEnv> unset;
  struct Case {
    const char* name;
    std::string id;
    std::function<void()> prepare;
    int status;
    std::string message;
  } cases[] = {
      {"no record", "missing", [] {}, 404, "Not found"},
      {"alive", alive, [] {}, 400, "Pane is already running"},
      {"no binary override in test mode", gemini,
       [&] { unset.emplace("CORVELANE_GEMINI_BIN", std::nullopt); }, 400,
       "Fake mode requires an explicit agent binary override for PTY panes"},
  };
  for (auto& c : cases) {
    // For the id "missing" this is null before and after, which also shows that a refused start
    // creates no record.
    Json before = p.pane(c.id);
    c.prepare();
    auto result = p.start(c.id);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().status, c.status) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    EXPECT_EQ(p.pane(c.id), before) << c.name;
    EXPECT_FALSE(p.term(c.id)) << c.name;
  }
  // A browser pane has no process: its start succeeds, but leaves the record as it was and makes
  // no terminal.
  Json record = p.pane(browser);
  EXPECT_TRUE(p.start(browser));
  EXPECT_EQ(p.pane(browser), record);
  EXPECT_FALSE(p.term(browser));
}

TEST(PaneStart, NotInstalledHookFileAndStoppingServer) {
  Panes p;
  std::string codex = p.add({{"engine", "codex"}});
  {
    // The block ends the hold on the cache before the start, which reads the same cache.
    std::lock_guard cache(p.state.engines->cache_mutex);
    p.state.engines->cache.runtime.binaries.erase("codex");
  }
  auto result = p.start(codex);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "codex is not installed");

  // A file where the hooks folder goes: the file-system error, nothing started.
  std::string claude = p.add({{"engine", "claude"}});
  test::write_file(p.state.data_dir / "hooks", "not a folder");
  result = p.start(claude);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 500);
  EXPECT_FALSE(p.term(claude));
  EXPECT_EQ(p.pane(claude).value("alive", true), false);

  std::string gemini = p.add({{"engine", "gemini"}});
  // Cancelling only marks the server as stopping; its real stop still happens when the fixture is
  // destroyed.
  p.state.shutdown.cancel();
  result = p.start(gemini);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Server is stopping");
  // Covers all three refusals at once: none of them got as far as running the stub.
  EXPECT_TRUE(p.stub.runs().empty());
}

TEST(PaneStart, ChildThatCannotStartKeepsThePreviousTerminal) {
  Panes p;
  std::string id = p.add({{"engine", "gemini"}});
  ASSERT_TRUE(p.start(id));
  ASSERT_TRUE(p.ended(id));
  auto previous = p.term(id);
  ASSERT_TRUE(previous);
  // Taken after a finished run, so it holds that run's exit code, which a failed new start must
  // not clear.
  Json before = p.pane(id);
  // The path is missing only on disk: the cache has an entry and the override variable is set, so
  // the start passes both checks and fails at running the program.
  p.install("gemini", p.scripts / "missing-program");
  auto result = p.start(id);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 400);
  EXPECT_TRUE(result.error().message.starts_with("Could not start pane: ")) << result.error().message;
  // Compares pointers: the very same terminal has to stay, not a new one with equal content.
  EXPECT_EQ(p.term(id), previous);
  EXPECT_EQ(p.pane(id), before);
}

TEST(PaneStart, PromptTooLongForOneArgumentGivesTheHint) {
  Panes p;
  std::string id = p.add({{"engine", "claude"}});
  Json before = p.pane(id);
  // 131072 is 128 × 1024. Linux counts the closing zero byte of an argument as well, so with 4 KiB
  // memory pages this is the shortest prompt that goes over the limit, by one byte.
  std::string prompt(131072, 'a');
  auto result = p.start(id, prompt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 400);
  EXPECT_EQ(result.error().message,
            "Could not start pane: Argument list too long (Linux limits a single argument to 128 KiB; this prompt "
            "has 131072 bytes)");
  EXPECT_EQ(p.pane(id), before);
  EXPECT_TRUE(p.stub.runs().empty());
}

TEST(PaneStart, ResumeIdStartingWithDashNeverReachesTheCommandLine) {
  Panes p;
  // Capturing begins before the start, since the warning is written while the command line is
  // built.
  test::LogCapture logs;
  std::string id = p.add({{"engine", "claude"}, {"resumeId", "-x"}});
  ASSERT_TRUE(p.start(id));
  ASSERT_TRUE(until([&] { return !p.stub.runs().empty(); }));
  auto run = p.stub.runs().front();
  EXPECT_EQ(run.args, (std::vector<std::string>{"--settings", (p.state.data_dir / "hooks" / (id + ".json")).string()}));
  auto t = p.term(id);
  auto inner = p.state.lock();
  // A refused resume id makes this an ordinary start, so no earlier history is held aside.
  EXPECT_FALSE(t->resume_guard);
  bool warned = false;
  for (const auto& line : logs.lines()) warned = warned || line.find("resume id") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST(PaneEnd, ExitCodesStatusesAndNotifications) {
  Panes p;
  // An agent's nonzero code is a failure and gives one notification. A shell's code is only that
  // of its last command, so 130 leaves the pane idle without one.
  struct Case {
    const char* name;
    std::string kind;
    int code;
    std::string status;
    int notes;
  } cases[] = {{"agent exit 2", "agent", 2, "error", 1},
               {"agent exit 0", "agent", 0, "idle", 0},
               {"shell exit 130", "shell", 130, "idle", 0}};
  for (const auto& c : cases) {
    std::string id;
    if (c.kind == "agent") {
      p.install("gemini", p.script(std::string("exit") + std::to_string(c.code), "echo hi\nexit " +
                                                                                        std::to_string(c.code) + "\n"));
      id = p.add({{"engine", "gemini"}});
      ASSERT_TRUE(p.start(id, "go"));
    } else {
      id = p.add({{"kind", "shell"}});
      ASSERT_TRUE(p.start(id));
      // The first output shows that the shell is up before anything is typed into it.
      ASSERT_TRUE(until([&] { return !p.scrollback(id).empty(); }));
      // A carriage return is what the Enter key sends; the terminal hands it to the shell as the
      // end of the line.
      p.type(id, "exit 130\r");
    }
    ASSERT_TRUE(p.ended(id)) << c.name;
    Json record = p.pane(id);
    EXPECT_EQ(record["exitCode"], c.code) << c.name;
    EXPECT_EQ(record["status"], c.status) << c.name;
    EXPECT_EQ(p.notifications(id, "error"), c.notes) << c.name;
  }
}

TEST(PaneEnd, ExitFrameFollowsTheLastOutput) {
  Panes p;
  p.install("gemini", p.script("burst", "for i in $(seq 1 200); do echo line-$i; done\nexit 3\n"));
  std::string id = p.add({{"engine", "gemini"}});
  // A viewer attached before the start sees every output frame, then the exit frame.
  auto viewer = [&] {
    auto inner = p.state.lock();
    // operator[] adds the entry. The start has to go on using this terminal's output channel, or
    // the viewer would receive nothing.
    auto& t = inner->terminals[id];
    t = std::make_shared<terminals::Terminal>(terminals::log_path(p.state.data_dir, id), p.state.inner);
    return t->output.subscribe();
  }();
  ASSERT_TRUE(p.start(id));
  ASSERT_TRUE(p.ended(id));
  std::string text;
  std::optional<Json> exit;
  for (;;) {
    // Never waits: the pane has ended, so its frames must be queued by now, and the first empty
    // answer ends the loop.
    auto got = viewer.try_recv();
    if (!got.is_event()) {
      // A viewer that lagged has lost frames, and the text collected from the rest would prove
      // nothing.
      ASSERT_FALSE(got.is_lagged());
      break;
    }
    const Json& frame = **got.event;
    ASSERT_FALSE(exit) << "a frame after the exit frame";
    // Output frames are marked "o" and carry their text in "d". Any other frame is taken as the
    // exit frame, after which the check above allows no more.
    if (frame["t"] == "o") text += frame["d"].get<std::string>();
    else exit = frame;
  }
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["code"], 3);
  // The terminal turns a newline into "\r\n", so the "\r" shows that the last line arrived whole.
  EXPECT_NE(text.find("line-200\r"), std::string::npos);
}

TEST(PaneEnd, ResumedStartHoldsHistoryAsideAndGivesItBackOnQuickFailure) {
  Panes p;
  // The program fails only once the test has seen the history held aside.
  test::TempDir gate;
  auto open = gate.path() / "open";
  // Looks for the gate file every 50 ms, so the failure cannot come before the checks on the held
  // history are done.
  p.install("claude", p.script("fail", "while [ ! -e '" + open.string() + "' ]; do sleep 0.05; done\necho oops\nexit 1\n"));
  std::string id = p.add({{"engine", "claude"}, {"resumeId", "R"}});
  {
    auto inner = p.state.lock();
    auto& t = inner->terminals[id];
    t = std::make_shared<terminals::Terminal>(terminals::log_path(p.state.data_dir, id), p.state.inner);
    // Stands for the output of an earlier run, put in place before the start so that there is
    // something to hold aside.
    t->scrollback.append("earlier history\r\n");
  }
  ASSERT_TRUE(p.start(id));
  {
    // term() takes the state lock itself, so it is called before this block takes it.
    auto t = p.term(id);
    auto inner = p.state.lock();
    ASSERT_TRUE(t->resume_guard);
    // The history, and after it the terminal reset that the new run starts on.
    EXPECT_EQ(t->resume_guard->first, "earlier history\r\n" + std::string(terminals::kInitialModes));
    // While the guard is held, the live scrollback has only the new run's output; the old text is
    // found in the guard alone.
    EXPECT_EQ(t->scrollback.str().find("earlier"), std::string::npos);
  }
  test::write_file(open, "");
  ASSERT_TRUE(p.ended(id));
  EXPECT_EQ(p.pane(id)["status"], "error");
  // The failed run's output follows the history it gives back, on a terminal reset in between.
  EXPECT_TRUE(p.scrollback(id).starts_with("earlier history\r\n" + std::string(terminals::kInitialModes) + "oops"));
  // Once the history is given back the guard is empty, so a later end cannot put the same history
  // back a second time.
  EXPECT_FALSE(p.term(id)->resume_guard);
}

TEST(PaneEnd, ResumedStartWritesNoLogWhileTheHistoryIsHeldAside) {
  Panes p;
  // The long sleep keeps the program running, so neither a failure nor an exit can settle the
  // guard during the test.
  p.install("claude", p.script("resumed", "echo resumed-output\nsleep 600\n"));
  std::string id = p.add({{"engine", "claude"}, {"resumeId", "R"}});
  ASSERT_TRUE(p.start(id));
  ASSERT_TRUE(until([&] { return p.scrollback(id).find("resumed-output") != std::string::npos; }));
  // A pass that finds the changed history quiet and its last save old writes it, unless the
  // guard is held; every save it queued has ended before the log is looked for.
  auto t = p.term(id);
  p.age(*t, 10s);
  terminals::poll_terminals(p.state);
  terminals::wait_saves();
  EXPECT_FALSE(fs::exists(terminals::log_path(p.state.data_dir, id)));
  auto inner = p.state.lock();
  EXPECT_TRUE(t->resume_guard);
  // The save is put off, not dropped: the terminal stays marked as changed, so a later pass can
  // still write it.
  EXPECT_TRUE(t->dirty);
}

TEST(PaneEnd, BackgroundJobOfAnExitedShellIsKilled) {
  Panes p;
  std::string id = p.add({{"kind", "shell"}});
  ASSERT_TRUE(p.start(id));
  ASSERT_TRUE(until([&] { return !p.scrollback(id).empty(); }));
  p.type(id, "sleep 600 & echo bg=$!\r");
  pid_t bg = 0;
  ASSERT_TRUE(until([&] {
    auto text = p.scrollback(id);
    // The typed line is echoed and contains "bg=" too, but followed by "$!", which atoi reads as
    // 0. The search goes on until the shell's answer with a real number is the last match.
    auto at = text.rfind("bg=");
    if (at == std::string::npos) return false;
    bg = std::atoi(text.c_str() + at + 3);
    return bg > 0;
  }));
  p.type(id, "exit\r");
  ASSERT_TRUE(p.ended(id));
  // An interactive shell gives a background job a process group of its own, so ending the shell's
  // group alone would leave this sleep running.
  EXPECT_TRUE(test::eventually_gone(bg));
  auto t = p.term(id);
  ASSERT_TRUE(t);
  auto inner = p.state.lock();
  // Both are cleared once the process is gone, so nothing can signal a reused process id or write
  // to a closed terminal.
  EXPECT_FALSE(t->pid);
  EXPECT_FALSE(t->master);
}

TEST(PaneEnd, StoreFailureAfterTheStartLeavesNoChild) {
  Panes p;
  p.install("gemini", p.script("long", "echo $$ > " + (p.scripts / "pid").string() + "\nsleep 600\n"));
  std::string id = p.add({{"engine", "gemini"}});
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(p.server->db_path().c_str(), &raw), SQLITE_OK);
    // The trigger aborts just the update that sets alive to true. The store works until then, so
    // the failure comes when the child has already been started.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TRIGGER refuse_alive BEFORE UPDATE ON panes "
                           "WHEN json_extract(NEW.data, '$.alive') = 1 BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  auto result = p.start(id);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 500);
  // The child may be killed before it writes its id. Then there is no number to check, and the
  // test relies on the cleared terminal below.
  pid_t child = test::read_pid(p.scripts / "pid");
  if (child > 0) {
    EXPECT_TRUE(test::eventually_reaped(child));
  }
  auto t = p.term(id);
  ASSERT_TRUE(t);
  auto inner = p.state.lock();
  EXPECT_FALSE(t->pid);
  EXPECT_FALSE(t->master);
}

TEST(PaneEnd, ServerStopIsNoFailure) {
  Panes p;
  p.install("gemini", p.script("long", "echo started\nsleep 600\n"));
  std::string id = p.add({{"engine", "gemini"}});
  ASSERT_TRUE(p.start(id, "go"));
  ASSERT_TRUE(until([&] { return !p.scrollback(id).empty(); }));
  // Subscribed before the stop, as a later subscriber could miss the exit frame.
  auto viewer = [&] {
    auto inner = p.state.lock();
    return inner->terminals.at(id)->output.subscribe();
  }();
  // Ends the panes without stopping the whole server, so the record and the notifications can
  // still be read afterwards.
  server::app::stop_all(p.state);
  // The waiter sends the exit frame but leaves the record as the next start will reset it.
  ASSERT_TRUE(until([&] {
    // Lagged answers are skipped, since only the exit frame "x" matters here. An empty queue ends
    // this round and until() tries again.
    for (auto got = viewer.try_recv(); got.is_event() || got.is_lagged(); got = viewer.try_recv())
      if (got.is_event() && (**got.event)["t"] == "x") return true;
    return false;
  }));
  Json record = p.pane(id);
  // The prompt made the pane "working", and it stays so: a process ended by the server's stop is
  // not recorded as an agent's error.
  EXPECT_EQ(record["status"], "working");
  EXPECT_FALSE(record.contains("exitCode"));
  EXPECT_EQ(p.notifications(id, "error"), 0);
}

// A process that left the shell's session would keep the terminal open: the stop ends it with
// the shell, and returns only after the waiter reaped the shell, before the pool its descriptor
// is bound to goes.
TEST(PaneEnd, ServerStopReturnsAfterEveryPaneWasReaped) {
  Panes p;
  std::string id = p.add({{"kind", "shell"}});
  ASSERT_TRUE(p.start(id));
  ASSERT_TRUE(until([&] { return !p.scrollback(id).empty(); }));
  // Read while the shell is running, because the terminal forgets the id once the process has been
  // reaped.
  pid_t shell = [&] {
    auto inner = p.state.lock();
    return inner->terminals.at(id)->pid.value_or(0);
  }();
  ASSERT_GT(shell, 0);
  // setsid moves the inner shell into a new session, out of reach of a signal to the pane's own
  // group. exec keeps the process id, so the number printed as esc is also that of the sleep.
  p.type(id, "(setsid sh -c 'echo esc=$$; exec sleep 600' &)\r");
  pid_t escaped = 0;
  ASSERT_TRUE(until([&] {
    auto text = p.scrollback(id);
    auto at = text.rfind("esc=");
    if (at == std::string::npos) return false;
    // The echo of the typed line has "$$" after "esc=", which reads as 0, so only the number that
    // was really printed is accepted.
    escaped = std::atoi(text.c_str() + at + 4);
    return escaped > 0;
  }));
  p.server->stop();
  // No waiting time is given: the shell must already be reaped when stop() returns. The escaped
  // process is not the server's direct child, so its end may take a little longer.
  EXPECT_TRUE(test::eventually_reaped(shell, 0ms));
  EXPECT_TRUE(test::eventually_gone(escaped));
  ::kill(escaped, SIGKILL);
}

TEST(PaneStatus, AgentTurnsDoneAfterQuietWithANotification) {
  Panes p;
  p.install("gemini", p.script("quiet", "echo thinking\nsleep 600\n"));
  std::string id = p.add({{"engine", "gemini"}});
  ASSERT_TRUE(p.start(id, "go"));
  // Starting with a prompt makes the agent "working" at once, before any output is looked at.
  EXPECT_EQ(p.status(id), "working");
  // Nothing calls the housekeeping here: the running server has to notice the quiet by itself,
  // hence the longer limit.
  ASSERT_TRUE(until([&] { return p.status(id) == "done"; }, 10s));
  EXPECT_EQ(p.notifications(id, "done"), 1);
}

TEST(PaneStatus, AgentWithHooksKeepsItsStatusThroughQuietAndQuestions) {
  Panes p;
  // The program asks once the hooks are seen. The title after the question is taken in the same
  // hold of the lock that decides the question's status, or in a later one.
  p.install("gemini", p.script("hooked", "read line\nprintf 'Do you want to proceed?\\n\\033]0;Asked\\007'\n"
                                         "sleep 600\n"));
  std::string id = p.add({{"engine", "gemini"}});
  ASSERT_TRUE(p.start(id, "go"));
  {
    auto inner = p.state.lock();
    // Set by hand in place of a real hook request. From then on neither the text on the screen nor
    // silence may change the status.
    inner->terminals.at(id)->hooks_seen = true;
  }
  // Ends the script's "read line", so the question is printed only after the flag above is set.
  p.type(id, "\r");
  ASSERT_TRUE(until([&] { return p.pane(id)["title"] == "Asked"; }));
  EXPECT_EQ(p.status(id), "working");
  // The same quiet turns an agent without hooks to "done"; with hooks seen, the pass has to leave
  // it "working".
  p.age(*p.term(id), 10s);
  terminals::poll_terminals(p.state);
  EXPECT_EQ(p.status(id), "working");
}

TEST(PaneStatus, AgentWaitsWhileTheScreenAsksAndWorksWhenItClears) {
  Panes p;
  // After the answer the script clears the screen and moves the cursor home, so the question is no
  // longer on it when the status is next decided.
  p.install("gemini", p.script("ask", "printf 'Apply the change? [y/n] '\nread answer\nprintf '\\033[2J\\033[H'\n"
                                      "echo applying\nsleep 600\n"));
  std::string id = p.add({{"engine", "gemini"}});
  ASSERT_TRUE(p.start(id, "go"));
  ASSERT_TRUE(until([&] { return p.status(id) == "waiting"; }));
  EXPECT_EQ(p.notifications(id, "waiting"), 1);
  p.type(id, "y\r");
  ASSERT_TRUE(until([&] { return p.status(id) == "working"; }));
}

TEST(PaneStatus, ShellWorksUnderASilentForegroundCommandAndIdlesAfter) {
  Panes p;
  std::string id = p.add({{"kind", "shell"}});
  ASSERT_TRUE(p.start(id));
  ASSERT_TRUE(until([&] { return !p.scrollback(id).empty(); }));
  // sleep prints nothing, so "working" cannot be explained by fresh output; it has to come from
  // the command in the foreground. Three seconds leave time to see that status before the shell is
  // idle again.
  p.type(id, "sleep 3\r");
  ASSERT_TRUE(until([&] { return p.status(id) == "working"; }));
  ASSERT_TRUE(until([&] { return p.status(id) == "idle"; }));
}

TEST(PaneStatus, ShellPromptIsTypedOnceAfterTheFirstOutput) {
  Panes p;
  std::string id = p.add({{"kind", "shell"}});
  // The typed line is echoed with the sum still written out, so "typed-42" can only come from the
  // shell running it.
  ASSERT_TRUE(p.start(id, "echo typed-$((40+2))"));
  EXPECT_EQ(p.status(id), "working");
  ASSERT_TRUE(until([&] { return p.scrollback(id).find("typed-42") != std::string::npos; }));
  ASSERT_TRUE(until([&] { return p.status(id) == "idle"; }));
  // Another quiet pass, then a line typed after it: a second typing of the prompt would reach
  // the shell before that line, and print before its answer.
  p.age(*p.term(id), 10s);
  terminals::poll_terminals(p.state);
  p.type(id, "echo later-$((1+1))\r");
  ASSERT_TRUE(until([&] { return p.scrollback(id).find("later-2") != std::string::npos; }));
  std::string text = p.scrollback(id);
  // First and last match are the same place, so the text occurs exactly once.
  EXPECT_EQ(text.find("typed-42"), text.rfind("typed-42"));
}

TEST(PaneStatus, TitlesAreCleanedAndPicked) {
  Panes p;
  // The last part of the working folder's path, which the cleaning removes from the end of a
  // title.
  std::string folder = p.work.path().filename().string();
  // The second printf sends two titles in one go: a spinner mark with "Refactor parser" and the
  // folder's name, then "gemini", the bare engine name. The cleaned first one has to be picked,
  // although the other comes later.
  p.install("gemini", p.script("titles", "printf '\\033]0;\\xe2\\x9c\\xb3 Claude Code\\007'\nsleep 0.3\n"
                                         "printf '\\033]2;\\xe2\\xa0\\x99 Refactor parser \\xe2\\x80\\x94 " +
                                             folder + "\\007\\033]0;gemini\\007'\nsleep 600\n"));
  std::string id = p.add({{"engine", "gemini"}});
  ASSERT_TRUE(p.start(id));
  ASSERT_TRUE(until([&] { return p.pane(id)["title"] == "Refactor parser"; }));
}

TEST(PaneStatus, SplitCharacterAndLogSaved) {
  Panes p;
  // The two bytes of "é" are written 0.2 s apart and so can arrive in separate reads. The first
  // has to be kept until the second comes; decoded alone, each would become a replacement
  // character.
  p.install("gemini", p.script("split", "printf '\\xc3'\nsleep 0.2\nprintf '\\xa9t\\xc3\\xa9\\n'\nsleep 600\n"));
  std::string id = p.add({{"engine", "gemini"}});
  ASSERT_TRUE(p.start(id));
  fs::path log = terminals::log_path(p.state.data_dir, id);
  // The program stays alive and silent, so the log must be written by a save during the run and
  // not by one at its end.
  ASSERT_TRUE(until([&] { return fs::exists(log) && test::read_file(log).find("\u00e9t\u00e9") != std::string::npos; }));
  EXPECT_EQ(p.scrollback(id).find("\xEF\xBF\xBD"), std::string::npos);
}

// The end of a set-up terminal, on a state of its own served by the test's runtime: once the
// waiter has reaped the child and the runtime has run dry, every task it started has ended.
TEST(SetupTerminalEnd, ForcesAnAnnouncedRefreshUnlessTheServerIsStopping) {
  for (bool stopping : {false, true}) {
    SCOPED_TRACE(stopping ? "stopping" : "running");
    test::TempDir dir("corvelane-setup-end");
    test::ScopedEnv fake("CORVELANE_FAKE_ENGINE", "1");
    // Anything looked up under HOME lands in the test's own folder and not in that of the user who
    // runs the tests.
    test::ScopedEnv home("HOME", (dir / "home").string());
    auto opened = server::app::open_state(dir / "data" / "corvelane.db", runtime::Token());
    ASSERT_TRUE(opened);
    server::State state = *opened;
    boost::asio::io_context io;
    // Keeps io.run() from returning while there is nothing to do yet; without it the runner thread
    // could end before the terminal is spawned.
    auto work = boost::asio::make_work_guard(io);
    state.executor = io.get_executor();
    std::thread runner([&] { io.run(); });
    // Subscribed before the spawn, so every activity event from the terminal's whole life is
    // counted below.
    auto events = state.lock()->activity.subscribe();

    process::Command command;
    command.program = "/bin/sleep";
    command.args = {"30"};
    command.dir = dir.path();
    auto spawned = terminals::spawn(state, terminals::Spawn{.id = "setup-1", .command = command, .setup = "claude"});
    if (!spawned) {
      ADD_FAILURE() << spawned.error().message;
      // The runner must be joined before this early return: destroying a thread that is still
      // joinable ends the whole program.
      work.reset();
      runner.join();
      return;
    }
    auto t = state.lock()->terminals.at("setup-1");
    ASSERT_TRUE(t->pid);
    pid_t pid = *t->pid;
    // Comes before the kill, so the code that handles the end of the process already finds the
    // server stopping.
    if (stopping) state.shutdown.cancel();
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(test::eventually_reaped(pid, 10s));
    // With the guard gone, io.run() returns once its queued tasks are done. Joining the runner and
    // then stopping the blocking pool leaves no task that could still change what is checked
    // below.
    work.reset();
    runner.join();
    runtime::stop_blocking_pool();

    {
      auto inner = state.lock();
      // The end and its exit code are recorded in both rounds; only the refresh depends on whether
      // the server is stopping.
      ASSERT_TRUE(t->setup && t->setup->ended && t->setup->code);
    }
    std::optional<std::chrono::steady_clock::time_point> refreshed_at;
    {
      std::lock_guard lock(state.engines->cache_mutex);
      // Copied under the cache lock. A freshly opened state has no refresh time, so a value here
      // means that the end of the setup caused a refresh.
      refreshed_at = state.engines->cache.refreshed_at;
    }
    EXPECT_EQ(refreshed_at.has_value(), !stopping);
    auto published = test::drain(events);
    if (stopping) {
      EXPECT_TRUE(published.empty());
    } else {
      // Exactly one event, carrying the full engine list as it stands after the refresh, so a
      // client needs no second request.
      ASSERT_EQ(published.size(), 1u);
      EXPECT_EQ(published[0], (Json{{"type", "engines.updated"}, {"engines", state.engines->list()}}));
      EXPECT_EQ(state.engines->list().size(), 4u);
    }
  }
}

}  // namespace

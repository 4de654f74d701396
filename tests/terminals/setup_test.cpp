// Set-up terminals through the running server: POST /setup with its refusals and its limit, the
// set-up terminal's WebSocket, its end, its expiry, and a log-in outside test mode.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../code/panes_fixture.hpp"
#include "server/terminals/status.hpp"
#include "server/terminals/terminal.hpp"
#include "websocket.hpp"

namespace {

using namespace panes_test;
using server::terminals::Clock;

constexpr const char* kClaudeOverride = "CORVELANE_SETUP_COMMAND_CLAUDE";

// Waits for one line of input, then prints what it read.
constexpr const char* kWaitsForALine = "read line; echo \"got=$line\"";

// Adds the set-up calls to the panes fixture. The environment given to the constructor decides
// which engine and action pairs have an override command.
struct Setups : Panes {
  using Env = std::map<std::string, std::string>;
  explicit Setups(Env env) : Panes(Options{.env = std::move(env)}) {}

  test::HttpResponse start(const Json& body) { return client().post("/setup", body); }
  test::HttpResponse start(const std::string& engine, const std::string& action) {
    return start(Json{{"engine", engine}, {"action", action}});
  }
  // Starts a set-up terminal and returns its id.
  std::string started(const std::string& engine = "claude", const std::string& action = "login") {
    // A refused start fails the test inside `ok`; an answer without an id gives an empty string
    // here instead of throwing.
    Json answer = ok(start(engine, action));
    return answer.value("id", std::string());
  }
  test::WebSocket open(const std::string& id) { return test::WebSocket(server->port(), "/setup/" + id + "/terminal"); }
  // The registered set-up terminals whose process has not ended.
  std::size_t running() {
    // The lock is held for the whole count, so no terminal can be added or end halfway through.
    auto inner = state.lock();
    std::size_t n = 0;
    // Adds one for each entry that is present, is a set-up terminal and has no end time. Ordinary
    // panes have no `setup` and count as zero.
    for (const auto& [id, t] : inner->terminals) n += t && t->setup && !t->setup->ended;
    return n;
  }
  // Returns a shared pointer, so the terminal stays alive after the lock is released even if it is
  // removed from the map; an unknown id gives null.
  std::shared_ptr<server::terminals::Terminal> terminal(const std::string& id) {
    auto inner = state.lock();
    auto it = inner->terminals.find(id);
    return it == inner->terminals.end() ? nullptr : it->second;
  }
};

using test::read_until;

bool is_exit(const Json& frame) { return frame["t"] == "x"; }

// Waits for the next "engines.updated" on the activity stream.
bool engines_updated(test::EventStream& stream) {
  // Other events are skipped. The ten seconds apply to each wait, not to the whole loop, and a
  // wait that yields nothing ends it with false.
  while (auto event = stream.next(10s))
    if ((*event)["type"] == "engines.updated") return true;
  return false;
}

TEST(SetupTerminals, RunTheOverrideInTheHomeFolderAndEndWithAnAnnouncedRefresh) {
  // Removed from the test's own environment so that an inherited value cannot reach the shell:
  // `${PROMPT_EOL_MARK-unset}` prints "unset" only when the variable does not exist, and an empty
  // one would print nothing.
  test::ScopedEnv no_mark("PROMPT_EOL_MARK", std::nullopt);
  std::string command =
      "printf 'id=%s\\n' \"$CORVELANE_PANE_ID\"; pwd; echo \"profile=$SETUP_PROFILE\"; "
      "echo \"mark=${PROMPT_EOL_MARK-unset}\"; " +
      std::string(kWaitsForALine) + "; exit 3";
  Setups p(Setups::Env{{kClaudeOverride, command}});
  // "-lc" makes bash a login shell: it reads the home folder's .profile.
  test::write_file(p.server->home() / ".profile", "export SETUP_PROFILE=read\n");
  test::EventStream activity(p.server->port(), "/activity/stream");
  // This event must be consumed here, or the wait after the exit would be satisfied by it and
  // prove nothing.
  ASSERT_TRUE(engines_updated(activity));  // the stream's first event

  Json answer = ok(p.start("claude", "install"));
  ASSERT_EQ(answer.size(), 2u) << answer;
  EXPECT_EQ(answer["command"], command);
  std::string id = answer["id"];
  ASSERT_EQ(id.size(), 36u);
  auto ws = p.open(id);
  ASSERT_EQ(ws.status(), 101);
  std::string home = fs::canonical(p.server->home()).string();
  std::string out;
  // Output may arrive in pieces, so finding "mark=" is not enough: the line is complete only when
  // a newline follows it.
  auto printed = [&] {
    auto mark = out.find("mark=");
    return mark != std::string::npos && out.find('\n', mark) != std::string::npos;
  };
  ASSERT_TRUE(read_until(ws, [&](const Json&) { return printed(); }, &out)) << out;
  // The script prints bare newlines; the terminal turns each into "\r\n" on output.
  EXPECT_NE(out.find("id=" + id + "\r\n" + home + "\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("profile=read\r\nmark=unset"), std::string::npos) << out;
  // Typed text goes straight to the process; a line end changes no pane.
  ASSERT_TRUE(ws.send(R"({"t":"i","d":"go\r"})"));
  std::optional<Json> exit;
  ASSERT_TRUE(read_until(ws, [&](const Json& f) {
    if (is_exit(f)) exit = f;
    return exit.has_value();
  }, &out));
  EXPECT_EQ(*exit, (Json{{"code", 3}, {"t", "x"}}));
  EXPECT_NE(out.find("got=go"), std::string::npos) << out;
  EXPECT_TRUE(p.list(Table::panes).empty());
  // Nothing changed, and still the end is announced.
  EXPECT_TRUE(engines_updated(activity));

  // The socket stays open.
  ASSERT_TRUE(ws.send(R"({"t":"i","d":"more\r"})"));
  // Input after the end is answered with an error frame, which also shows that the connection is
  // still served.
  auto reply = ws.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Json::parse(*reply), (Json{{"message", "Pane is not running"}, {"status", 409}, {"t", "e"}}));

  // A later viewer gets the replay, then the exit frame.
  auto late = p.open(id);
  auto history = late.next();
  ASSERT_TRUE(history);
  // The replay is one output frame holding the entire scrollback, so it is compared with the
  // terminal's own copy.
  EXPECT_EQ(Json::parse(*history), (Json{{"d", p.terminal(id)->scrollback.str()}, {"t", "o"}}));
  EXPECT_NE(Json::parse(*history)["d"].get<std::string>().find("got=go"), std::string::npos);
  auto again = late.next();
  ASSERT_TRUE(again);
  EXPECT_EQ(Json::parse(*again), (Json{{"code", 3}, {"t", "x"}}));

  // Never saved, never given a hook token.
  server::terminals::wait_saves();
  // Pending saves are waited for first; otherwise a log written a moment later would escape this
  // check.
  EXPECT_FALSE(fs::exists(server::terminals::log_path(p.state.data_dir, id)));
  EXPECT_TRUE(p.terminal(id)->hook_token.empty());
}

TEST(SetupTerminals, PaneAndSetupIdsNeverCross) {
  Setups p(Setups::Env{{kClaudeOverride, kWaitsForALine}});
  std::string setup = p.started();
  std::string pane = p.make({{"kind", "shell"}})["pane"]["id"];
  // Three ids that must not resolve: a pane's on the set-up route, a set-up terminal's on the pane
  // route, and a fresh one registered nowhere. Each handshake is refused with the same 404 body,
  // so the answer does not tell that the id exists elsewhere.
  for (const auto& target : {"/setup/" + pane + "/terminal", "/panes/" + setup + "/terminal",
                             "/setup/" + server::uid() + "/terminal"}) {
    test::WebSocket ws(p.server->port(), target);
    EXPECT_EQ(ws.status(), 404) << target;
    EXPECT_EQ(Json::parse(ws.body()), (Json{{"error", "Not found"}})) << target;
  }
  // The same id opens on its own route, so the refusal above came from the route and not from a
  // terminal that was gone.
  EXPECT_EQ(p.open(setup).status(), 101);
}

TEST(SetupTerminals, RefusalsRegisterNothing) {
  // Clears any inherited override for claude, which the first case needs; only codex has one here.
  test::ScopedEnv no_claude(kClaudeOverride, std::nullopt);
  Setups p(Setups::Env{{"CORVELANE_SETUP_COMMAND_CODEX", "true"}});
  struct Case {
    std::string body;  // raw JSON text
    std::string error;
  } cases[] = {
      {R"({"engine":"claude","action":"login"})", "Test setup requires an explicit command override"},
      {R"({"engine":"codex","action":"upgrade"})", "Unknown setup engine or action"},
      {R"({"engine":"codex","action":"Install"})", "Unknown setup engine or action"},
      {R"({"engine":"codex ","action":"login"})", "Unknown setup engine or action"},
      {R"({"engine":")" + std::string(32, 'c') + R"(","action":"login"})", "Unknown setup engine or action"},
      {R"({"engine":")" + std::string(33, 'c') + R"(","action":"login"})", "Invalid engine"},
      {R"({"engine":"codex","action":")" + std::string(33, 'l') + R"("})", "Invalid action"},
      {R"({"engine":"codex","action":"install","x":1})", "Unknown field"},
      {R"({"engine":" ","action":"login"})", "Invalid engine"},
      {R"({"engine":"co\u0000dex","action":"login"})", "Invalid engine"},
      {R"({"engine":5,"action":"login"})", "Invalid engine"},
      {R"({"engine":"codex"})", "Invalid action"},
      {R"({})", "Invalid engine"},
      {R"([1])", "Expected a JSON object"},
      {R"({"engine":)", "Expected a valid JSON body"},
  };
  // Bodies are sent as raw text because some are not valid JSON. The pairs at the length limit
  // show the order of checks: 32 characters pass the field check and fail as an unknown pair,
  // while 33 already fail as an invalid field.
  for (const auto& c : cases) {
    auto res = p.client().request("POST", "/setup", c.body, {{"Content-Type", "application/json"}});
    expect_error(res, 400, c.error, c.body);
  }
  // HOME is tried as a folder that does not exist, as an empty string and, with the empty
  // optional, as not set at all.
  for (std::optional<std::string> home : {std::optional<std::string>((p.work / "missing").string()),
                                           std::optional<std::string>(""), std::optional<std::string>()}) {
    // Lives for one round only, so HOME is back to its former value for the start that must
    // succeed at the end.
    test::ScopedEnv no_home("HOME", home);
    expect_error(p.start("codex", "login"), 400, "Home directory unavailable", home.value_or("HOME unset"));
  }
  EXPECT_TRUE(p.state.lock()->terminals.empty());
  // The known pair with its override starts.
  Json answer = ok(p.start("codex", "login"));
  EXPECT_EQ(answer["command"], "true");
}

TEST(SetupTerminals, AtMostFourRunAndAnEndedOneMakesRoom) {
  Setups p(Setups::Env{{kClaudeOverride, kWaitsForALine}});
  std::vector<std::string> ids;
  // Each command blocks on its `read`, so all four stay running until a test sends a line.
  for (int i = 0; i < 4; ++i) ids.push_back(p.started());
  expect_error(p.start("claude", "login"), 429, "At most four setup terminals can run at once", "fifth");
  EXPECT_EQ(p.running(), 4u);
  auto ws = p.open(ids[1]);
  ASSERT_TRUE(ws.send(R"({"t":"i","d":"done\r"})"));
  // The count is checked right after the exit frame, so the end time has to be recorded before
  // viewers are told of the exit.
  ASSERT_TRUE(read_until(ws, is_exit));
  EXPECT_EQ(p.running(), 3u);
  ids.push_back(p.started());
  EXPECT_EQ(ids.back().size(), 36u);
  // Four are running again, yet codex gets 400 and not 429: a missing override is reported ahead
  // of the limit.
  expect_error(p.start("codex", "login"), 400, "Test setup requires an explicit command override", "codex");
  expect_error(p.start("claude", "login"), 429, "At most four setup terminals can run at once", "again");
  EXPECT_EQ(p.running(), 4u);
}

TEST(SetupTerminals, ConcurrentStartsNeverMakeFive) {
  Setups p(Setups::Env{{kClaudeOverride, kWaitsForALine}});
  // Atomic because twelve threads add to them. Any other status counts in neither, so the expected
  // 4 and 8 also show that all twelve requests got one of the two answers.
  std::atomic<int> accepted = 0, refused = 0;
  std::vector<std::thread> starts;
  for (int i = 0; i < 12; ++i) {
    starts.emplace_back([&] {
      auto res = p.start("claude", "login");
      if (res.status == 200) ++accepted;
      else if (res.status == 429) ++refused;
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ(refused, 8);
  // Counts the registered terminals as well as the answers, so a fifth one started behind a
  // refusal would be noticed.
  EXPECT_EQ(p.running(), 4u);
}

TEST(SetupTerminals, AnEndedOneIsAttachableUntilItsExpiry) {
  Setups p(Setups::Env{{kClaudeOverride, "exit 7"}});
  std::string id = p.started();
  // The real end has to be recorded before the test moves it, or the exit could overwrite the time
  // set below.
  ASSERT_TRUE(until([&] { return p.running() == 0; }));
  // Moves the end time into the past under the state lock, so the expiry is tested without waiting
  // for it.
  auto set_ended = [&](Clock::duration ago) {
    auto inner = p.state.lock();
    inner->terminals.at(id)->setup->ended = Clock::now() - ago;
  };
  // One second short of the limit: the poll at 599 seconds keeps the terminal, and the one at 600
  // removes it.
  set_ended(599s);
  server::terminals::poll_terminals(p.state);
  auto before = p.open(id);
  ASSERT_EQ(before.status(), 101);
  // The first frame is the replay, which comes before the exit frame.
  ASSERT_TRUE(before.next());
  auto exit = before.next();
  ASSERT_TRUE(exit);
  EXPECT_EQ(Json::parse(*exit), (Json{{"code", 7}, {"t", "x"}}));

  set_ended(600s);
  server::terminals::poll_terminals(p.state);
  EXPECT_FALSE(p.terminal(id));
  auto after = p.open(id);
  EXPECT_EQ(after.status(), 404);
  EXPECT_EQ(Json::parse(after.body()), (Json{{"error", "Not found"}}));
}

}  // namespace

// The agent hook receiver through the running server: the token, the error table, the status,
// resume id and title rules, and the hook settings file's own command reaching the pane.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../code/panes_fixture.hpp"
#include "server/core/process.hpp"
#include "server/terminals/start.hpp"
#include "server/terminals/status.hpp"
#include "server/terminals/terminal.hpp"

namespace {

using namespace panes_test;

struct Hooks : Panes {
  test::TempDir scripts{"corvelane-hook-scripts"};
  std::string id, token;

  Hooks() {
    fs::path agent = scripts / "agent";
    test::write_file(agent, "#!/bin/bash\necho ready\nexec sleep 600\n");
    fs::permissions(agent, fs::perms::owner_all);
    install("claude", agent);
    add_agent();
  }
  // Creates a new running agent pane and makes it the one the helpers address.
  void add_agent() {
    id = make({{"kind", "agent"}, {"engine", "claude"}})["pane"]["id"];
    token = current_token();
  }
  std::string current_token() {
    auto inner = state.lock();
    auto t = inner->terminals.find(id);
    return t == inner->terminals.end() ? std::string() : t->second->hook_token;
  }
  test::HttpResponse post(const std::string& event, const Json& payload, const std::string& with_token) {
    return client().post("/hooks/" + id + "/" + event + "?token=" + with_token, payload);
  }
  test::HttpResponse hook(const std::string& event, const Json& payload = Json::object()) {
    return post(event, payload, token);
  }
  bool hooks_seen() {
    auto inner = state.lock();
    return inner->terminals.at(id)->hooks_seen;
  }
  std::size_t notices() { return list(Table::notifications).size(); }
};

// Every file or folder under the data folder's "hooks" whose path names `id`.
std::vector<std::string> hook_files_naming(const fs::path& data_dir, const std::string& id) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(data_dir / "hooks", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().string().find(id) != std::string::npos) found.push_back(it->path().string());
  return found;
}

// What the hook configuration of `event` in `folder` answers when curl posts with it, as an
// agent's hook does: the HTTP status.
std::string post_as_hook(const fs::path& folder, const std::string& event) {
  return test::sh("/usr/bin/curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' "
                  "--data-binary '{}' -K '" + (folder / (event + ".curl")).string() + "'");
}

TEST(Hooks, StopGivesDoneWithOneNotification) {
  Hooks h;
  ASSERT_EQ(h.get(Table::panes, h.id)["title"], "New agent");
  ASSERT_EQ(h.hook("Stop").status, 204);
  EXPECT_EQ(h.get(Table::panes, h.id)["status"], "done");
  EXPECT_EQ(h.notices(), 1u);
  EXPECT_EQ(h.hook("Stop").status, 204);
  EXPECT_EQ(h.notices(), 1u);
  EXPECT_FALSE(h.hooks_seen());
}

TEST(Hooks, ErrorTableAndTokensChangeNothing) {
  Hooks h;
  Json before = h.get(Table::panes, h.id);
  auto c = h.client();
  std::string stop = "/hooks/" + h.id + "/Stop?token=" + h.token;
  auto plain = c.request("POST", stop, "{}", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(plain.status, 400) << plain.body;
  expect_error(c.request("POST", stop, "not json", {{"Content-Type", "application/json"}}), 400,
               "Expected a valid JSON body");
  expect_error(c.post(stop, Json::array()), 400, "Expected a JSON object");
  expect_error(c.post("/hooks/nothing/Start", Json::object()), 400, "Unknown hook event");
  expect_error(c.request("POST", "/hooks/nothing/Start", "x", {{"Content-Type", "application/json"}}), 400,
               "Expected a valid JSON body");
  expect_error(c.post("/hooks/nothing/Stop?token=" + h.token, Json::object()), 404, "Not found");
  auto shell = h.make({{"kind", "shell"}})["pane"]["id"].get<std::string>();
  expect_error(c.post("/hooks/" + shell + "/Stop", Json::object()), 400, "Hooks require an agent pane");
  expect_error(c.post("/hooks/" + h.id + "/Stop", Json::object()), 404, "Not found");
  expect_error(h.post("Stop", Json::object(), std::string(h.token.size(), 'a')), 404, "Not found");
  expect_error(h.post("Stop", Json::object(), h.token + "a"), 404, "Not found");
  EXPECT_EQ(h.get(Table::panes, h.id), before);

  // A restart makes a new token; the old one no longer reaches the pane.
  {
    auto inner = h.state.lock();
    inner->terminals.at(h.id)->stop();
  }
  ASSERT_TRUE(until([&] { return h.get(Table::panes, h.id)["alive"] == false; }));
  // A late hook of the ended process: 204 and nothing changes.
  Json ended = h.get(Table::panes, h.id);
  EXPECT_EQ(h.hook("Stop").status, 204);
  EXPECT_EQ(h.get(Table::panes, h.id), ended);
  ASSERT_EQ(c.post("/panes/" + h.id + "/restart", Json::object()).status, 200);
  std::string fresh = h.current_token();
  ASSERT_NE(fresh, h.token);
  expect_error(h.hook("Stop"), 404, "Not found");
  EXPECT_EQ(h.post("Stop", Json::object(), fresh).status, 204);
}

TEST(Hooks, ResumeIds) {
  std::string s36(36, 'a'), s300(300, 'b');
  struct Case {
    Json payload;
    Json stored;  // null: left as it was
  } cases[] = {
      {{{"session_id", s36}}, s36},
      {{{"session_id", 5}, {"thread_id", "T"}}, "T"},
      {{{"thread-id", "U"}, {"thread_id", "T"}}, "U"},
      {{{"session_id", s300}, {"thread_id", "T"}}, nullptr},
      {{{"session_id", ""}, {"thread_id", "T"}}, nullptr},
      {{{"session_id", "--dangerously-skip-permissions"}}, nullptr},
      {Json::object(), nullptr},
  };
  Hooks h;
  for (const auto& c : cases) {
    Json before = h.get(Table::panes, h.id);
    ASSERT_EQ(h.hook("SessionStart", c.payload).status, 204) << c.payload;
    Json after = h.get(Table::panes, h.id);
    EXPECT_EQ(after.value("resumeId", Json()), c.stored.is_null() ? before.value("resumeId", Json()) : c.stored)
        << c.payload;
    EXPECT_EQ(after["status"], before["status"]) << c.payload;
  }
  // The option-like id never reaches the next command line.
  ASSERT_EQ(h.hook("SessionStart", {{"session_id", "--dangerously-skip-permissions"}}).status, 204);
  {
    auto inner = h.state.lock();
    inner->terminals.at(h.id)->stop();
  }
  ASSERT_TRUE(until([&] { return h.get(Table::panes, h.id)["alive"] == false; }));
  fs::path agent = h.scripts / "record";
  test::write_file(agent, "#!/bin/bash\necho \"$@\" > " + (h.scripts / "argv").string() + "\nexec sleep 600\n");
  fs::permissions(agent, fs::perms::owner_all);
  h.install("claude", agent);
  ASSERT_EQ(h.client().post("/panes/" + h.id + "/restart", Json::object()).status, 200);
  ASSERT_TRUE(until([&] { return fs::exists(h.scripts / "argv"); }));
  EXPECT_EQ(test::read_file(h.scripts / "argv").find("--dangerously-skip-permissions"), std::string::npos);
}

TEST(Hooks, PromptTitleNotificationsAndQuiet) {
  Hooks h;
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += static_cast<char>('a' + i % 26);
  ASSERT_EQ(h.hook("UserPromptSubmit", {{"prompt", "Fix the login form\r\nmore text"}}).status, 204);
  Json pane = h.get(Table::panes, h.id);
  EXPECT_EQ(pane["title"], "Fix the login form");
  EXPECT_EQ(pane["status"], "working");
  EXPECT_TRUE(h.hooks_seen());
  ASSERT_EQ(h.hook("UserPromptSubmit", {{"prompt", seventy}}).status, 204);
  EXPECT_EQ(h.get(Table::panes, h.id)["title"], "Fix the login form");

  h.add_agent();
  ASSERT_EQ(h.hook("UserPromptSubmit", {{"prompt", seventy}}).status, 204);
  EXPECT_EQ(h.get(Table::panes, h.id)["title"], seventy.substr(0, 60));

  Hooks& n = h;
  n.add_agent();
  ASSERT_EQ(n.hook("Notification", {{"message", "Task finished"}}).status, 204);
  EXPECT_NE(n.get(Table::panes, n.id)["status"], "waiting");
  EXPECT_FALSE(n.hooks_seen());
  ASSERT_EQ(n.hook("Notification", {{"message", "Claude needs your Permission to use Bash"}}).status, 204);
  EXPECT_EQ(n.get(Table::panes, n.id)["status"], "waiting");
  EXPECT_TRUE(n.hooks_seen());

  // After a tool call the screen rules no longer apply: a pass that finds the pane quiet, once its
  // output is in, keeps it working.
  ASSERT_EQ(n.hook("PreToolUse").status, 204);
  EXPECT_EQ(n.get(Table::panes, n.id)["status"], "working");
  auto t = n.state.lock()->terminals.at(n.id);
  ASSERT_TRUE(until([&] {
    std::lock_guard out(t->out);
    return t->scrollback.str().find("ready") != std::string::npos;
  }));
  t->last_output = server::terminals::Clock::now() - 10s;
  server::terminals::poll_terminals(n.state);
  EXPECT_EQ(n.get(Table::panes, n.id)["status"], "working");
}

TEST(Hooks, OriginIsNotCheckedButHostIs) {
  Hooks h;
  auto c = h.client();
  std::string stop = "/hooks/" + h.id + "/Stop?token=" + h.token;
  auto foreign = c.request("POST", stop, "{}", {{"Content-Type", "application/json"}, {"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 204);
  auto host = c.request("POST", stop, "{}", {{"Content-Type", "application/json"}, {"Host", "evil.example"}});
  EXPECT_EQ(host.status, 403);
  auto preflight = c.request("OPTIONS", stop, "",
                             {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "");
}

TEST(Hooks, SettingsFileCommandReachesThePane) {
  Hooks h;
  Json settings = Json::parse(test::read_file(h.state.data_dir / "hooks" / (h.id + ".json")));
  std::string command = settings["hooks"]["Stop"][0]["hooks"][0]["command"];
  fs::path payload = h.scripts / "payload.json";
  test::write_file(payload, R"({"session_id":"from-curl"})");
  test::write_file(h.scripts / "stop.sh", command);
  test::sh("/bin/sh -c \"$(cat stop.sh)\" < payload.json", h.scripts.path());
  Json pane = h.get(Table::panes, h.id);
  EXPECT_EQ(pane["status"], "done");
  EXPECT_EQ(pane["resumeId"], "from-curl");
}

// A codex pane's hook token is on no command line, which every local user can read: not on the
// agent's, nor on curl's when a hook or the notify program posts; both still reach the pane.
TEST(Hooks, CodexHooksCarryTheTokenOnNoCommandLine) {
  Panes p({.env = {{"CORVELANE_CODEX_HOOKS", "1"}}});
  {
    std::lock_guard cache(p.state.engines->cache_mutex);
    p.state.engines->cache.runtime.codex_hook_trust = true;
  }
  p.stub.set("run.sleep", "600");
  std::string id = p.make({{"kind", "agent"}, {"engine", "codex"}})["pane"]["id"];
  std::string token;
  pid_t pid = 0;
  {
    auto inner = p.state.lock();
    auto& t = inner->terminals.at(id);
    token = t->hook_token;
    pid = t->pid.value_or(0);
  }
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(until([&] { return !p.stub.runs().empty(); }));
  auto args = p.stub.runs().front().args;
  std::string cmdline = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_NE(cmdline.find("notify="), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(token), std::string::npos) << cmdline;

  // The notify program, run as codex runs it: its arguments and the payload last.
  std::string notify;
  std::string stop;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-c") continue;
    if (args[i + 1].starts_with("notify=")) notify = args[i + 1].substr(7);
    if (args[i + 1].starts_with("hooks.Stop=")) stop = args[i + 1];
  }
  ASSERT_FALSE(notify.empty());
  ASSERT_FALSE(stop.empty());
  std::vector<std::string> argv = Json::parse(notify);
  argv.push_back(R"({"type":"agent-turn-complete"})");
  test::TempDir scripts{"corvelane-hook-scripts"};
  fs::path seen = scripts / "cmdline";
  // curl's own command line, taken while it runs, goes to `seen`.
  std::string traced = "/bin/sh -c 'cat /proc/$$/cmdline > " + seen.string() + "; exec \"$0\" \"$@\"'";
  for (auto& arg : argv) traced += " '" + arg + "'";
  test::sh(traced);
  EXPECT_TRUE(until([&] { return p.get(Table::panes, id)["status"] == "done"; }));
  EXPECT_EQ(test::read_file(seen).find(token), std::string::npos);

  // A hook command of the settings, in a shell, with its payload on standard input.
  auto begin = stop.find("command=\"") + 9;
  std::string command = Json::parse("\"" + stop.substr(begin, stop.find("\",timeout=") - begin) + "\"");
  EXPECT_EQ(command.find(token), std::string::npos) << command;
  test::write_file(scripts / "payload.json", R"({"session_id":"from-hook"})");
  test::write_file(scripts / "stop.sh", command);
  test::sh("/bin/sh -c \"$(cat stop.sh)\" < payload.json", scripts.path());
  EXPECT_TRUE(until([&] { return p.get(Table::panes, id)["resumeId"] == "from-hook"; }));
}

// A pane's hook files, which hold its token, go with the pane: removed alone, with its tab or
// with its workspace, and removed while a restart of it is asked at the same time.
TEST(Hooks, FilesGoWithTheirPane) {
  Hooks h;
  h.install("codex", h.scripts / "agent");
  auto c = h.client();
  test::TempDir other_work{"corvelane-hook-work"};
  struct Case {
    std::string name, engine;
    bool own_workspace;
    std::function<void(const Json& made)> remove;
  } cases[] = {
      {"a claude pane removed", "claude", false,
       [&](const Json& made) { EXPECT_EQ(c.del("/panes/" + made["pane"]["id"].get<std::string>()).status, 204); }},
      {"a codex pane removed", "codex", false,
       [&](const Json& made) { EXPECT_EQ(c.del("/panes/" + made["pane"]["id"].get<std::string>()).status, 204); }},
      {"its tab removed", "claude", false,
       [&](const Json& made) { EXPECT_EQ(c.del("/tabs/" + made["tab"]["id"].get<std::string>()).status, 204); }},
      {"its workspace removed", "codex", true,
       [&](const Json& made) {
         EXPECT_EQ(c.del("/workspaces/" + made["pane"]["workspaceId"].get<std::string>()).status, 204);
       }},
      {"removed while it is restarted", "claude", false,
       [&](const Json& made) {
         std::string id = made["pane"]["id"];
         {
           auto inner = h.state.lock();
           inner->terminals.at(id)->stop();
         }
         ASSERT_TRUE(until([&] { return h.get(Table::panes, id)["alive"] == false; }));
         std::thread restart([&] { (void)h.client().post("/panes/" + id + "/restart", Json::object()); });
         EXPECT_EQ(c.del("/panes/" + id).status, 204);
         restart.join();
       }},
  };
  for (const auto& k : cases) {
    Json body{{"kind", "agent"}, {"engine", k.engine}};
    if (k.own_workspace) body["workspaceId"] = test::add_workspace(c, other_work.path(), "other")["id"];
    Json made = h.make(body);
    std::string id = made["pane"]["id"];
    ASSERT_FALSE(hook_files_naming(h.state.data_dir, id).empty()) << k.name;
    k.remove(made);
    EXPECT_EQ(hook_files_naming(h.state.data_dir, id), std::vector<std::string>{}) << k.name;
  }
}

// Two starts of one pane at once: whichever is registered, the hook files in place hold its
// token, so the agent's hooks reach the pane; the start refused leaves nothing behind.
TEST(Hooks, TwoStartsAtOnceLeaveTheRunningStartsToken) {
  Hooks h;
  fs::path folder = server::terminals::hook_folder(h.state.data_dir, h.id);
  for (int round = 0; round < 20; ++round) {
    {
      auto inner = h.state.lock();
      inner->terminals.at(h.id)->stop();
    }
    ASSERT_TRUE(until([&] { return h.get(Table::panes, h.id)["alive"] == false; }));
    std::atomic<int> ready{0};
    server::Status results[2];
    auto start = [&](int i) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      results[i] = server::terminals::start(h.state, h.id, std::nullopt);
    };
    std::thread first(start, 0), second(start, 1);
    first.join();
    second.join();
    ASSERT_EQ(static_cast<int>(results[0].has_value()) + static_cast<int>(results[1].has_value()), 1)
        << "round " << round;
    // Every hook of claude and codex, and codex's notify program, posts with the token accepted.
    for (auto event : server::terminals::kHookEvents)
      EXPECT_EQ(post_as_hook(folder, std::string(event)), "204") << event << ", round " << round;
    std::string token = h.current_token();
    EXPECT_NE(test::read_file(folder / "Stop.curl").find("token=" + token + "\""), std::string::npos)
        << "round " << round;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(h.state.data_dir / "hooks"))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{h.id, h.id + ".json"})) << "round " << round;
    if (::testing::Test::HasFailure()) break;
  }
}

// At the server's start no token of an earlier run is accepted: the hook files of every pane (a
// stored one, one whose record is gone, a file a start never put in place) are gone, and a
// file of another name in the hooks folder stays.
TEST(Hooks, AStartOfTheServerClearsTheFilesOfTheRunBefore) {
  Hooks h;
  h.install("codex", h.scripts / "agent");
  (void)h.make({{"kind", "agent"}, {"engine", "codex"}});
  fs::path hooks = h.state.data_dir / "hooks";
  std::string gone = server::uid();
  fs::create_directories(hooks / gone);
  test::write_file(hooks / gone / "Stop.curl", "url = \"http://127.0.0.1:1/hooks/x/Stop?token=t\"\n");
  test::write_file(hooks / (gone + ".json"), "{}");
  test::write_file(hooks / ("." + server::uid()), "url = \"half\"\n");
  test::write_file(hooks / "notes.txt", "mine\n");
  h.restart();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(hooks)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"notes.txt"});
  // A start after it writes its own files, whose token reaches the pane.
  h.install("claude", h.scripts / "agent");
  ASSERT_EQ(h.client().post("/panes/" + h.id + "/restart", Json::object()).status, 200);
  EXPECT_EQ(post_as_hook(server::terminals::hook_folder(h.state.data_dir, h.id), "Stop"), "204");
  EXPECT_EQ(h.get(Table::panes, h.id)["status"], "done");
}

}  // namespace

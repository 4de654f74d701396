// The engine list refresh on a state of its own: detections counted from the stub login shell's
// runs, events read from the activity bus.
#include <sys/stat.h>

#include <algorithm>
#include <ranges>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "server/agents/descriptor.hpp"
#include "server/agents/engines.hpp"
#include "server/agents/probe.hpp"
#include "server/app/serve.hpp"
#include "stub.hpp"
#include "support_impl.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using server::agents::Engines;

// A state with an engine registry outside test mode whose login shell is the stub login shell.
struct Rig {
  test::TempDir dir{"corvelane-refresh"};
  test::Stub shell;
  runtime::Token token;
  server::State state;
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  bus::Receiver<server::Event> events;

  Rig() : state(open()), events(state.lock()->activity.subscribe()) {
    fs::create_directories(dir / "bin");
    shell.set("path", (dir / "bin").string());
    set("SHELL", CORVELANE_STUB_SHELL);
    set("STUB_CONTROL", shell.control().string());
    set("HOME", (dir / "home").string());
    for (auto name : {"CORVELANE_CLAUDE_BIN", "CORVELANE_CODEX_BIN", "CORVELANE_GEMINI_BIN", "CORVELANE_OPENCODE_BIN"})
      env.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
  }
  server::State open() {
    auto opened = server::app::open_state(dir / "data" / "corvelane.db", token);
    if (!opened) throw std::runtime_error("open_state failed");
    opened->engines = std::make_shared<Engines>("user", "/usr/bin:/bin", false);
    return *opened;
  }
  void set(const std::string& name, const std::string& value) {
    env.push_back(std::make_unique<test::ScopedEnv>(name, value));
  }
  Engines& engines() { return *state.engines; }
  std::size_t detections() const { return shell.runs().size(); }
  void refresh(bool force, bool announce) { test::run_to_end(Engines::refresh(state, force, announce), 2); }
  std::vector<Json> published() { return test::drain(events); }
  std::optional<std::chrono::steady_clock::time_point> refreshed_at() {
    std::lock_guard lock(engines().cache_mutex);
    return engines().cache.refreshed_at;
  }
};

Json updated(const Json& list) { return Json{{"type", "engines.updated"}, {"engines", list}}; }

TEST(EnginesRefresh, FirstDetectionStoresMirrorsAndPublishesTheFourDescriptors) {
  Rig rig;
  rig.shell.set("path", (rig.dir / "bin").string() + ":/usr/bin:/bin");
  test::write_file(rig.dir / "home/.codex/config.toml", "model = \"gpt-local\"\n");
  rig.refresh(false, false);
  auto list = rig.engines().list();
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> ids;
  for (auto& d : list) ids.push_back(d["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "gemini", "opencode"}));
  EXPECT_EQ(list[1]["models"], Json::parse(R"([{"id":"gpt-local","name":"gpt-local"}])"));
  EXPECT_EQ(list[1]["defaultModel"], "gpt-local");
  EXPECT_EQ(rig.engines().runtime().path, (rig.dir / "bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(rig.state.lock()->engine_list, list);
  EXPECT_EQ(rig.published(), std::vector<Json>{updated(list)});
  EXPECT_EQ(rig.detections(), 1u);
}

TEST(EnginesRefresh, FreshnessDecidesWhetherToDetectAndAnnounceDecidesWhetherToPublish) {
  struct Case {
    bool force, announce;
    std::size_t detections;  // beyond the first
    bool publishes;
  } cases[] = {
      {false, false, 0, false},
      {true, false, 1, false},
      {false, true, 0, true},
      {true, true, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "force " << c.force << ", announce " << c.announce);
    Rig rig;
    rig.refresh(false, false);
    auto list = rig.engines().list();
    auto first = rig.refreshed_at();
    rig.published();
    rig.state.lock()->engine_list = Json::array();  // shows whether a detection rewrote the mirror
    rig.refresh(c.force, c.announce);
    EXPECT_EQ(rig.detections(), 1 + c.detections);
    EXPECT_EQ(rig.published(), c.publishes ? std::vector<Json>{updated(list)} : std::vector<Json>{});
    EXPECT_EQ(rig.refreshed_at() != first, c.detections == 1);
    EXPECT_EQ(rig.state.lock()->engine_list, c.detections == 1 ? list : Json::array());
  }
}

TEST(EnginesRefresh, CallsThatWaitedBehindADetectionFindItFresh) {
  using namespace boost::asio::experimental::awaitable_operators;
  Rig rig;
  rig.shell.set("login.sleep", "0.5");
  // Two first callers of `ready`, and a forced call behind them: one detection, one event.
  auto three = [&]() -> boost::asio::awaitable<void> {
    auto a = Engines::ready(rig.state);
    auto b = Engines::ready(rig.state);
    auto c = Engines::refresh(rig.state, true, false);
    auto all = std::move(a) && std::move(b) && std::move(c);
    co_await std::move(all);
  };
  test::run_to_end(three(), 2);
  EXPECT_EQ(rig.detections(), 1u);
  EXPECT_EQ(rig.published().size(), 1u);
}

// Runs a refresh and gives it up once `ready` holds (checked every 20 ms); then the next refresh.
// The refresh ends at once when given up: it does not wait for a probe to run to its limit.
void abandon_when(Rig& rig, const std::function<bool()>& ready) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::chrono::steady_clock::time_point given_up;
  auto race = [&]() -> boost::asio::awaitable<std::size_t> {
    auto refresh = Engines::refresh(rig.state, true, true);
    auto waiting = [&]() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      do {
        timer.expires_after(20ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      } while (!ready());
      timer.expires_after(100ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
      given_up = std::chrono::steady_clock::now();
    };
    auto raced = std::move(refresh) || waiting();
    auto which = co_await std::move(raced);
    co_return which.index();
  };
  EXPECT_EQ(test::run_co(race(), 2), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - given_up, server::agents::kProbeLimit)
      << "the abandoned refresh waited for its probe";
  EXPECT_EQ(rig.engines().list(), Json::array());
  EXPECT_FALSE(rig.refreshed_at());
  EXPECT_EQ(rig.published(), std::vector<Json>{});
  EXPECT_EQ(rig.state.lock()->engine_list, Json::array());
}

TEST(EnginesRefresh, AnAbandonedRefreshStoresNothingAndLeavesNoChild) {
  {
    SCOPED_TRACE("waiting for the refresh lock");
    Rig rig;
    auto held = rig.engines().refresh_lock.try_lock();
    ASSERT_TRUE(held);
    abandon_when(rig, [] { return true; });
    held->release();
    rig.refresh(false, false);
    EXPECT_EQ(rig.engines().list().size(), 4u);
  }
  {
    SCOPED_TRACE("the login-shell probe");
    Rig rig;
    rig.shell.set("login.sleep", "600");
    abandon_when(rig, [&] { return rig.detections() == 1; });
    EXPECT_TRUE(test::eventually_gone(rig.shell.runs()[0].pid));
    fs::remove(rig.shell.control() / "login.sleep");
    rig.refresh(false, false);
    EXPECT_EQ(rig.engines().list().size(), 4u);
  }
  {
    SCOPED_TRACE("the descriptor checks");
    Rig rig;
    test::Stub agent;
    agent.set("version.sleep", "600");
    rig.set("CORVELANE_CLAUDE_BIN", CORVELANE_STUB_AGENT);
    rig.set("STUB_CONTROL", agent.control().string());  // the login shell's run is recorded there too
    agent.set("path", (rig.dir / "bin").string());
    // The login shell, then claude's version, help and login state.
    abandon_when(rig, [&] { return agent.runs().size() == 4; });
    for (auto& run : agent.runs()) EXPECT_TRUE(test::eventually_gone(run.pid));
    fs::remove(agent.control() / "version.sleep");
    rig.refresh(false, false);
    EXPECT_EQ(rig.engines().list()[0]["version"], "stub-agent 1.0.0");
  }
  {
    SCOPED_TRACE("the catalogue job");
    Rig rig;
    auto fifo = rig.dir / "home/.codex/config.toml";
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    abandon_when(rig, [&] { return rig.detections() == 1; });
    // Releases the blocked reader of the pool; its result is dropped.
    test::write_file(fifo, "model = \"late\"\n");
    fs::remove(fifo);
    rig.refresh(false, false);
    EXPECT_EQ(rig.engines().list()[1]["defaultModel"], "gpt-5.4");
  }
}

TEST(EnginesRefresh, HelpTextsSetTheFlagsAndAHelpProbeThatTimesOutClearsThem) {
  Rig rig;
  test::Stub agent;
  rig.set("CORVELANE_CLAUDE_BIN", CORVELANE_STUB_AGENT);
  rig.set("STUB_CONTROL", agent.control().string());
  agent.set("path", (rig.dir / "bin").string());
  agent.set("help.out", "Usage: claude [--effort level] --dangerously-bypass-hook-trust --no-daemon\n");
  rig.refresh(true, false);
  auto runtime = rig.engines().runtime();
  EXPECT_TRUE(runtime.claude_effort);
  EXPECT_FALSE(runtime.codex_hook_trust) << "only codex's help text counts for the codex flags";
  EXPECT_EQ(runtime.binaries.at("claude"), fs::canonical(CORVELANE_STUB_AGENT));
  agent.set("help.sleep", "600");
  rig.refresh(true, false);
  EXPECT_FALSE(rig.engines().runtime().claude_effort);
  for (auto& run : agent.runs()) EXPECT_TRUE(test::eventually_gone(run.pid));
}

TEST(EnginesRefresh, TheMonitorDetectsAtOnceAndEndsWithTheShutdownToken) {
  Rig rig;
  rig.shell.set("login.sleep", "600");
  // The monitor pauses 60 s between detections: one that paused first has not detected by half that.
  const auto began = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point cancelled;
  auto stop = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (rig.detections() == 0 && std::chrono::steady_clock::now() - began < 30s) {
      timer.expires_after(20ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_EQ(rig.detections(), 1u) << "the monitor did not detect at once";
    cancelled = std::chrono::steady_clock::now();
    rig.token.cancel();
  };
  auto both = [&]() -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto monitor = Engines::monitor(rig.state);
    auto all = std::move(monitor) && stop();
    co_await std::move(all);
  };
  // Detecting at once: the monitor's first detection had begun when the token ended it; ending with
  // the token: it did not wait for the sleeping login shell's probe to run to its limit.
  test::run_to_end(both(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, server::agents::kProbeLimit)
      << "the monitor waited for its probe";
  EXPECT_EQ(rig.engines().list(), Json::array());
  EXPECT_TRUE(test::eventually_gone(rig.shell.runs()[0].pid));
}

TEST(EnginesFindBinary, TakesTheNamedProgramOrTheFirstExecutableOnAbsolutePathFolders) {
  test::TempDir dir("corvelane-find");
  auto make = [&](const std::string& rel, fs::perms perms) {
    test::write_file(dir / rel, "#!/bin/sh\n");
    fs::permissions(dir / rel, perms);
    return fs::canonical(dir / rel);
  };
  const auto exec = fs::perms::owner_all, plain = fs::perms::owner_read | fs::perms::owner_write;
  auto named = make("named/prog", exec);
  make("plain/prog", plain);
  make("plain/claude", plain);
  auto first = make("a/claude", exec);
  make("b/claude", exec);
  fs::create_directories(dir / "folder/claude");
  fs::create_directories(dir / "links");
  fs::create_symlink(first, dir / "links/claude");
  fs::create_directories(dir / "cwd");
  make("cwd/claude", exec);
  fs::current_path(dir / "cwd");
  const std::string a = (dir / "a").string(), b = (dir / "b").string();
  struct Case {
    const char* what;
    std::optional<std::string> variable;
    std::string path;
    bool test_mode;
    std::optional<fs::path> expected;
  } cases[] = {
      {"the named program", (dir / "named/prog").string(), a, false, named},
      {"the named program in test mode", (dir / "named/prog").string(), "", true, named},
      {"a mode-644 file falls back to PATH", (dir / "plain/prog").string(), a, false, first},
      {"a folder falls back to PATH", (dir / "folder").string(), a, false, first},
      {"nothing named in test mode", std::nullopt, a, true, std::nullopt},
      {"the first folder wins", std::nullopt, a + ":" + b, false, first},
      {"mode 644 and a folder are passed over", std::nullopt,
       (dir / "plain").string() + ":" + (dir / "folder").string() + ":" + b, false, fs::canonical(dir / "b/claude")},
      {"a link is resolved", std::nullopt, (dir / "links").string(), false, first},
      {"relative folders are never searched", std::nullopt, ".::cwd", false, std::nullopt},
      {"not found", std::nullopt, "/nonexistent", false, std::nullopt},
  };
  for (const auto& c : cases) {
    test::ScopedEnv variable("CORVELANE_CLAUDE_BIN", c.variable);
    EXPECT_EQ(server::agents::find_binary(c.path, "claude", c.test_mode), c.expected) << c.what;
  }
  fs::current_path("/");
}

TEST(EnginesDescriptor, VersionIsTheFirstLineOfASuccessfulAnswer) {
  struct Case {
    std::optional<server::agents::ProbeAnswer> answer;
    std::optional<std::string> expected;
  } cases[] = {
      {server::agents::ProbeAnswer{true, "2.1.0 (Claude Code)\nmore"}, "2.1.0 (Claude Code)"},
      {server::agents::ProbeAnswer{true, "codex-cli 0.9\r\nx"}, "codex-cli 0.9"},
      {server::agents::ProbeAnswer{true, "only on stderr"}, "only on stderr"},
      {server::agents::ProbeAnswer{false, "1.0"}, std::nullopt},
      {server::agents::ProbeAnswer{true, ""}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server::agents::version_line(c.answer), c.expected);
}

TEST(EnginesDescriptor, AMissingProgramLeavesVersionOutButKeepsTheCommands) {
  server::agents::Runtime runtime;
  auto [descriptor, help] = test::run_co(server::agents::check_engine("gemini", runtime, false));
  EXPECT_EQ(descriptor.dump(),
            R"({"auth":null,"defaultModel":"","efforts":["medium"],"id":"gemini",)"
            R"("installCommand":"npm install -g @google/gemini-cli","installed":false,"loginCommand":"gemini",)"
            R"("models":[],"name":"Gemini"})");
  EXPECT_EQ(help, "");
}

TEST(EnginesTestModeWarning, NamesTheTemporaryHomeOnce) {
  test::TempDir home("corvelane-warn");
  test::ScopedEnv fake("CORVELANE_FAKE_ENGINE", std::nullopt);
  test::ScopedEnv home_var("HOME", home.path().string());
  test::LogCapture logs;
  auto engines = Engines::create();
  ASSERT_TRUE(engines->test_mode);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARN ")) << lines[0];
  EXPECT_NE(lines[0].find(fs::canonical(home.path()).string()), std::string::npos) << lines[0];
}

}  // namespace

namespace {

TEST(EnginesLoginPath, ABannerAndStandardErrorLeaveThePathOnTheLastLine) {
  Rig rig;
  rig.shell.set("login.out", "Welcome back\n");
  rig.shell.set("login.err", "bash: no job control in this shell\n");
  rig.shell.set("path", "/opt/agents/bin:/usr/bin:/bin");
  rig.refresh(false, false);
  EXPECT_EQ(rig.engines().runtime().path, "/opt/agents/bin:/usr/bin:/bin");
  auto runs = rig.shell.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].session, runs[0].pid) << "the shell leads a session of its own";
}

TEST(EnginesLoginPath, AFailingOrSilentShellKeepsThePath) {
  struct Case {
    const char* what;
    const char* file;
    const char* content;
  } cases[] = {
      {"exit 1", "login.exit", "1"},
      {"a PATH of nothing", "path", ""},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.shell.set(c.file, c.content);
    rig.refresh(false, false);
    EXPECT_EQ(rig.engines().runtime().path, "/usr/bin:/bin") << c.what;
  }
}

TEST(EnginesLoginPath, RealBashReadsTheProfileWithoutATerminal) {
  Rig rig;
  rig.set("SHELL", "/bin/bash");
  fs::create_directories(rig.dir / "home/extra");
  test::write_file(rig.dir / "home/.profile", "PATH=\"$HOME/extra:$PATH\"\necho 'profile says hello'\n");
  rig.refresh(false, false);
  EXPECT_TRUE(rig.engines().runtime().path.starts_with((rig.dir / "home/extra").string() + ":"))
      << rig.engines().runtime().path;
}

TEST(EnginesDescriptor, VersionRulesOfARealRun) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> control;
    std::optional<std::string> expected;
  } cases[] = {
      {"the default line", {}, "stub-agent 1.0.0"},
      {"two lines give the first", {{"version.out", "1.2.3\r\nbuilt today\n"}}, "1.2.3"},
      {"standard error when standard output is empty", {{"version.out", ""}, {"version.err", "v9 on stderr\n"}},
       "v9 on stderr"},
      {"exit 1 gives none", {{"version.exit", "1"}}, std::nullopt},
      {"nothing printed gives none", {{"version.out", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    test::Stub agent;
    for (auto& [name, content] : c.control) agent.set(name, content);
    test::ScopedEnv control("STUB_CONTROL", agent.control().string());
    server::agents::Runtime runtime;
    runtime.path = "/usr/bin:/bin";
    runtime.binaries["gemini"] = CORVELANE_STUB_AGENT;
    auto [descriptor, help] = test::run_co(server::agents::check_engine("gemini", runtime, false));
    auto version = descriptor.contains("version") ? std::optional<std::string>(descriptor["version"]) : std::nullopt;
    EXPECT_EQ(version, c.expected) << c.what;
    EXPECT_EQ(help, "") << "gemini asks no help";
    auto runs = agent.runs();
    ASSERT_EQ(runs.size(), 1u) << c.what;
    EXPECT_EQ(runs[0].var("PATH"), "/usr/bin:/bin");
  }
}

TEST(EnginesDescriptor, AVersionThatHangsIsLeftOutAndKilled) {
  test::Stub agent;
  agent.set("version.sleep", "600");
  test::ScopedEnv control("STUB_CONTROL", agent.control().string());
  server::agents::Runtime runtime;
  runtime.binaries["codex"] = CORVELANE_STUB_AGENT;
  auto [descriptor, help] = test::run_co(server::agents::check_engine("codex", runtime, false));
  EXPECT_FALSE(descriptor.contains("version"));
  EXPECT_EQ(help, "Usage: stub-agent [options] [prompt]");
  for (auto& run : agent.runs()) EXPECT_TRUE(test::eventually_gone(run.pid));
}

TEST(EnginesRefresh, AllProbesRunSideBySide) {
  Rig rig;
  test::Stub agent;
  rig.set("STUB_CONTROL", agent.control().string());
  agent.set("path", (rig.dir / "bin").string());
  agent.set("version.sleep", "1.5");
  agent.set("help.sleep", "1.5");
  for (auto name : {"CORVELANE_CLAUDE_BIN", "CORVELANE_CODEX_BIN", "CORVELANE_GEMINI_BIN", "CORVELANE_OPENCODE_BIN"})
    rig.set(name, CORVELANE_STUB_AGENT);
  rig.refresh(false, false);
  auto runs = agent.runs();
  EXPECT_EQ(runs.size(), 10u);  // the login shell, four versions, two help texts, three login states
  for (auto& d : rig.engines().list()) EXPECT_EQ(d["version"], "stub-agent 1.0.0") << d["id"];
  // Side by side: every one of the six sleeping probes had begun before the first of them woke.
  std::vector<const test::Stub::Run*> slept;
  for (auto& run : runs)
    if (run.slept) slept.push_back(&run);
  ASSERT_EQ(slept.size(), 6u);
  auto last_began = std::ranges::max(slept | std::views::transform([](auto* r) { return r->began; }));
  auto first_woke = std::ranges::min(slept | std::views::transform([](auto* r) { return *r->slept; }));
  EXPECT_LT(last_began, first_woke) << "a probe began only after another had ended";
}

TEST(EnginesRefresh, TheStoredListCarriesEachEnginesLoginState) {
  Rig rig;
  test::Stub agent;
  rig.set("STUB_CONTROL", agent.control().string());
  agent.set("path", (rig.dir / "bin").string());
  for (auto name : {"CORVELANE_CLAUDE_BIN", "CORVELANE_CODEX_BIN", "CORVELANE_GEMINI_BIN", "CORVELANE_OPENCODE_BIN"})
    rig.set(name, CORVELANE_STUB_AGENT);
  agent.set("auth-status.out", R"({"loggedIn":true,"authMethod":"claude.ai","email":"ann@example.org"})");
  agent.set("login-status.err", "Not logged in\n");
  agent.set("login-status.exit", "1");
  agent.set("auth-list.out", "\u25CF  Anthropic oauth\n");
  test::write_file(rig.dir / "home/.gemini/oauth_creds.json", "{}");
  rig.refresh(false, true);
  auto list = rig.engines().list();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["auth"], Json::parse(R"({"account":"ann@example.org","loggedIn":true,"method":"claude.ai"})"));
  EXPECT_EQ(list[1]["auth"], Json::parse(R"({"loggedIn":false})"));
  EXPECT_EQ(list[2]["auth"], Json::parse(R"({"loggedIn":true})"));
  EXPECT_EQ(list[3]["auth"], Json::parse(R"({"loggedIn":true})"));
  EXPECT_EQ(rig.state.lock()->engine_list, list);
  EXPECT_EQ(rig.published(), std::vector<Json>{updated(list)});
}

}  // namespace

namespace {

// Credentials of the shapes the real programs write when they sign in, with tokens and keys that
// no server ever saw. The far-off expiry (2100) keeps every program from trying to refresh them.
const std::string kCodexIdToken =
    "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJlbWFpbCI6ImFubkBleGFtcGxlLm9yZyIsImV4cCI6NDEwMjQ0NDgwMCwiaHR0cHM6Ly9h"
    "cGkub3BlbmFpLmNvbS9hdXRoIjp7ImNoYXRncHRfcGxhbl90eXBlIjoicGx1cyIsImNoYXRncHRfYWNjb3VudF9pZCI6ImFjYy0xIn19.c2ln";

void sign_in_everything(const fs::path& home) {
  test::write_file(home / ".claude/.credentials.json",
                   R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-offline","refreshToken":"sk-ant-ort01-offline",)"
                   R"("expiresAt":4102444800000,"scopes":["user:inference","user:profile"],"subscriptionType":"pro"}})");
  test::write_file(home / ".claude.json",
                   R"({"oauthAccount":{"accountUuid":"00000000-0000-4000-8000-000000000001",)"
                   R"("emailAddress":"ann@example.org","organizationUuid":"00000000-0000-4000-8000-000000000002",)"
                   R"("organizationName":"Acme"}})");
  test::write_file(home / ".codex/auth.json",
                   R"({"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{"id_token":")" + kCodexIdToken +
                       R"(","access_token":")" + kCodexIdToken +
                       R"(","refresh_token":"offline","account_id":"acc-1"},"last_refresh":"2026-12-14T00:00:00Z"})");
  test::write_file(home / ".gemini/oauth_creds.json", R"({"access_token":"offline","expiry_date":4102444800000})");
  test::write_file(home / ".local/share/opencode/auth.json", R"({"anthropic":{"type":"api","key":"sk-ant-offline"}})");
}

// Compares the "auth" of each engine in list order with `expected` (JSON texts; "-" skips one).
// On a loaded machine a program slower than the probe's limit is left without a login state: a
// null where a state was expected counts only when the status command, run again here, is quick.
// Such a null is first given two more refreshes.
void expect_auths(Rig& rig, const std::string& path, const std::vector<std::string>& expected) {
  auto list = rig.engines().list();
  ASSERT_EQ(list.size(), expected.size());
  auto unexpected_null = [&] {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i]["auth"].is_null() && expected[i] != "null" && expected[i] != "-" && list[i]["id"] != "gemini")
        return true;
    return false;
  };
  for (int again = 0; again < 2 && unexpected_null(); ++again) {
    rig.refresh(true, false);
    list = rig.engines().list();
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string id = list[i]["id"];
    const Json& auth = list[i]["auth"];
    if (expected[i] == "-") continue;
    if (auth.is_null() && expected[i] != "null" && id != "gemini") {
      const char* status = id == "claude" ? " auth status" : id == "codex" ? " login status" : " auth list";
      auto start = std::chrono::steady_clock::now();
      test::sh("PATH='" + path + "' '" + (fs::path(CORVELANE_AGENTS_BIN) / id).string() + "'" + status +
               " </dev/null >/dev/null 2>&1 || true");
      if (std::chrono::steady_clock::now() - start >= 2s) continue;
    }
    EXPECT_EQ(auth.dump(), expected[i]) << id;
  }
}

// The four real agent programs, as scripts/setup-agents.sh installs them for `make test`, in a
// fresh home. None reaches for the network to answer its status command; claude is told to leave
// out its optional traffic (telemetry, error reports).
TEST(EnginesRealPrograms, VersionsFlagsAndLoginStatesAreWhatTheProgramsSay) {
  const fs::path bin = CORVELANE_AGENTS_BIN;
  if (!fs::exists(bin / "claude")) GTEST_SKIP() << "scripts/setup-agents.sh has not installed " << bin;
  test::AgentProgramsLock alone(bin);
  Rig rig;
  rig.set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  for (auto name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "CODEX_API_KEY", "GEMINI_API_KEY"})
    rig.env.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
  fs::create_directories(rig.dir / "prefix/bin");
  for (auto id : {"claude", "codex", "gemini", "opencode"}) fs::create_symlink(bin / id, rig.dir / "prefix/bin" / id);
  // codex and gemini start through `#!/usr/bin/env node`: node's folder goes on the PATH too.
  std::string node = test::sh("command -v node");
  node = fs::path(node.substr(0, node.find('\n'))).parent_path().string();
  const std::string path = (rig.dir / "prefix/bin").string() + ":" + node + ":/usr/bin:/bin";
  rig.shell.set("path", path);
  rig.refresh(true, false);
  auto list = rig.engines().list();
  auto runtime = rig.engines().runtime();
  ASSERT_EQ(list.size(), 4u);
  for (auto& descriptor : list) {
    std::string id = descriptor["id"];
    SCOPED_TRACE(id);
    EXPECT_EQ(descriptor["installed"], true);
    EXPECT_EQ(runtime.binaries.at(id), fs::canonical(bin / id));
    auto start = std::chrono::steady_clock::now();
    const std::string run = "PATH='" + path + "' '" + (bin / id).string() + "' --version </dev/null";
    std::string printed = test::sh(run + " 2>/dev/null");
    if (printed.find_first_not_of(" \t\r\n") == std::string::npos) printed = test::sh(run + " 2>&1 >/dev/null");
    bool quick = std::chrono::steady_clock::now() - start < 2s;
    std::string first = printed.substr(0, printed.find('\n'));
    if (!first.empty() && first.back() == '\r') first.pop_back();
    // A program slower than the probe's limit on a loaded machine may be left without a version.
    if (quick || descriptor.contains("version")) EXPECT_EQ(descriptor.value("version", ""), first);
  }
  for (auto [id, flag, value] : {std::tuple{"claude", "--effort", runtime.claude_effort},
                                 std::tuple{"codex", "--dangerously-bypass-hook-trust", runtime.codex_hook_trust},
                                 std::tuple{"codex", "--no-daemon", runtime.codex_no_daemon}}) {
    std::string help = test::sh("PATH='" + path + "' '" + (bin / id).string() + "' --help 2>&1 </dev/null || true");
    EXPECT_EQ(value, help.find(flag) != std::string::npos) << id << " " << flag;
  }
  // claude prints JSON (exit 1 when signed out); codex "Not logged in" (exit 1) or "Logged in
  // using ChatGPT", and with only an API key "API key configured - …", which says neither;
  // opencode lists "0 credentials" or a "●" line per provider and "1 credentials".
  expect_auths(rig, path,
               {R"({"loggedIn":false,"method":"none"})", R"({"loggedIn":false})", R"({"loggedIn":false})", "null"});
  sign_in_everything(rig.dir / "home");
  rig.refresh(true, false);
  expect_auths(rig, path,
               {R"({"account":"ann@example.org","loggedIn":true,"method":"claude.ai"})",
                R"({"loggedIn":true,"method":"ChatGPT"})", R"({"loggedIn":true})", R"({"loggedIn":true})"});
  // What "codex login --with-api-key" writes.
  test::write_file(rig.dir / "home/.codex/auth.json", R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-offline-test-0000"})");
  rig.refresh(true, false);
  expect_auths(rig, path, {"-", "null", "-", "-"});
  // Nothing the probes started is left.
  std::string left;
  EXPECT_TRUE(test::until([&] {
    left = test::sh("ps -eo args | grep -F '" + bin.parent_path().parent_path().string() + "/' | grep -v grep || true");
    return left.empty();
  })) << left;
}

}  // namespace

// Commit-message drafting outside test mode, on a state of its own: the stub agent stands in for
// claude and codex, found by a real engine refresh whose login shell is the stub login shell; real
// repositories in temporary folders.
#include <gtest/gtest.h>

#include "server/agents/engines.hpp"
#include "server/agents/git_message.hpp"
#include "server/app/serve.hpp"
#include "server/core/text.hpp"
#include "stub.hpp"
#include "support_impl.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// The argument order counts, because the drafting test compares the whole list. The prompt goes
// after the closing `--`, which keeps a prompt that starts with a dash from being read as an
// option.
const std::vector<std::string> kClaudeHead = {
    "-p", "--model", "haiku", "--output-format", "stream-json", "--verbose", "--allowedTools", "", "--tools", "",
    "--disallowedTools", "mcp__*", "--permission-mode", "plan", "--strict-mcp-config", "--mcp-config",
    R"({"mcpServers":{}})", "--system-prompt", std::string(server::agents::kCommitInstruction), "--"};
// Unlike the claude list, this one carries no instruction: codex gets it only as the start of the
// prompt.
const std::vector<std::string> kCodexHead = {
    "exec", "--model", "gpt-6-luna", "--sandbox", "read-only", "--json", "--ignore-user-config", "--ephemeral",
    "-c", R"(approval_policy="never")", "-c", "features.shell_tool=false", "-c", "features.unified_exec=false",
    "-c", "features.apply_patch_freeform=false", "-c", R"(web_search="disabled")", "-c", "features.apps=false",
    "-c", "mcp_servers={}", "-c", "project_doc_max_bytes=0", "-c", R"(model_reasoning_effort="low")", "--"};

// A claude reply: an assistant message with `text`, then its completion with 9 tokens.
std::string claude_reply(const std::string& text) {
  // The extra brace level makes `content` an array holding one object. `dump()` escapes line
  // breaks, so a text of several lines still gives a single line of output, which a reader that
  // works line by line needs.
  Json message{{"type", "assistant"}, {"message", {{"id", "m1"}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
  // Input 6 and output 3 are the 9 tokens the tests expect to find stored.
  return message.dump() + "\n" + R"({"type":"result","is_error":false,"usage":{"input_tokens":6,"output_tokens":3}})" +
         "\n";
}
// Inside the raw string `\n\n` is a JSON escape and not a line break, so the item stays on one
// line. The usage adds up to 10 + 1 = 11 tokens.
const std::string kCodexReply =
    R"({"type":"item.completed","item":{"id":"a1","type":"agent_message","text":"Add the parser\n\nRead lines"}})"
    "\n"
    R"({"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":1}})"
    "\n";

// Each test gets its own database, repository and workspace. A test normally calls `install` to
// choose the engines, `stage` to give git something to diff, `stub.set` to script the agent's
// output, and then `draft`. What happened is read back from the stub's run records and from the
// stored usage. Member order matters: `open()` runs while `state` is being initialised and uses
// `dir` and `token`, so both must be declared before it.
class GitMessageStubs : public ::testing::Test {
 protected:
  test::TempDir dir{"corvelane-draft"};
  test::Stub stub;  // the login shell and the agent record their runs here
  // Handed to the state when it opens; cancelling it is how the shutdown test interrupts a draft.
  runtime::Token token;
  // Holds the environment guards until the fixture ends, so a variable set inside a helper
  // outlives that helper's return.
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  server::State state;
  fs::path repo = dir / "repo";
  std::string id;

  GitMessageStubs() : state(open()) {
    fs::create_directories(dir / "bin");
    // The stub login shell reports this folder as its PATH. It differs from the folders given to
    // `Engines` in `open()`, so a test can tell which of the two an agent received.
    stub.set("path", (dir / "bin").string());
    set("SHELL", CORVELANE_STUB_SHELL);
    set("STUB_CONTROL", stub.control().string());
    set("HOME", (dir / "home").string());
    // Variables of an agent session the server itself may run in; no agent child may see them.
    set("CLAUDECODE", "1");
    set("CODEX_THREAD_ID", "outer");
    // The repository must exist before `add_workspace`, where `fs::canonical` throws for a missing
    // folder.
    test::init_repo(repo);
    id = add_workspace(repo);
  }
  // Throws instead of using an `ASSERT_` macro, because those return without a value and so work
  // only in functions returning void.
  server::State open() {
    auto opened = server::app::open_state(dir / "data" / "corvelane.db", token);
    if (!opened) throw std::runtime_error("open_state failed");
    opened->engines = std::make_shared<server::agents::Engines>("user", "/usr/bin:/bin", false);
    return *opened;
  }
  void set(const std::string& name, std::optional<std::string> value) {
    env.push_back(std::make_unique<test::ScopedEnv>(name, std::move(value)));
  }
  std::string add_workspace(const fs::path& folder) {
    std::string workspace = server::uid();
    // The stored path is the canonical one, so it holds no symbolic links even if the temporary
    // folder is reached through one.
    Json record{{"createdAt", server::now()}, {"id", workspace}, {"name", "ws"},
                {"path", fs::canonical(folder).string()}, {"pinned", false}};
    EXPECT_TRUE(state.lock()->updated(server::Table::workspaces, record));
    return workspace;
  }
  // Installs the stub as each of `engines` (and as no other) and detects the engines again.
  void install(std::initializer_list<const char*> engines) {
    // All four variables are written on every call, so an engine from an earlier call cannot
    // linger. For `{"codex", "gemini"}`, CODEX and GEMINI point at the stub while CLAUDE and
    // OPENCODE are unset.
    for (auto name : {"CLAUDE", "CODEX", "GEMINI", "OPENCODE"}) {
      bool wanted = false;
      for (auto engine : engines) wanted |= text::iequals(engine, name);
      set(std::string("CORVELANE_") + name + "_BIN", wanted ? std::optional<std::string>(CORVELANE_STUB_AGENT)
                                                            : std::nullopt);
    }
    // Must follow the changes above: a draft uses the programs found by the last refresh and does
    // not look at these variables afresh.
    test::run_to_end(server::agents::Engines::refresh(state, true, false), 2);
  }
  // `rel` goes into a shell command unquoted, so it must be a plain name without spaces or shell
  // characters.
  void stage(const std::string& rel, const std::string& content) {
    test::write_file(repo / rel, content);
    test::sh("git add -- " + rel, repo);
  }
  server::Result<std::string> draft(std::chrono::nanoseconds limit = server::agents::kCommitRunLimit) {
    return test::run_co(server::agents::commit_message(state, id, limit), 2);
  }
  // The agent runs that drafted a message, oldest first (the refresh's probes left out).
  std::vector<test::Stub::Run> drafts() const {
    std::vector<test::Stub::Run> runs;
    // These first arguments are the ones that open the two expected lists: `-p` for claude and
    // `exec` for codex.
    for (auto& run : stub.runs())
      if (!run.args.empty() && (run.args[0] == "-p" || run.args[0] == "exec")) runs.push_back(run);
    return runs;
  }
  // Usage adds up over a test, so callers compare the values before and after a draft instead of
  // expecting an absolute number.
  std::int64_t tokens_today() {
    auto report = state.lock()->db.usage(1e9);
    EXPECT_TRUE(report);
    return (*report)["daily"].back()["tokens"].get<std::int64_t>();
  }
};

TEST_F(GitMessageStubs, ClaudeIsPreferredCodexServesAloneAndNeitherIsRefused) {
  stage("a.txt", "one\n");
  // Taken once, because nothing more is staged later: each case that runs an agent must send this
  // same diff.
  const std::string diff = test::sh("git diff --cached", repo);
  struct Case {
    const char* name;
    std::initializer_list<const char*> installed;
    std::string reply;
    std::vector<std::string> head;  // the arguments before the prompt; empty: nothing runs
    std::string answer;             // the message, or the error
    std::int64_t tokens;
  } cases[] = {
      {"none installed", {"gemini", "opencode"}, "", {}, "Install Claude Code or Codex to draft commit messages.", 0},
      {"codex alone", {"codex", "gemini"}, kCodexReply, kCodexHead, "Add the parser\n\nRead lines", 11},
      {"both", {"codex", "claude"}, claude_reply("Fix the parser"), kClaudeHead, "Fix the parser", 9},
  };
  for (const auto& c : cases) {
    install(c.installed);
    stub.set("run.out", c.reply);
    // Runs of earlier cases stay recorded, so a new run shows only as a growing count.
    auto before_runs = drafts().size();
    auto before_tokens = tokens_today();
    auto got = draft();
    EXPECT_EQ(tokens_today() - before_tokens, c.tokens) << c.name;
    auto runs = drafts();
    if (c.head.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().status, 400);
      EXPECT_EQ(got.error().message, c.answer);
      // An unchanged count shows that the refusal came without starting an agent.
      EXPECT_EQ(runs.size(), before_runs) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.answer) << c.name;
    // Stops here if no run was added; otherwise `runs.back()` would be the previous case's run and
    // the checks below would judge the wrong one.
    ASSERT_EQ(runs.size(), before_runs + 1) << c.name;
    const auto& run = runs.back();
    auto expected = c.head;
    // The instruction opens the prompt for both engines, even though claude also receives it
    // through `--system-prompt`.
    expected.push_back(std::string(server::agents::kCommitInstruction) + "\n\nStaged diff:\n" + diff);
    EXPECT_EQ(run.args, expected) << c.name;
    // The claude list has 20 arguments and the codex list 27; the prompt adds one to each.
    EXPECT_EQ(run.args.size(), c.head == kClaudeHead ? 21u : 28u);
    EXPECT_EQ(run.dir, fs::canonical(repo).string());
    // With no input to read, an agent that asks a question gets end of file instead of waiting.
    EXPECT_EQ(run.stdin_target, "/dev/null");
    EXPECT_EQ(run.group, run.pid) << "a process group of its own";
    EXPECT_EQ(run.var("PATH"), (dir / "bin").string()) << "the login shell's PATH";
    EXPECT_FALSE(run.var("CLAUDECODE"));
    EXPECT_FALSE(run.var("CODEX_THREAD_ID"));
    EXPECT_EQ(run.var("STUB_CONTROL"), stub.control().string()) << "the rest of the server's environment";
  }
}

TEST_F(GitMessageStubs, AProgramGoneSinceTheLastDetectionAnswersFileNotFound) {
  // A private copy is used because the test deletes the program, and the stub itself must survive
  // for other tests. `common.sh` is copied along so that it lies beside the program as it does at
  // the source.
  const fs::path tools = dir / "tools";
  fs::create_directories(tools);
  fs::copy_file(CORVELANE_STUB_AGENT, tools / "claude");
  fs::copy_file(fs::path(CORVELANE_STUB_AGENT).parent_path() / "common.sh", tools / "common.sh");
  // Clears all four engines first, so the copy named next is the only one the second refresh can
  // take from these variables.
  install({});
  set("CORVELANE_CLAUDE_BIN", (tools / "claude").string());
  test::run_to_end(server::agents::Engines::refresh(state, true, false), 2);
  // Proves that the copy was detected. Without this, a failed draft could simply mean that no
  // engine was known.
  ASSERT_TRUE(state.engines->runtime().binaries.contains("claude"));
  // No refresh follows, so the state still names the deleted file and the draft fails on starting
  // it.
  fs::remove(tools / "claude");
  stage("a.txt", "one\n");
  auto got = draft();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 404);
  EXPECT_EQ(got.error().message, "File not found");
}

TEST_F(GitMessageStubs, AFencedQuotedAnswerIsCleaned) {
  install({"claude"});
  stage("a.txt", "one\n");
  // The typographic quotes touch the fence lines, so neither may hide the other from the cleaning.
  // Of the four body lines the first three stay.
  stub.set("run.out", claude_reply("\u201C```\nAdd caching\n\nKeep results\nDrop stale entries\nLog misses\n"
                                   "Fourth line\n```\u201D"));
  auto got = draft();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "Add caching\n\nKeep results\nDrop stale entries\nLog misses");
}

TEST_F(GitMessageStubs, FailedRunsAnswerTheirErrorAndStillRecordTheUsageTheyPrinted) {
  install({"claude"});
  stage("a.txt", "one\n");
  // A call and its successful result. Even a tool use that worked must fail the draft, although a
  // good message and a completion follow.
  const std::string tool_use =
      R"({"type":"assistant","message":{"id":"m0","content":[{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"a.txt"}}]}})"
      "\n"
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"one"}]}})"
      "\n";
  struct Case {
    const char* name;
    std::string out;
    std::optional<std::string> exit;
    std::string error;
    // The line that is not JSON comes before the usage, so reading ends with 0 tokens stored
    // although the reply reports 9.
    std::int64_t tokens;
  } cases[] = {
      {"a successful tool use", tool_use + claude_reply("Fix it"), std::nullopt, "Commit message generation failed", 9},
      {"exit 1 after a valid stream", claude_reply("Fix it"), "1", "Commit message engine exited unsuccessfully", 9},
      {"a line that is not JSON", "Thinking...\n" + claude_reply("Fix it"), std::nullopt, "Invalid engine output", 0},
      {"a run that prints nothing", "", std::nullopt, "Commit message generation failed", 0},
  };
  for (const auto& c : cases) {
    stub.set("run.out", c.out);
    // Control files persist between cases, so the exit code 1 of the second case has to be removed
    // for the third. `fs::remove` accepts a file that is not there, as in the first case.
    if (c.exit) stub.set("run.exit", *c.exit);
    else fs::remove(stub.control() / "run.exit");
    auto before = tokens_today();
    auto got = draft();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().status, 400) << c.name;
    EXPECT_EQ(got.error().message, c.error) << c.name;
    EXPECT_EQ(tokens_today() - before, c.tokens) << c.name;
  }
}

TEST_F(GitMessageStubs, ARunPastItsLimitAnswers504AndItsGroupIsKilled) {
  install({"claude"});
  stage("a.txt", "one\n");
  // The stub leaves a helper in its group and then sleeps itself, so killing the agent alone would
  // not be enough.
  stub.set("run.background", "600");
  stub.set("run.sleep", "600");
  auto got = draft(1500ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 504);
  EXPECT_EQ(got.error().message, "Operation timed out");
  auto runs = drafts();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(test::eventually_gone(runs[0].pid));
  // `background` takes the number of a run, counted from 1 over all runs, probes included. The
  // draft is the latest run, so the total is its number; the size of `drafts()` would point at a
  // probe.
  pid_t helper = stub.background(static_cast<int>(stub.runs().size()));
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(test::eventually_gone(helper)) << "the helper left in the group dies with it";
}

TEST_F(GitMessageStubs, ShutdownInterruptsARunningAgent) {
  install({"claude"});
  stage("a.txt", "one\n");
  stub.set("run.sleep", "600");
  // `draft()` blocks this thread, so another one has to cancel. It waits for the recorded run
  // first, so that the cancellation meets a running agent and not a draft that has yet to start
  // one.
  std::thread stopper([&] {
    test::until([&] { return !drafts().empty(); });
    token.cancel();
  });
  auto got = draft();
  // Joined before any `ASSERT_`, which returns from the test on failure: destroying a thread that
  // is still joinable ends the whole process.
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 503);
  EXPECT_EQ(got.error().message, "Operation interrupted");
  ASSERT_EQ(drafts().size(), 1u);
  EXPECT_TRUE(test::eventually_gone(drafts()[0].pid));
}

TEST_F(GitMessageStubs, TheRepositorysExternalDiffAndTextConversionNeverRun) {
  install({"claude"});
  stub.set("run.out", claude_reply("Change a"));
  const fs::path marker = dir / "marker";
  // Git appends its own arguments to a configured command. The ` #` added to this one below turns
  // them into a shell comment, so `touch` creates the marker and nothing else.
  const std::string leave = "/usr/bin/touch " + marker.string();
  test::write_file(repo / ".gitattributes", "*.txt diff=conv\n");
  test::sh("git config diff.conv.textconv '" + leave + " #'", repo);
  // Committed so that `a.txt` is the only staged change later.
  test::sh("git add .gitattributes && git commit -q -m attributes", repo);
  stage("a.txt", "one\n");
  // A control run: it shows that the conversion is really set up, without which a missing marker
  // after the draft would prove nothing.
  test::sh("git diff --cached >/dev/null", repo);
  ASSERT_TRUE(fs::exists(marker)) << "the driver runs for a plain diff";
  fs::remove(marker);
  test::sh("git config diff.external '" + leave + " #'", repo);
  // The conversion is replaced by `cat` for this one command, so only the external diff can leave
  // the marker.
  test::sh("git -c diff.conv.textconv=cat diff --cached >/dev/null", repo);
  ASSERT_TRUE(fs::exists(marker)) << "the external diff runs for a plain diff";
  fs::remove(marker);

  auto got = draft();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_EQ(drafts().size(), 1u);
  // The conversion prints nothing, so this added line appears only if git compared the file's real
  // content.
  EXPECT_NE(drafts()[0].args.back().find("\n+one\n"), std::string::npos) << "the plain diff reaches the agent";
}

TEST_F(GitMessageStubs, ALargeDiffReachesTheAgentCutOnACharacterBoundary) {
  install({"claude"});
  stub.set("run.out", claude_reply("Add euros"));
  // 60 KB of three-byte characters; the ASCII lead moves byte 24576 into a character, one or two
  // bytes after its start.
  std::string line;
  // Twenty characters of three bytes and a line break make 61 bytes; a thousand such lines give
  // 61000, far above the cap.
  for (int i = 0; i < 20; ++i) line += "\u20AC";
  line += '\n';
  std::string euros;
  for (int i = 0; i < 1000; ++i) euros += line;
  for (int inside : {1, 2}) {
    std::string raw;
    // Tries the leads "", "x" and "xx". Each shifts the text by one more byte, which moves the cap
    // to another place within a three-byte character.
    for (std::string lead; lead.size() < 3; lead += 'x') {
      stage("big.txt", lead + euros + std::to_string(inside));
      raw = test::sh("git diff --cached --no-ext-diff --no-textconv", repo);
      ASSERT_GT(raw.size(), 60000u);
      // Walks back from the cap over continuation bytes (10xxxxxx) to the start of the character
      // the cap falls in. With the cap at 24576 and a character starting at 24575, the distance is
      // 1.
      std::size_t start = server::agents::kCommitDiffCap;
      while ((static_cast<unsigned char>(raw[start]) & 0xC0) == 0x80) --start;
      if (server::agents::kCommitDiffCap - start == static_cast<std::size_t>(inside)) break;
      // Left empty if no lead fits, which the assertion after the loop reports; a fitting lead
      // leaves the loop with `raw` filled.
      raw.clear();
    }
    ASSERT_FALSE(raw.empty()) << inside;
    auto before = drafts().size();
    auto got = draft();
    ASSERT_TRUE(got) << got.error().message;
    auto runs = drafts();
    ASSERT_EQ(runs.size(), before + 1);
    // The cut character goes as a whole: 24575 bytes remain when the cap is one byte inside it,
    // 24574 when it is two.
    const std::string expected = raw.substr(0, server::agents::kCommitDiffCap - inside);
    EXPECT_EQ(runs.back().args.back(), server::agents::commit_prompt(expected)) << inside;
    EXPECT_TRUE(text::valid_utf8(runs.back().args.back()));
  }
}

}  // namespace

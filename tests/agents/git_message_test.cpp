// Commit-message drafting over real HTTP with real repositories: the answers given before any
// agent runs, the scripted reply of test mode, and the cleaning and judging of agent output.
#include <gtest/gtest.h>

#include "git/fixture.hpp"
#include "server/agents/git_message.hpp"
#include "server/core/text.hpp"

namespace {

using test::Json;

// Drafts go through the HTTP route, while the cleaning tests call `parse_commit_message` directly
// on the same server state. That sharing is why `tokens_today`, which asks the `/usage` route,
// also sees what the direct calls stored.
class GitMessage : public test::GitFixture {
 protected:
  test::HttpResponse draft(const std::string& id) { return client.request("POST", "/workspaces/" + id + "/git/message"); }
  // The tokens stored today, all engines together.
  std::int64_t tokens_today() {
    // `EXPECT_EQ` is used because this function returns a value; a bad status is reported together
    // with the body, which explains the parse error likely to follow.
    auto res = client.get("/usage");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json()["daily"].back()["tokens"].get<std::int64_t>();
  }
};

TEST_F(GitMessage, UnknownWorkspacesFoldersThatAreNoRepositoryAndNothingStagedAreAnsweredFirst) {
  test::TempDir plain("corvelane-plain");
  // The repository ends up with a commit, a changed file and an untracked file but an empty staged
  // diff, so only a look at the index gives the right answer.
  init_repo();
  write("tracked.txt", "one\n");
  git("add tracked.txt");
  git("commit -q -m first");
  write("tracked.txt", "two\n");  // changed, not staged
  write("new.txt", "new\n");      // untracked
  std::string repo = add_workspace(dir.path());

  auto missing = draft("no-such-workspace");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), Json({{"error", "Not found"}}));

  // Outside a repository git takes the diff for one between two files and refuses the options.
  std::string refusal = test::sh("LC_ALL=C git diff --cached --no-ext-diff --no-textconv -- 2>&1 >/dev/null || true",
                                 plain.path());
  auto no_repo = draft(add_workspace(plain.path()));
  EXPECT_EQ(no_repo.status, 400);
  // The answer is git's own error text, trimmed and cut to 400 characters. The expected text comes
  // from the installed git, so the test does not depend on its wording.
  EXPECT_EQ(no_repo.json(), Json({{"error", text::first_chars(text::trim(refusal), 400)}}));
  // Makes sure that git really refused: an empty text on both sides would otherwise compare as
  // equal.
  EXPECT_NE(refusal.find("cached"), std::string::npos) << refusal;

  // A repository that the server's own environment points at, with staged changes, is not read.
  test::TempDir other("corvelane-other");
  test::init_repo(other.path());
  test::write_file(other / "staged.txt", "x\n");
  test::sh("git add staged.txt", other.path());
  // Git obeys these two variables before it looks at the working folder. If the server passed them
  // on, the diff would show `staged.txt` of the other repository and the draft would go ahead.
  test::ScopedEnv git_dir("GIT_DIR", (other / ".git").string());
  test::ScopedEnv work_tree("GIT_WORK_TREE", other.path().string());
  auto unstaged = draft(repo);
  EXPECT_EQ(unstaged.status, 400);
  EXPECT_EQ(unstaged.json(), Json({{"error", "Stage some changes first."}}));
  // All the requests above were refused before an agent ran, so not even a partial usage may be
  // stored.
  EXPECT_EQ(tokens_today(), 0);
}

TEST_F(GitMessage, TestModeAnswersTheScriptedMessageAndRecordsItsTokensWithoutTouchingTheRepository) {
  init_repo();
  write("a.txt", "one\n");
  git("add a.txt");
  git("commit -q -m first");
  write("a.txt", "two\n");
  git("add a.txt");
  // The status covers the index and the working files, and HEAD covers the history, so a commit, a
  // reset or an edit made by the route would change this text.
  std::string before = git("status --porcelain") + git("rev-parse HEAD");

  auto res = draft(add_workspace(dir.path()));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json(), Json({{"message", "Update staged files\n\nApply the staged changes."}}));
  EXPECT_EQ(tokens_today(), 140);
  // With a weekly limit of 1000 tokens, the 140 recorded ones are 14 percent. The check below also
  // shows that they were booked under claude.
  test::ScopedEnv budget("CORVELANE_WEEKLY_TOKEN_LIMIT", "1000");
  auto usage = client.get("/usage").json();
  EXPECT_EQ(usage["byEngine"][0], Json({{"engine", "claude"}, {"percent", 14.0}}));
  EXPECT_EQ(git("status --porcelain") + git("rev-parse HEAD"), before);
}

// The claude lines of a reply: one assistant message with `text`, then the completion with 7 tokens.
std::string claude_reply(const std::string& text) {
  // `dump()` escapes the line breaks of `text`, so the message stays one line of the stream
  // whatever a case puts into it.
  Json message{{"type", "assistant"}, {"message", {{"id", "m1"}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
  // There is no line break at the end, so the completion must be read from an unfinished last
  // line. Its usage is 5 + 2 = 7.
  return message.dump() + "\n" + R"({"type":"result","is_error":false,"usage":{"input_tokens":5,"output_tokens":2}})";
}

TEST_F(GitMessage, AgentTextIsCleanedIntoASubjectAndAtMostThreeShortBodyLines) {
  const std::string s100(100, 's'), b150(150, 'b');
  // The first line left after cleaning is the subject, and a blank line is put before the body
  // even if the agent wrote none. Lengths count characters, not bytes: 71 "x" and two "é" keep one
  // "é", which is 72 characters in 73 bytes. A line of two backticks is no fence, so it stays as
  // the subject and the "S" after it becomes the body.
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // empty: 400 "Engine returned an empty commit message"
  } cases[] = {
      {"subject alone", "Fix the parser", "Fix the parser"},
      {"fence lines, typographic quotes and a fourth body line",
       "\u201C```\nAdd caching\n\nKeep results\nDrop stale entries\nLog misses\nFourth line\n```\u201D",
       "Add caching\n\nKeep results\nDrop stale entries\nLog misses"},
      {"tilde fences and straight quotes on each line", "~~~text\n\"Rename the module\"\n'Update callers'\n~~~",
       "Rename the module\n\nUpdate callers"},
      {"typographic single quotes around the whole text", "\u2018Tidy up\u2019", "Tidy up"},
      {"a subject of 100 characters keeps 72", s100, std::string(72, 's')},
      {"trailing white space of the cut subject goes", std::string(71, 'x') + "  tail", std::string(71, 'x')},
      {"a body line of 150 characters keeps 120", "Subject\n\n" + b150, "Subject\n\n" + std::string(120, 'b')},
      {"blank lines between body lines are dropped", "S\n\n\nA\n\n\nB\r\n", "S\n\nA\nB"},
      {"a fence marker needs three characters", "``\nS", "``\n\nS"},
      {"multi-byte characters count as one", std::string(71, 'x') + "\u00e9\u00e9", std::string(71, 'x') + "\u00e9"},
      {"nothing but fences and quotes", "```\n\"\"\n```", ""},
      {"only white space", " \n\t", ""},
  };
  // Written with `this->` because the new variable hides the method of the same name from its own
  // initialiser.
  auto state = this->state();
  for (const auto& c : cases) {
    auto before = tokens_today();
    auto got = server::agents::parse_commit_message(state, "claude", claude_reply(c.text));
    // An empty expectation stands for the error: a reply of which nothing is left after cleaning
    // is refused, not returned as an empty message.
    if (c.message.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().status, 400) << c.name;
      EXPECT_EQ(got.error().message, "Engine returned an empty commit message") << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, c.message) << c.name;
    }
    // Holds for the refused replies as well, since their tokens were spent all the same.
    EXPECT_EQ(tokens_today() - before, 7) << c.name;
  }
}

TEST_F(GitMessage, CodexTextIsReadInItsOwnDialectAndSeveralTextsAreJoinedByLines) {
  // The opening quote is in the first message and the closing one in the second, so they form a
  // pair only once both texts are joined. The `\r\n` ending, the empty line and the line of spaces
  // between them must not count as invalid output.
  std::string output =
      R"({"type":"thread.started","thread_id":"t1"})"
      "\n"
      R"({"type":"item.completed","item":{"id":"a1","type":"agent_message","text":"\"Split the router"}})"
      "\r\n\n   \n"
      R"({"type":"item.completed","item":{"id":"a2","type":"agent_message","text":"Move each group apart\""}})"
      "\n"
      R"({"type":"turn.completed","usage":{"input_tokens":30,"output_tokens":4}})";
  auto before = tokens_today();
  auto got = server::agents::parse_commit_message(state(), "codex", output);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "Split the router\n\nMove each group apart");
  // 30 input and 4 output tokens.
  EXPECT_EQ(tokens_today() - before, 34);
}

TEST_F(GitMessage, ToolUseFailuresAndMissingCompletionFailTheRunButKeepTheUsageRead) {
  const std::string tool =
      R"({"type":"assistant","message":{"id":"m2","content":[{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"a"}}]}})";
  const std::string tool_done =
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})";
  const std::string done = R"({"type":"result","is_error":false,"usage":{"input_tokens":5,"output_tokens":2}})";
  // Cuts the reply at its first real line break, which leaves the assistant message without its
  // completion. Line breaks within the JSON are escaped and cannot be hit by mistake.
  const std::string text = claude_reply("Fix it").substr(0, claude_reply("Fix it").find('\n'));
  struct Case {
    const char* name;
    std::string output;
    std::string error;
    // Usage counts as far as it was read. A field that is absent adds nothing, so the failed
    // result gives 3 and the denial 1. In the last case the completion comes before the broken
    // line, so its 7 tokens are stored although the run fails.
    std::int64_t tokens;
  } cases[] = {
      {"a tool use that succeeded", tool + "\n" + tool_done + "\n" + text + "\n" + done,
       "Commit message generation failed", 7},
      {"a failed result", text + "\n" + R"({"type":"result","is_error":true,"result":"boom","usage":{"output_tokens":3}})",
       "Commit message generation failed", 3},
      {"a permission denial", text + "\n" +
           R"({"type":"result","is_error":false,"permission_denials":[{"tool_name":"Bash","tool_input":{"command":"ls"}}],"usage":{"input_tokens":1}})",
       "Commit message generation failed", 1},
      {"no completion", text, "Commit message generation failed", 0},
      {"nothing at all", "", "Commit message generation failed", 0},
      {"a line that is not JSON, after the usage", done + "\nnot json\n" + text, "Invalid engine output", 7},
  };
  for (const auto& c : cases) {
    auto before = tokens_today();
    auto got = server::agents::parse_commit_message(state(), "claude", c.output);
    // Each output except the empty one and the one holding only the completion and broken line's
    // neighbours could pass at a glance; the draft must still fail whatever good text it contains.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().status, 400) << c.name;
    EXPECT_EQ(got.error().message, c.error) << c.name;
    EXPECT_EQ(tokens_today() - before, c.tokens) << c.name;
  }
}

}  // namespace

// The command lines of pane processes, the hook settings file and the codex settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/core/record.hpp"
#include "server/terminals/start.hpp"
#include "server/terminals/status.hpp"

namespace {

using server::Json;
using server::agents::Runtime;
using namespace server::terminals;
using Args = std::vector<std::string>;

// Compares the text built for pane processes with literal expected values: agent argument lists,
// the hook settings JSON, the curl configuration and two status helpers, the question phrases and
// title cleaning. The tests pass plain strings and JSON values in and look at what comes back;
// none of them needs a running server. The curl prefix here and the two helpers below it rebuild
// the hook command once, so the codex and settings file tests expect the same words. The prefix
// ends in a space because "-K" is appended directly to it.
constexpr const char* kCurl =
    "/usr/bin/curl -s -m 2 -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary @- ";

std::string config(const std::string& event) { return "/d/hooks/p1/" + event + ".curl"; }
// The path stands in single quotes, so command("Stop") ends in -K '/d/hooks/p1/Stop.curl'. This
// helper does no escaping and fits only folders without a quote of their own.
std::string command(const std::string& event) { return std::string(kCurl) + "-K '" + config(event) + "'"; }

TEST(PaneCommandLine, ArgumentsByEngineModelResumePromptAndFlags) {
  // A list of separate words and not a shell line, so the header and the path carry no shell
  // quotes. It ends in "--data-binary" without a value because codex appends the event's JSON as
  // the last argument.
  const std::string notify = "notify=[\"/usr/bin/curl\",\"-s\",\"-m\",\"2\",\"-o\",\"/dev/null\",\"-X\",\"POST\","
                             "\"-H\",\"Content-Type: application/json\",\"-K\",\"" +
                             config("agent-turn-complete") + "\",\"--data-binary\"]";
  Args hooks = codex_hook_args("/d/hooks/p1");
  Runtime hooked;
  // The hook arguments need this flag and codex_hooks together: the cases with only one of the two
  // expect just the notify setting.
  hooked.codex_hook_trust = true;
  hooked.codex_no_daemon = true;
  struct Case {
    const char* name;
    std::string engine;
    Json pane;
    Runtime runtime;
    bool codex_hooks;
    std::optional<std::string> prompt;
    Args want;
  } cases[] = {
      {"claude with model and prompt", "claude", {{"model", "M"}}, {}, false, "P",
       {"--model", "M", "--settings", "/d/hooks/p1.json", "--", "P"}},
      {"claude resumed without prompt", "claude", {{"resumeId", "R"}}, {}, false, std::nullopt,
       {"--resume", "R", "--settings", "/d/hooks/p1.json"}},
      {"claude: a model that is not text is left out", "claude", {{"model", 5}}, {}, false, std::nullopt,
       {"--settings", "/d/hooks/p1.json"}},
      {"claude: a resume id starting with a dash never reaches the line", "claude", {{"resumeId", "-x"}}, {}, false,
       std::nullopt, {"--settings", "/d/hooks/p1.json"}},
      {"codex, hook flag set but variable unset", "codex", {{"model", "M"}, {"resumeId", "R"}},
       hooked, false, std::nullopt,
       {"--no-daemon", "resume", "R", "-m", "M", "-c", notify}},
      {"codex, hooks set, prompt", "codex", {{"model", "M"}, {"resumeId", "R"}},
       hooked, true, "P", {}},
      {"codex, variable set but no hook flag", "codex", {}, Runtime{}, true, std::nullopt, {"-c", notify}},
      {"gemini without prompt", "gemini", {{"model", "M"}, {"resumeId", "R"}}, {}, false, std::nullopt, {}},
      {"gemini with a prompt that begins with a dash", "gemini", {}, {}, false, "-rf", {"--", "-rf"}},
      {"opencode takes the prompt as one option", "opencode", {{"model", "M"}}, {}, false, "-v fix",
       {"--prompt=-v fix"}},
  };
  // The hook arguments come between "-m" M and "-c" notify.
  cases[5].want = {"--no-daemon", "resume", "R", "-m", "M"};
  // Index 5 is "codex, hooks set, prompt", whose arguments are left empty in the table. A case
  // inserted above it shifts the index in all of these lines.
  cases[5].want.insert(cases[5].want.end(), hooks.begin(), hooks.end());
  cases[5].want.insert(cases[5].want.end(), {"-c", notify, "--", "P"});
  for (auto& c : cases) {
    // Cases with an empty pane start as a null Json, which this assignment turns into an object.
    c.pane["id"] = "p1";
    AgentLine line{c.engine, &c.pane, &c.runtime, c.codex_hooks, "/d/hooks/p1.json", c.prompt, "/d/hooks/p1"};
    EXPECT_EQ(agent_args(line), c.want) << c.name;
  }
}

TEST(PaneCommandLine, CodexHookSettings) {
  Args args = codex_hook_args("/d/hooks/p1");
  // Five settings, each a "-c" and its value, at 2i and 2i+1. The loop below indexes up to
  // args[9], so a shorter list has to stop the test here.
  ASSERT_EQ(args.size(), 10u);
  // The left name is the codex event, the right one the configuration file it posts with. They
  // differ in the last row: args[9] sets hooks.PermissionRequest but names Notification.curl.
  const char* events[][2] = {{"SessionStart", "SessionStart"}, {"UserPromptSubmit", "UserPromptSubmit"},
                             {"PreToolUse", "PreToolUse"},     {"Stop", "Stop"},
                             {"PermissionRequest", "Notification"}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(args[2 * i], "-c");
    EXPECT_EQ(args[2 * i + 1], std::string("hooks.") + events[i][0] + "=[{hooks=[{type=\"command\",command=\"" +
                                   command(events[i][1]) + "\",timeout=3}]}]");
  }
}

TEST(PaneCommandLine, HookSettingsFileText) {
  std::string want = "{\"hooks\":{";
  // Json writes object keys sorted by name, and the comparison is on exact text, so the events
  // stand in that order, as "command" does before "type".
  const char* order[] = {"Notification", "PreToolUse", "SessionStart", "Stop", "UserPromptSubmit"};
  for (int i = 0; i < 5; ++i) {
    if (i) want += ",";
    std::string cmd = Json(command(order[i])).dump();
    want += std::string("\"") + order[i] + "\":[{\"hooks\":[{\"command\":" + cmd + ",\"type\":\"command\"}]}]";
  }
  want += "}}";
  EXPECT_EQ(server::compact(hook_settings("/d/hooks/p1")), want);
}

TEST(PaneCommandLine, HookConfigurationPathIsOneQuotedShellWord) {
  // A single quote cannot be escaped inside single quotes: the word is closed, \' is added and the
  // word is opened again, so a'b becomes 'a'\''b'.
  EXPECT_EQ(hook_command("/d/a'b", "Stop"), std::string(kCurl) + "-K '/d/a'\\''b/Stop.curl'");
  EXPECT_EQ(hook_folder("/d", "p1"), "/d/hooks/p1");
}

// The token reaches curl only in its configuration file, as the quoted "url" option.
TEST(PaneCommandLine, HookConfigurationNamesTheUrlWithItsToken) {
  EXPECT_EQ(hook_config(8787, "p1", "Stop", "tok"), "url = \"http://127.0.0.1:8787/hooks/p1/Stop?token=tok\"\n");
  EXPECT_EQ(hook_config(1, "a\"b\\", "Stop", "t"), "url = \"http://127.0.0.1:1/hooks/a\\\"b\\\\/Stop?token=t\"\n");
}

// Matching is case-sensitive: "do you want to" counts as a question while "Do You Want To" does
// not.
TEST(PaneStatus, NeedsUserPhrases) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"do you want to proceed?", true}, {"continue? [y/n]", true}, {"press enter to continue", true},
               {"hooks need review", true},       {"Do You Want To", false}, {"all good", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(needs_user(c.text), c.want) << c.text;
}

// Marks and spaces in front go first, then a separator followed by the folder's name at the end. A
// title that is only the folder's name becomes empty, and "Plain" stays whole because its folder
// is "other".
TEST(PaneStatus, TitleCleaning) {
  struct Case {
    const char* title;
    const char* folder;
    const char* want;
  } cases[] = {
      {"\u280b Fix tests \u2014 myrepo", "myrepo", "Fix tests"},
      {"\u2733 Claude Code", "", "Claude Code"},
      {"\u2819 Refactor parser", "", "Refactor parser"},
      {"Deploy \u00b7 app", "app", "Deploy"},
      {"app", "app", ""},
      {"  * - Build | app", "app", "Build"},
      {"Plain", "other", "Plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.title, c.folder), c.want) << c.title;
}

}  // namespace

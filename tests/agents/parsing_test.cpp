// The text functions shared by both dialects, and the test engine's scripts through one parser.
#include <gtest/gtest.h>

#include "dialect.hpp"
#include "server/agents/parsing.hpp"

namespace {

using namespace server::agents;
using Json = nlohmann::json;
using Updates = std::vector<Update>;

TEST(ParsingText, ReadsEachKindOfValue) {
  struct Case {
    const char* json;
    std::string out;
  } cases[] = {
      {"null", ""},
      {R"("a\nb")", "a\nb"},
      {R"([{"text":"a"},{"type":"image"},{"text":5},"s",{"text":""},{"text":"b"}])", "a\n\nb"},
      {"[]", ""},
      {"true", "true"},
      {"1.0", "1.0"},
      {"-3", "-3"},
      {R"({"z":1,"a":{"y":[1, 2],"b":"\u00e9"}})", "{\"a\":{\"b\":\"\xC3\xA9\",\"y\":[1,2]},\"z\":1}"},
  };
  for (auto& c : cases) EXPECT_EQ(text(Json::parse(c.json)), c.out) << c.json;
}

TEST(ParsingText, SummaryIsTheFirstLineOfTheFirstNamedMember) {
  struct Case {
    const char* json;
    std::string out;
  } cases[] = {
      {R"({"query":"q","pattern":"p","path":"pa","file_path":"f","command":"c"})", "c"},
      {R"({"query":"q","pattern":"p","path":"pa","file_path":"f","command":1})", "f"},
      {R"({"query":"q","pattern":"p","path":"pa"})", "pa"},
      {R"({"query":"q","pattern":"p"})", "p"},
      {R"({"query":"q"})", "q"},
      {R"({"command":"\r\nsecond"})", ""},
      {R"({"command":"first\r\nsecond"})", "first"},
      {R"({"command":""})", ""},
      {R"({"description":"d"})", R"({"description":"d"})"},
      {R"("plain\ntext")", "plain"},
      {"null", ""},
      {R"([{"text":"one\ntwo"}])", "one"},
  };
  for (auto& c : cases) EXPECT_EQ(summary(Json::parse(c.json)), c.out) << c.json;
}

TEST(ParsingText, DiffCountsAndLineCounts) {
  struct Case {
    std::string diff;
    std::uint64_t added, removed;
  } cases[] = {
      {"", 0, 0},
      {"-Old\n+New\n+More", 2, 1},
      {"--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n context\n-a\r\n+b\r\n", 1, 1},
      {"+++\n---\n++\n--\n+\n-", 2, 2},
      {"+++ only header", 0, 0},
      {"\\ No newline at end of file\n+x", 1, 0},
  };
  for (auto& c : cases) EXPECT_EQ(diff_counts(c.diff), std::make_pair(c.added, c.removed)) << c.diff;

  struct Count {
    std::string text;
    std::uint64_t lines;
  } counts[] = {{"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"\n", 1}, {"\n\n", 2}, {"a\r\nb\r\n", 2}};
  for (auto& c : counts) EXPECT_EQ(line_count(c.text), c.lines) << c.text;
}

// The scripts exactly as the agents print them.
const std::string kCodex[] = {
    R"({"thread_id":"fake-codex-resume","type":"thread.started"})",
    R"({"item":{"command":"rg --files","id":"cmd1","status":"in_progress","type":"command_execution"},"type":"item.started"})",
    R"({"item":{"aggregated_output":"README.md\npackage.json","command":"rg --files","exit_code":0,"id":"cmd1","status":"completed","type":"command_execution"},"type":"item.completed"})",
    R"({"item":{"changes":[{"diff":"-Old\n+New\n+More","kind":"update","path":"README.md"}],"id":"edit1","status":"completed","type":"file_change"},"type":"item.completed"})",
    R"({"item":{"id":"msg1","text":"Finished the scripted turn. No files changed.","type":"agent_message"},"type":"item.completed"})",
    R"({"type":"turn.completed","usage":{"cached_input_tokens":20,"input_tokens":100,"output_tokens":30}})",
};
const std::string kClaude[] = {
    R"({"session_id":"fake-claude-resume","subtype":"init","type":"system"})",
    R"({"message":{"content":[{"text":"Looking through the workspace.","type":"text"},{"id":"tool1","input":{"command":"rg --files"},"name":"Bash","type":"tool_use"}],"id":"a1"},"type":"assistant"})",
    R"({"message":{"content":[{"content":"README.md\npackage.json","tool_use_id":"tool1","type":"tool_result"}]},"type":"user"})",
    R"({"message":{"content":[{"id":"edit1","input":{"file_path":"README.md","new_string":"New\nMore","old_string":"Old"},"name":"Edit","type":"tool_use"}],"id":"a2"},"type":"assistant"})",
    R"({"message":{"content":[{"content":"Updated","tool_use_id":"edit1","type":"tool_result"}]},"type":"user"})",
    R"({"rate_limit_info":{"unifiedWindows":{"five_hour":{"resetsAt":1893456000,"utilization":0.4},"seven_day":{"resetsAt":1894060800,"utilization":0.6}}},"type":"rate_limit_event"})",
    R"({"message":{"content":[{"text":"Finished the scripted turn. No files changed.","type":"text"}],"id":"a3"},"type":"assistant"})",
    R"({"is_error":false,"permission_denials":[],"session_id":"fake-claude-resume","type":"result","usage":{"input_tokens":120,"output_tokens":40}})",
};
const std::string kClaudePlanText =
    R"({"message":{"content":[{"text":"Plan: inspect, implement, verify. No files changed.","type":"text"}],"id":"a3"},"type":"assistant"})";
const std::string kClaudeDeniedResult =
    R"({"is_error":false,"permission_denials":[{"tool_input":{"command":"git status"},"tool_name":"Bash"}],"session_id":"fake-claude-resume","type":"result","usage":{"input_tokens":120,"output_tokens":40}})";

const Update kCodexRun[] = {
    SessionUpdate{"fake-codex-resume"},
    ToolUpdate{"cmd1", "Bash", "rg --files", "running", std::nullopt},
    ToolUpdate{"cmd1", "Bash", "rg --files", "done", "README.md\npackage.json"},
    ToolUpdate{"edit1", "Edit",
         R"({"changes":[{"diff":"-Old\n+New\n+More","kind":"update","path":"README.md"}],"id":"edit1","status":"completed","type":"file_change"})",
         "done", ""},
    FileUpdate{"README.md", 2, 1},
    TextUpdate{"Finished the scripted turn. No files changed."},
    TokensUpdate{130},
};

Update claude_limits() {
  return LimitsUpdate{{Json::parse(R"({"engine":"claude","label":"5 hour","resetsAt":"2030-01-01T00:00:00.000Z","usedPercent":40.0})"),
                 Json::parse(R"({"engine":"claude","label":"Weekly","resetsAt":"2030-01-08T00:00:00.000Z","usedPercent":60.0})")}};
}

const Update kClaudeStart[] = {
    SessionUpdate{"fake-claude-resume"},
    TextUpdate{"Looking through the workspace."},
    ToolUpdate{"tool1", "Bash", "rg --files", "running", std::nullopt},
    ToolUpdate{"tool1", "Bash", "rg --files", "done", "README.md\npackage.json"},
};
const Update kClaudeEdit[] = {
    ToolUpdate{"edit1", "Edit", "README.md", "running", std::nullopt},
    ToolUpdate{"edit1", "Edit", "README.md", "done", "Updated"},
    FileUpdate{"README.md", 2, 1},
};

struct Script {
  std::string engine;
  bool deny, plan;
  std::vector<std::string> lines;
  Updates updates;
};

std::vector<Script> scripts() {
  auto join = [](std::initializer_list<std::vector<Update>> parts) {
    Updates out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  std::vector<std::string> codex(std::begin(kCodex), std::end(kCodex));
  std::vector<std::string> codex_plan = codex;
  codex_plan.erase(codex_plan.begin() + 3);
  Updates codex_run(std::begin(kCodexRun), std::end(kCodexRun));
  Updates codex_plan_run = codex_run;
  codex_plan_run.erase(codex_plan_run.begin() + 3, codex_plan_run.begin() + 5);

  std::vector<std::string> claude(std::begin(kClaude), std::end(kClaude));
  auto without_edit = [](std::vector<std::string> lines) {
    lines.erase(lines.begin() + 3, lines.begin() + 5);
    return lines;
  };
  std::vector<std::string> plan = without_edit(claude), deny = without_edit(claude), both = without_edit(claude);
  plan[4] = kClaudePlanText;
  deny[5] = kClaudeDeniedResult;
  both[4] = kClaudePlanText;
  both[5] = kClaudeDeniedResult;

  Updates start(std::begin(kClaudeStart), std::end(kClaudeStart));
  Updates edit(std::begin(kClaudeEdit), std::end(kClaudeEdit));
  Updates done_text{TextUpdate{"Finished the scripted turn. No files changed."}};
  Updates plan_text{TextUpdate{"Plan: inspect, implement, verify. No files changed."}};
  Updates result{SessionUpdate{"fake-claude-resume"}, TokensUpdate{160}};
  Updates denied{SessionUpdate{"fake-claude-resume"}, TokensUpdate{160}, DeniedUpdate{"Bash", "git status"}};
  Updates limits{claude_limits()};

  return {
      {"codex", false, false, codex, codex_run},
      {"codex", true, false, codex, codex_run},
      {"codex", false, true, codex_plan, codex_plan_run},
      {"codex", true, true, codex_plan, codex_plan_run},
      {"gemini", false, false, codex, codex_run},
      {"", true, false, codex, codex_run},
      {"Claude", false, false, codex, codex_run},
      {"claude", false, false, claude, join({start, edit, limits, done_text, result})},
      {"claude", false, true, plan, join({start, limits, plan_text, result})},
      {"claude", true, false, deny, join({start, limits, done_text, denied})},
      {"claude", true, true, both, join({start, limits, plan_text, denied})},
  };
}

TEST(FakeLines, ScriptsAreTheAgentsBytesAndParseToTheirUpdates) {
  for (const Script& s : scripts()) {
    std::string name = s.engine + (s.deny ? " deny" : "") + (s.plan ? " plan" : "");
    auto lines = fake_lines(s.engine, s.deny, s.plan);
    EXPECT_EQ(lines, s.lines) << name;
    Parser parser;
    Updates got;
    for (const auto& line : lines) {
      EXPECT_EQ(line.find('\n'), std::string::npos) << name;
      auto value = Json::parse(line);
      EXPECT_TRUE(value.is_object()) << name;
      EXPECT_EQ(value.dump(), line) << name;  // compact, members in key order
      auto updates = parser.line(s.engine, line);
      ASSERT_TRUE(updates) << name;
      got.insert(got.end(), updates->begin(), updates->end());
    }
    EXPECT_EQ(got, s.updates) << name;
    EXPECT_TRUE(parser.completed) << name;
    EXPECT_FALSE(parser.failed) << name;
  }
}

}  // namespace

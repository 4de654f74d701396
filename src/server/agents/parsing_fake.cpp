// The scripted output of the test engine, byte for byte what the agents would print.
#include "server/agents/parsing.hpp"
#include "server/core/engine_table.hpp"

namespace server::agents {

// Each element is one JSON line without its line feed. `plan` leaves out the edit in both
// dialects; `deny` changes only the claude script.
std::vector<std::string> fake_lines(std::string_view engine, bool deny, bool plan) {
  std::vector<std::string> lines;
  if (engine != engine_table::kClaude) {
    lines.push_back(R"({"thread_id":"fake-codex-resume","type":"thread.started"})");
    lines.push_back(
        R"({"item":{"command":"rg --files","id":"cmd1","status":"in_progress","type":"command_execution"},)"
        R"("type":"item.started"})");
    // In a raw literal, \n stays a backslash and an n, which JSON reads as an escape, so the
    // element remains a single line. The id repeats that of the started event, taking the tool
    // from running to done.
    lines.push_back(
        R"({"item":{"aggregated_output":"README.md\npackage.json","command":"rg --files","exit_code":0,"id":"cmd1",)"
        R"("status":"completed","type":"command_execution"},"type":"item.completed"})");
    if (!plan)
      lines.push_back(
          R"({"item":{"changes":[{"diff":"-Old\n+New\n+More","kind":"update","path":"README.md"}],"id":"edit1",)"
          R"("status":"completed","type":"file_change"},"type":"item.completed"})");
    lines.push_back(
        R"({"item":{"id":"msg1","text":"Finished the scripted turn. No files changed.","type":"agent_message"},)"
        R"("type":"item.completed"})");
    lines.push_back(
        R"({"type":"turn.completed","usage":{"cached_input_tokens":20,"input_tokens":100,"output_tokens":30}})");
    return lines;
  }

  lines.push_back(R"({"session_id":"fake-claude-resume","subtype":"init","type":"system"})");
  // Must come before the user line below, because the parser ignores a result whose tool_use_id it
  // has not met.
  lines.push_back(
      R"({"message":{"content":[{"text":"Looking through the workspace.","type":"text"},{"id":"tool1",)"
      R"("input":{"command":"rg --files"},"name":"Bash","type":"tool_use"}],"id":"a1"},"type":"assistant"})");
  lines.push_back(
      R"({"message":{"content":[{"content":"README.md\npackage.json","tool_use_id":"tool1","type":"tool_result"}]},)"
      R"("type":"user"})");
  if (!deny && !plan) {
    lines.push_back(
        R"({"message":{"content":[{"id":"edit1","input":{"file_path":"README.md","new_string":"New\nMore",)"
        R"("old_string":"Old"},"name":"Edit","type":"tool_use"}],"id":"a2"},"type":"assistant"})");
    // Carries no tool_use_result, so the parser counts the change from old_string and new_string
    // of the edit above.
    lines.push_back(
        R"({"message":{"content":[{"content":"Updated","tool_use_id":"edit1","type":"tool_result"}]},"type":"user"})");
  }
  lines.push_back(
      R"({"rate_limit_info":{"unifiedWindows":{"five_hour":{"resetsAt":1893456000,"utilization":0.4},)"
      R"("seven_day":{"resetsAt":1894060800,"utilization":0.6}}},"type":"rate_limit_event"})");
  std::string said = plan ? "Plan: inspect, implement, verify. No files changed." : "Finished the scripted turn. No files changed.";
  // `said` is inserted without escaping, so it must hold no quote, backslash or control character.
  // The id differs from the earlier ones because a repeated id with the same element types would
  // be dropped as a duplicate.
  lines.push_back(R"({"message":{"content":[{"text":")" + said + R"(","type":"text"}],"id":"a3"},"type":"assistant"})");
  // The parser reports a denial from a filled list although is_error is false; the empty list lets
  // the turn end normally.
  std::string denials = deny ? R"([{"tool_input":{"command":"git status"},"tool_name":"Bash"}])" : "[]";
  lines.push_back(R"({"is_error":false,"permission_denials":)" + denials +
                  R"(,"session_id":"fake-claude-resume","type":"result","usage":{"input_tokens":120,"output_tokens":40}})");
  return lines;
}

}  // namespace server::agents

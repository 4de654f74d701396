// The claude stream-json dialect: one line in, its updates and the parser's two flags out.
#include <gtest/gtest.h>

#include "dialect.hpp"
#include "server/agents/parsing.hpp"

namespace {

using namespace server::agents;


// Fed as an earlier line, this announces tool t1, so that a later result for t1 has an entry to
// draw its name and summary from. The \n stands in a raw string, so the parser gets it as a JSON
// escape and sees a line feed only after parsing; the summary expected is the part before it, "ls
// -la".
const std::string kBash = R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls -la\nsecond line"}}]}})";
// The old string is one line and the new one is two, so a result that brings no diff is expected
// to count 2 lines added and 1 removed. When the result does bring a diff, that diff is counted
// and these strings are not.
const std::string kEdit = R"({"type":"assistant","message":{"id":"m2","content":[{"type":"tool_use","id":"e1","name":"Edit","input":{"file_path":"src/a.rs","old_string":"Old","new_string":"New\nMore"}}]}})";
// The content holds three line feeds. The last one ends line c and opens no fourth line, and the
// CRLF after a is one break, so the expected count is 3 added and 0 removed.
const std::string kWrite = R"({"type":"assistant","message":{"id":"m3","content":[{"type":"tool_use","id":"w1","name":"Write","input":{"file_path":"b.txt","content":"a\r\nb\nc\n"}}]}})";
// The empty edits list leaves nothing to count, yet the finished tool still gives a file update:
// c.txt is named with 0 and 0.
const std::string kMulti = R"({"type":"assistant","message":{"id":"m4","content":[{"type":"tool_use","id":"x1","name":"MultiEdit","input":{"file_path":"c.txt","edits":[]}}]}})";
// Serves as an earlier line that uses up the parser's one token report. The result that follows it
// in the table brings 5 input tokens and a denial, and neither comes out; only its session does.
const std::string kFirstResult = R"({"type":"result","usage":{"input_tokens":1}})";

// Builds the user line that answers tool use `id`, with "ok" as its output. `rest` is pasted into
// the tool_result object right after that output, so it must be empty or begin with a comma, as in
// `,"is_error":"true"`. Both arguments go in unescaped and must already be valid inside JSON.
std::string result_of(const std::string& id, const std::string& rest = "") {
  return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" + id + R"(","content":"ok")" +
         rest + "}]}}";
}

// Takes a string and not a char, so that a character of two UTF-8 bytes can be repeated whole: 301
// copies of "\xC3\xA9" are 301 characters but 602 bytes, which tells a cut by characters from a
// cut by bytes. An `n` of zero or less gives an empty string.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Builds an assistant line that announces one Bash tool. The command is pasted between JSON quotes
// as it is, so callers write escapes for JSON: "\\nnext" in C++ arrives as a backslash and an n
// and becomes a line feed when parsed. The line has neither uuid nor message id, so the parser has
// nothing to deduplicate it by.
std::string command_line(const std::string& id, const std::string& command) {
  return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")" + id +
         R"(","name":"Bash","input":{"command":")" + command + R"("}}]}})";
}

// A row holds its name, the lines fed first, the line under test, the updates expected from that
// last line in order, then the completed and failed flags, left out when false. A session update
// comes before the others of its line. Result lines set completed, and also failed when is_error
// is true and no denial is listed; an error line sets failed alone. Token counts are summed once,
// 10 + 20 + 30 + 40 = 100, and a count that is negative, fractional or text adds 0, so -10, 2.5,
// "30" and 4 give 4.
const std::vector<test::DialectCase> kCases = {
    {"init yields only its session", {}, R"({"type":"system","subtype":"init","session_id":"s1","tools":["Bash"]})",
     {SessionUpdate{"s1"}}},
    {"an empty session id still comes out", {}, R"({"type":"system","subtype":"init","session_id":""})", {SessionUpdate{""}}},
    {"a warning is a note", {}, R"({"type":"system","subtype":"warning","message":[{"text":"slow"},{"text":"down"}]})",
     {NoteUpdate{"slow\ndown"}}},
    {"an assistant line gives text and tools in content order", {},
     R"({"type":"assistant","session_id":"s1","uuid":"u1","message":{"content":[{"type":"text","text":"Hi"},{"type":"tool_use","id":"t1","name":"Grep","input":{"pattern":"fn main","path":"src"}},{"type":"thinking"},{"type":"text"}]}})",
     {SessionUpdate{"s1"}, TextUpdate{"Hi"}, ToolUpdate{"t1", "Grep", "src", "running", std::nullopt}, TextUpdate{""}}},
    {"an assistant line fed twice gives only its session the second time",
     {R"({"type":"assistant","session_id":"s1","uuid":"u1","message":{"content":[{"type":"text","text":"Hi"}]}})"},
     R"({"type":"assistant","session_id":"s1","uuid":"u1","message":{"content":[{"type":"text","text":"Hi"}]}})",
     {SessionUpdate{"s1"}}},
    {"the same message id with the same content types is one message",
     {R"({"type":"assistant","message":{"id":"a1","content":[{"type":"text","text":"x"},{"type":"tool_use","id":"t9","name":"Bash","input":{}}]}})"},
     R"({"type":"assistant","message":{"id":"a1","content":[{"type":"text","text":"y"},{"type":"tool_use","id":"t8","name":"Bash","input":{}}]}})",
     {}},
    {"the same message id with other content types is another message",
     {R"({"type":"assistant","message":{"id":"a1","content":[{"type":"text","text":"x"},{"type":"tool_use","id":"t9","name":"Bash","input":{}}]}})"},
     R"({"type":"assistant","message":{"id":"a1","content":[{"type":"text","text":"z"}]}})", {TextUpdate{"z"}}},
    {"without uuid and string message id nothing is deduplicated",
     {R"({"type":"assistant","message":{"id":7,"content":[{"type":"text","text":"x"}]}})"},
     R"({"type":"assistant","message":{"id":7,"content":[{"type":"text","text":"x"}]}})", {TextUpdate{"x"}}},
    {"a tool input without summary members is summarized as compact JSON", {},
     R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t2","name":"Task","input":{"b":[1, 2],"a":{"k":true}}}]}})",
     {ToolUpdate{"t2", "Task", R"({"a":{"k":true},"b":[1,2]})", "running", std::nullopt}}},
    {"a tool use without input has an empty summary", {},
     R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t3","name":"Noop"}]}})",
     {ToolUpdate{"t3", "Noop", "", "running", std::nullopt}}},
    {"a multi-line command is summarized by its first line", {}, kBash,
     {ToolUpdate{"t1", "Bash", "ls -la", "running", std::nullopt}}},
    {"a 301-character command is cut to 300 characters", {}, command_line("t4", repeat("x", 301)),
     {ToolUpdate{"t4", "Bash", repeat("x", 300), "running", std::nullopt}}},
    {"the cut counts characters, not bytes", {}, command_line("t5", repeat("\xC3\xA9", 301) + "\\nnext"),
     {ToolUpdate{"t5", "Bash", repeat("\xC3\xA9", 300), "running", std::nullopt}}},
    {"a result for a tool never announced adds nothing", {kBash}, result_of("nope"), {}},
    {"a failed tool gives the error status and a note, no file", {kEdit},
     R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"e1","is_error":true,"content":"denied"}]}})",
     {ToolUpdate{"e1", "Edit", "src/a.rs", "error", "denied"}, NoteUpdate{"Edit failed"}}},
    {"a Bash failure is noted by the tool's name", {kBash},
     R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":[{"type":"text","text":"exit 1"}]}]}})",
     {ToolUpdate{"t1", "Bash", "ls -la", "error", "exit 1"}, NoteUpdate{"Bash failed"}}},
    {"is_error that is not a boolean is not an error", {kBash}, result_of("t1", R"(,"is_error":"true")"),
     {ToolUpdate{"t1", "Bash", "ls -la", "done", "ok"}}},
    {"an Edit without a diff counts its strings' lines", {kEdit}, result_of("e1"),
     {ToolUpdate{"e1", "Edit", "src/a.rs", "done", "ok"}, FileUpdate{"src/a.rs", 2, 1}}},
    {"an Edit with a diff counts the diff",
     {kEdit},
     R"({"type":"user","tool_use_result":{"diff":"--- a\n+++ b\n@@ -1 +1 @@\n-Old\n+New\n+More\n+Most\n context"},"message":{"content":[{"type":"tool_result","tool_use_id":"e1","content":"ok"}]}})",
     {ToolUpdate{"e1", "Edit", "src/a.rs", "done", "ok"}, FileUpdate{"src/a.rs", 3, 1}}},
    {"a Write counts the lines of its content", {kWrite}, result_of("w1"),
     {ToolUpdate{"w1", "Write", "b.txt", "done", "ok"}, FileUpdate{"b.txt", 3, 0}}},
    {"a MultiEdit without a diff counts nothing", {kMulti}, result_of("x1"),
     {ToolUpdate{"x1", "MultiEdit", "c.txt", "done", "ok"}, FileUpdate{"c.txt", 0, 0}}},
    {"a repeated result repeats its updates", {kEdit, result_of("e1")}, result_of("e1"),
     {ToolUpdate{"e1", "Edit", "src/a.rs", "done", "ok"}, FileUpdate{"src/a.rs", 2, 1}}},
    {"a later tool use with the same id replaces the entry",
     {kBash, R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"r.txt"}}]}})"},
     result_of("t1"), {ToolUpdate{"t1", "Read", "r.txt", "done", "ok"}}},
    {"a result reports the four token counts once", {},
     R"({"type":"result","session_id":"s1","usage":{"input_tokens":10,"output_tokens":20,"cache_creation_input_tokens":30,"cache_read_input_tokens":40}})",
     {SessionUpdate{"s1"}, TokensUpdate{100}}, true},
    {"negative, fractional and text counts read as 0", {},
     R"({"type":"result","usage":{"input_tokens":-10,"output_tokens":2.5,"cache_creation_input_tokens":"30","cache_read_input_tokens":4}})",
     {TokensUpdate{4}}, true},
    {"a second result adds only its session", {kFirstResult},
     R"({"type":"result","session_id":"s2","is_error":true,"usage":{"input_tokens":5},"permission_denials":[{"tool_name":"Bash"}]})",
     {SessionUpdate{"s2"}}, true},
    {"denials win over is_error and leave failed unset", {},
     R"({"type":"result","is_error":true,"usage":{},"permission_denials":[{"tool_name":"Bash","tool_input":{"command":"git status"}}]})",
     {TokensUpdate{0}, DeniedUpdate{"Bash", "git status"}}, true},
    {"a denial's target is file_path, path, command or the workspace", {},
     R"({"type":"result","permission_denials":[{"tool_name":"Edit","tool_input":{"command":"c","path":"p","file_path":"f"}},{"tool_name":"Glob","tool_input":{"command":"c","path":"p"}},{"tool_name":"WebFetch","tool_input":{"url":"u"}},{}]})",
     {TokensUpdate{0}, DeniedUpdate{"Edit", "f"}, DeniedUpdate{"Glob", "p"}, DeniedUpdate{"WebFetch", "workspace"}, DeniedUpdate{"", "workspace"}}, true},
    {"a failed result without texts says the turn failed", {},
     R"({"type":"result","is_error":true,"errors":[],"result":""})", {TokensUpdate{0}, FailedUpdate{"Claude turn failed"}}, true,
     true},
    {"a failed result joins its errors", {}, R"({"type":"result","is_error":true,"errors":["a","b"],"result":"r"})",
     {TokensUpdate{0}, FailedUpdate{"a\nb"}}, true, true},
    {"a failed result without errors uses its result", {}, R"({"type":"result","is_error":true,"result":"boom"})",
     {TokensUpdate{0}, FailedUpdate{"boom"}}, true, true},
    {"an empty denial list does not hide the failure", {},
     R"({"type":"result","is_error":true,"permission_denials":[],"errors":[{"code":1}]})",
     {TokensUpdate{0}, FailedUpdate{R"({"code":1})"}}, true, true},
    {"an error line fails the turn with its error", {}, R"({"type":"error","error":{"message":"overloaded"}})",
     {FailedUpdate{R"({"message":"overloaded"})"}}, false, true},
    {"an error line without error fails with an empty text", {}, R"({"type":"error"})", {FailedUpdate{""}}, false, true},
    {"unified windows that are a number add nothing", {},
     R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":5}})", {}},
    {"empty unified windows add an empty list", {},
     R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":{}}})", {LimitsUpdate{}}},
    {"unified windows become window records", {},
     R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":[{"rateLimitType":"seven_day","utilization":0.25}]}})",
     {LimitsUpdate{{{{"engine", "claude"}, {"label", "Weekly"}, {"usedPercent", 25.0}}}}}},
    {"an array line adds nothing", {}, R"([{"type":"system","subtype":"warning","session_id":"s"}])", {}},
    {"a number line adds nothing", {}, "42", {}},
    {"an unknown or missing type adds only the session", {}, R"({"type":"stream_event","session_id":"s9"})",
     {SessionUpdate{"s9"}}},
    {"a type that is not text adds nothing", {}, R"({"type":["assistant"],"message":{"content":[{"type":"text","text":"x"}]}})",
     {}},
};

// The rows need a parser of their own each: several expect a token update, which one parser gives
// only for its first result, and several announce t1 or e1 anew. A row that depends on state must
// therefore bring that state along in its earlier lines, as the tool result rows do with kBash or
// kEdit.
TEST(ClaudeDialect, EachLineGivesItsUpdatesAndFlags) { test::check_cases("claude", kCases); }

// Two good lines first leave known state behind, then a run of bad ones goes to the same parser.
// The checks after the loop compare flags, seen messages and tools with what the good lines left,
// so a bad line that was applied in part would show.
TEST(ClaudeDialect, ALineThatIsNotJsonIsAnErrorAndChangesNothing) {
  Parser parser;
  ASSERT_TRUE(parser.line("claude", kBash));
  // This message has no content, so all it leaves is its uuid among the seen messages. Together
  // with the entry that kBash left through its message id, that makes the two expected in `seen`.
  ASSERT_TRUE(parser.line("claude", R"({"type":"assistant","uuid":"u1","message":{}})"));
  // The third and fifth inputs matter most: a complete result followed by stray text, and an error
  // line without its closing brace. A reader that took what it could would set completed for the
  // one and failed for the other. The last input is a well-formed string but for the byte FF,
  // which cannot occur in UTF-8.
  for (std::string bad : {"", "{", R"({"type":"result"} x)", "not json", R"({"type":"error")", "\"\xFF\""}) {
    auto got = parser.line("claude", bad);
    // A line that is not JSON must give an error and not an empty list of updates, which is what
    // valid but irrelevant JSON such as 42 gives. ASSERT leaves the test here, so error() is read
    // only from a result that did fail.
    ASSERT_FALSE(got) << bad;
    EXPECT_FALSE(got.error().message.empty());
  }
  EXPECT_FALSE(parser.completed);
  EXPECT_FALSE(parser.failed);
  EXPECT_EQ(parser.seen.size(), 2u);
  EXPECT_EQ(parser.tools.size(), 1u);
  // The stored input is the whole parsed object, with the second line of the command still in it.
  // The cut to the first line belongs to the summary in the update and must not reach this entry.
  EXPECT_EQ(parser.tools.at("t1").input, nlohmann::json({{"command", "ls -la\nsecond line"}}));
}

}  // namespace

// The codex exec dialect: one line in, its updates and the parser's two flags out.
#include <gtest/gtest.h>

#include "dialect.hpp"
#include "server/agents/parsing.hpp"

namespace {

using namespace server::agents;


// A command item with the given extra members, on the given event.
std::string command(const std::string& event, const std::string& members) {
  // `members` is pasted after the output, inside the item, so it must be empty or begin with a
  // comma. The id is fixed at c1, so two lines built here speak of the same item, which the rows
  // on started and completed items rely on. The output's \n is a JSON escape in a raw string and
  // comes out as a line feed.
  return R"({"type":")" + event +
         R"(","item":{"id":"c1","type":"command_execution","command":"cargo test","aggregated_output":"ok\n")" +
         members + "}}";
}

// One removed and two added lines give the expected file update of 2 and 1. The item has no
// command or query to summarize, so its tool update carries the whole item as compact JSON.
// Members come out sorted by name there, which is why the expected text starts with "changes" and
// puts "diff" before "path".
const std::string kFileChange =
    R"({"type":"item.completed","item":{"id":"f1","type":"file_change","status":"completed","changes":[{"path":"README.md","kind":"update","diff":"-Old\n+New\n+More"}]}})";

// An exit code fails an item when it is a nonzero integer that fits 64 signed bits: 1, -1 and
// 2^63-1 fail, while 0, 1.5 and 2^63 do not. Failure adds a note only once the item is completed,
// and it leaves the turn's failed flag alone. Completed items are deduplicated by id, whatever
// their type, and items without an id share the empty one. In the diff "++a\n---\n+++\n-b" the
// bare "---" and "+++" count as headers, so 1 added and 1 removed remain.
const std::vector<test::DialectCase> kCases = {
    {"thread.started gives the session", {}, R"({"type":"thread.started","thread_id":"th1"})", {SessionUpdate{"th1"}}},
    {"thread.started without an id gives an empty session", {}, R"({"type":"thread.started"})", {SessionUpdate{""}}},
    {"a started command is running, without output", {}, command("item.started", R"(,"status":"in_progress")"),
     {ToolUpdate{"c1", "Bash", "cargo test", "running", std::nullopt}}},
    {"an updated command is still running", {}, command("item.updated", R"(,"status":"in_progress")"),
     {ToolUpdate{"c1", "Bash", "cargo test", "running", std::nullopt}}},
    {"a command completed with exit code 0 is done with its output", {},
     command("item.completed", R"(,"status":"completed","exit_code":0,"error":null)"),
     {ToolUpdate{"c1", "Bash", "cargo test", "done", "ok\n"}}},
    {"exit code 1 fails the item", {}, command("item.completed", R"(,"status":"completed","exit_code":1)"),
     {ToolUpdate{"c1", "Bash", "cargo test", "error", "ok\n"}, NoteUpdate{"Bash failed"}}},
    {"exit code -1 fails the item", {}, command("item.completed", R"(,"exit_code":-1)"),
     {ToolUpdate{"c1", "Bash", "cargo test", "error", "ok\n"}, NoteUpdate{"Bash failed"}}},
    {"exit code 1.5 is not an integer", {}, command("item.completed", R"(,"exit_code":1.5)"),
     {ToolUpdate{"c1", "Bash", "cargo test", "done", "ok\n"}}},
    {"an exit code beyond 64 signed bits does not fail", {},
     command("item.completed", R"(,"exit_code":9223372036854775808)"),
     {ToolUpdate{"c1", "Bash", "cargo test", "done", "ok\n"}}},
    {"exit code 2^63-1 fails", {}, command("item.completed", R"(,"exit_code":9223372036854775807)"),
     {ToolUpdate{"c1", "Bash", "cargo test", "error", "ok\n"}, NoteUpdate{"Bash failed"}}},
    {"a failed status fails a started item without a note", {}, command("item.started", R"(,"status":"failed")"),
     {ToolUpdate{"c1", "Bash", "cargo test", "error", std::nullopt}}},
    {"status error fails the item", {}, command("item.completed", R"(,"status":"error")"),
     {ToolUpdate{"c1", "Bash", "cargo test", "error", "ok\n"}, NoteUpdate{"Bash failed"}}},
    {"a null error does not fail a tool", {},
     R"({"type":"item.completed","item":{"id":"w1","type":"web_search","query":"rust","error":null,"result":"found"}})",
     {ToolUpdate{"w1", "WebSearch", "rust", "done", "found"}}},
    {"an error object fails a tool and is its output", {},
     R"({"type":"item.completed","item":{"id":"w1","type":"web_search","query":"rust","error":{"message":"offline"},"result":"found"}})",
     {ToolUpdate{"w1", "WebSearch", "rust", "error", R"({"message":"offline"})"}, NoteUpdate{"WebSearch failed"}}},
    {"a file change gives its tool, then one file per change", {}, kFileChange,
     {ToolUpdate{"f1", "Edit",
           R"({"changes":[{"diff":"-Old\n+New\n+More","kind":"update","path":"README.md"}],"id":"f1","status":"completed","type":"file_change"})",
           "done", ""},
      FileUpdate{"README.md", 2, 1}}},
    {"a failed file change gives a note and no file", {},
     R"({"type":"item.completed","item":{"id":"f2","type":"file_change","status":"failed","changes":[{"path":"a","diff":"+x"}]}})",
     {ToolUpdate{"f2", "Edit",
           R"({"changes":[{"diff":"+x","path":"a"}],"id":"f2","status":"failed","type":"file_change"})", "error",
           ""},
      NoteUpdate{"Edit failed"}}},
    {"changes of any tool item give files", {},
     command("item.completed", R"(,"exit_code":0,"changes":[{"path":"x","diff":"++a\n---\n+++\n-b"},{"diff":7}])"),
     {ToolUpdate{"c1", "Bash", "cargo test", "done", "ok\n"}, FileUpdate{"x", 1, 1}, FileUpdate{"", 0, 0}}},
    {"an mcp call is named by its tool and summarized by its arguments", {},
     R"({"type":"item.completed","item":{"id":"m1","type":"mcp_tool_call","server":"docs","tool":"search","arguments":{"query":"x"},"result":{"content":[{"type":"text","text":"hit"}]}}})",
     {ToolUpdate{"m1", "search", "x", "done", R"({"content":[{"text":"hit","type":"text"}]})"}}},
    {"an updated agent message gives nothing", {},
     R"({"type":"item.updated","item":{"id":"a1","type":"agent_message","text":"partial"}})", {}},
    {"a completed agent message gives its text", {},
     R"({"type":"item.completed","item":{"id":"a1","type":"agent_message","text":"All done."}})",
     {TextUpdate{"All done."}}},
    {"an error item is a note on any event", {},
     R"({"type":"item.started","item":{"id":"e1","type":"error","message":"model rerouted"}})",
     {NoteUpdate{"model rerouted"}}},
    {"a reasoning item gives nothing", {}, R"({"type":"item.completed","item":{"id":"r1","type":"reasoning","text":"hm"}})",
     {}},
    {"the same completed item fed twice gives nothing the second time",
     {R"({"type":"item.completed","item":{"id":"a1","type":"agent_message","text":"All done."}})"},
     R"({"type":"item.completed","item":{"id":"a1","type":"agent_message","text":"All done."}})", {}},
    {"completed items without ids share the empty id, whatever their types",
     {R"({"type":"item.completed","item":{"type":"reasoning"}})"},
     R"({"type":"item.completed","item":{"type":"agent_message","text":"lost"}})", {}},
    {"an item id completed as another type is still seen",
     {R"({"type":"item.completed","item":{"id":"c1","type":"todo_list"}})"},
     command("item.completed", R"(,"exit_code":0)"), {}},
    {"a started item is not recorded as seen", {command("item.started", "")},
     command("item.completed", R"(,"exit_code":0)"), {ToolUpdate{"c1", "Bash", "cargo test", "done", "ok\n"}}},
    {"turn.completed counts input and output tokens, not cached ones", {},
     R"({"type":"turn.completed","usage":{"input_tokens":100,"cached_input_tokens":20,"output_tokens":30}})",
     {TokensUpdate{130}}, true},
    {"a second turn.completed gives nothing", {R"({"type":"turn.completed","usage":{"input_tokens":1}})"},
     R"({"type":"turn.completed","usage":{"input_tokens":100,"output_tokens":30}})", {}, true},
    {"an error line with an empty message fails with an empty text", {}, R"({"type":"error","error":{"message":""}})",
     {FailedUpdate{""}}, false, true},
    {"an error line falls back to its top-level message", {}, R"({"type":"error","error":{"code":5},"message":"m"})",
     {FailedUpdate{"m"}}, false, true},
    {"turn.failed without messages says the turn failed", {}, R"({"type":"turn.failed","error":"plain"})",
     {FailedUpdate{"Codex turn failed"}}, false, true},
    {"a failed tool item leaves the turn's failed flag", {command("item.completed", R"(,"exit_code":2)")},
     R"({"type":"turn.completed","usage":{"output_tokens":3}})", {TokensUpdate{3}}, true, false},
    {"an array gives nothing", {}, R"([{"type":"thread.started"}])", {}},
    {"an unknown type gives nothing", {}, R"({"type":"session.configured","thread_id":"x"})", {}},
};

// Many rows complete item c1 and expect its updates, but a parser gives nothing for an id it has
// already seen completed, so each row has to start from a fresh parser. Token rows need the same:
// only the first turn.completed reports, with 100 + 30 = 130 for a turn whose 20 cached tokens
// stay out of the sum.
TEST(CodexDialect, EachLineGivesItsUpdatesAndFlags) { test::check_cases("codex", kCases); }

// One good line sets the state, then one broken line must leave it as it was. The broken line is a
// turn's end because that is the kind that would change a flag and use up the single token report.
TEST(CodexDialect, ALineThatIsNotJsonIsAnErrorAndChangesNothing) {
  Parser parser;
  // The item is completed, which is what puts its id among the seen ones; a started item would
  // leave `seen` empty and the comparison below would have nothing to hold on to.
  ASSERT_TRUE(parser.line("codex", kFileChange));
  // The brace that closes the usage object is there and the outer one is not, so the line breaks
  // off at its very end. Its type and its tokens could already be read by then, and they still
  // must have no effect.
  auto got = parser.line("codex", R"({"type":"turn.completed","usage":{"input_tokens":1})");
  ASSERT_FALSE(got);
  EXPECT_FALSE(parser.completed);
  // The whole set is compared and not just its size, so a lost id and an extra one both show. The
  // entry is the bare item id, without the item's type.
  EXPECT_EQ(parser.seen, std::unordered_set<std::string>{"f1"});
  // The file change gave its updates straight from the item and left no entry here. In the claude
  // dialect a tool's result comes on a later line and needs the announced tool kept until then.
  EXPECT_TRUE(parser.tools.empty());
}

}  // namespace

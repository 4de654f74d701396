/*
 * Drafts a commit message by running one agent program on the staged diff of a workspace. The
 * route calls commit_message, which reads and shortens the diff; generate_commit_message picks an
 * engine and runs it; parse_commit_message turns its JSON lines into the final text. In test mode
 * the process step is skipped and a fixed reply goes straight to the parser. Failures travel up as
 * Result values until the route turns them into responses.
 */
#include "server/agents/git_message.hpp"

#include <utility>
#include <variant>

#include "server/agents/agent_env.hpp"
#include "server/agents/engines.hpp"
#include "server/agents/parsing.hpp"
#include "server/api/answer.hpp"
#include "server/api/workspace.hpp"
#include "server/core/engine_table.hpp"
#include "server/core/process.hpp"
#include "server/core/text.hpp"
#include "server/git/git.hpp"
#include "server/state/state.hpp"

namespace server::agents {

namespace {

// The reply of the scripted claude in test mode: one message and its completion, 140 tokens.
constexpr std::string_view kTestReply =
    R"({"message":{"content":[{"text":"Update staged files\n\nApply the staged changes.","type":"text"}],)"
    R"("id":"commit"},"type":"assistant"})"
    "\n"
    R"({"is_error":false,"type":"result","usage":{"input_tokens":120,"output_tokens":20}})";

// The characters stripped from both ends of the text and of each line: straight double and single
// quotes and the typographic ones U+201C, U+201D, U+2018, U+2019.
constexpr std::string_view kQuotes[] = {"\"", "'", "\u201C", "\u201D", "\u2018", "\u2019"};

// Repeats until a full pass removes nothing, because quotes may be nested in another order than
// the table's: '"Fix"' loses its single quotes in the first pass and its double quotes in the
// second. Each end is handled on its own, so an unpaired quote goes too.
std::string_view strip_quotes(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (auto quote : kQuotes) {
      if (s.starts_with(quote)) s.remove_prefix(quote.size()), again = true;
      if (s.ends_with(quote)) s.remove_suffix(quote.size()), again = true;
    }
  }
  return s;
}

// Trimmed of white space, quotes stripped from both ends, trimmed again.
std::string_view unquote(std::string_view s) { return text::trim(strip_quotes(text::trim(s))); }

bool fence(std::string_view line) {
  auto trimmed = text::trim(line);
  return trimmed.starts_with("```") || trimmed.starts_with("~~~");
}

server::ApiError bad(std::string message) { return server::ApiError::bad(std::move(message)); }

// The engine that drafts messages: the first installed engine of the table that runs thread
// turns (claude, else codex); none when no such engine is installed.
std::optional<std::string> choose(const Runtime& runtime) {
  for (const auto& row : engine_table::kRows)
    if (row.thread_turns && runtime.binaries.contains(std::string(row.id))) return std::string(row.id);
  return std::nullopt;
}

}  // namespace

std::string commit_prompt(std::string_view diff) {
  std::string text(kCommitInstruction);
  text += "\n\nStaged diff:\n";
  text += diff;
  return text;
}

std::vector<std::string> commit_arguments(std::string_view engine, std::string_view diff) {
  if (engine == engine_table::kClaude)
    return {"-p",
            "--model",
            "haiku",
            "--output-format",
            "stream-json",
            "--verbose",
            "--allowedTools",
            "",
            "--tools",
            "",
            "--disallowedTools",
            "mcp__*",
            "--permission-mode",
            "plan",
            "--strict-mcp-config",
            "--mcp-config",
            R"({"mcpServers":{}})",
            "--system-prompt",
            std::string(kCommitInstruction),
            "--",
            commit_prompt(diff)};
  // This form has no system prompt argument, so the instruction reaches the engine only at the
  // head of the prompt. JSON output is asked for here as in the claude form, since
  // parse_commit_message reads JSON lines.
  return {"exec",
          "--model",
          "gpt-6-luna",
          "--sandbox",
          "read-only",
          "--json",
          "--ignore-user-config",
          "--ephemeral",
          "-c",
          R"(approval_policy="never")",
          "-c",
          "features.shell_tool=false",
          "-c",
          "features.unified_exec=false",
          "-c",
          "features.apply_patch_freeform=false",
          "-c",
          R"(web_search="disabled")",
          "-c",
          "features.apps=false",
          "-c",
          "mcp_servers={}",
          "-c",
          "project_doc_max_bytes=0",
          "-c",
          R"(model_reasoning_effort="low")",
          "--",
          commit_prompt(diff)};
}

server::Result<std::string> parse_commit_message(const server::State& state, std::string_view engine,
                                                 std::string_view output) {
  Parser parser;
  std::vector<std::string> texts;
  // Noted rather than returned at once, so that token counts on later lines are still stored.
  bool misbehaved = false;
  for (auto line : text::lines(output)) {
    if (text::trim(line).empty()) continue;
    auto updates = parser.line(engine, line);
    if (!updates) return server::fail(bad("Invalid engine output"));
    for (auto& update : *updates) {
      if (auto* said = std::get_if<TextUpdate>(&update)) {
        texts.push_back(std::move(said->text));
      } else if (auto* tokens = std::get_if<TokensUpdate>(&update)) {
        // The guard lives only for this branch, so the lock is taken anew for each token count and
        // is free while other lines are parsed.
        auto inner = state.lock();
        auto stored = inner->db.record_usage(engine, tokens->count);
        if (!stored) return server::fail(std::move(stored.error()));
      } else if (std::holds_alternative<ToolUpdate>(update) ||
                 std::holds_alternative<FileUpdate>(update) ||
                 std::holds_alternative<DeniedUpdate>(update) ||
                 std::holds_alternative<FailedUpdate>(update)) {
        misbehaved = true;
      }
    }
  }
  // Text alone is not success: a run whose output stops before its completion fails here even if a
  // whole message was read.
  if (misbehaved || parser.failed || !parser.completed) return server::fail(bad("Commit message generation failed"));

  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += texts[i];
  }
  // Holds views into joined, not copies, so joined must stay unchanged until the message is built.
  std::vector<std::string_view> kept;
  for (auto line : text::lines(unquote(joined))) {
    // Drops only the fence lines and keeps what stands between them. Blank lines go as well, so
    // the one after the subject is put back below.
    if (fence(line)) continue;
    auto clean = unquote(line);
    if (!clean.empty()) kept.push_back(clean);
  }
  const std::string empty = "Engine returned an empty commit message";
  if (kept.empty()) return server::fail(bad(empty));
  // Trimmed after the cut, since cutting at 72 characters can leave a space at the end.
  std::string message(text::trim_end(text::first_chars(kept.front(), kCommitSubjectChars)));
  if (message.empty()) return server::fail(bad(empty));
  // Index 0 is the subject, so the body takes at most indices 1 to 3: of six kept lines, one
  // becomes the subject, three the body and two are dropped.
  for (std::size_t i = 1; i < kept.size() && i <= kCommitBodyLines; ++i) {
    message += i == 1 ? "\n\n" : "\n";
    message += text::first_chars(kept[i], kCommitBodyChars);
  }
  return message;
}

asio::awaitable<server::Result<std::string>> generate_commit_message(server::State state, std::filesystem::path folder,
                                                                     std::string diff, std::chrono::nanoseconds limit) {
  // Comes before the engine is chosen, so test mode needs no installed engine.
  if (state.engines->test_mode) co_return parse_commit_message(state, engine_table::kClaude, kTestReply);
  Runtime runtime = state.engines->runtime();
  auto chosen = choose(runtime);
  if (!chosen) co_return server::fail(bad("Install Claude Code or Codex to draft commit messages."));

  const std::string& engine = *chosen;
  // The engine was found in this same runtime object, so at() has an entry for it.
  process::Command command(runtime.binaries.at(engine).string(), commit_arguments(engine, diff));
  command.dir = std::move(folder);
  for (auto& name : inherited_agent_env()) command.remove_env(std::move(name));
  command.set_env("PATH", runtime.path);
  auto run = process::output(std::move(command), limit, state.shutdown, kCommitOutputCap);
  auto ran = co_await std::move(run);
  if (!ran) co_return server::fail(std::move(ran.error()));

  auto result = parse_commit_message(state, engine, text::lossy_utf8(ran->out));
  // Checked after the parse but overrides it: a failed run answers with this error even where the
  // parser gave a message or an error of its own.
  if (!ran->status.success()) co_return server::fail(bad("Commit message engine exited unsuccessfully"));
  co_return result;
}

asio::awaitable<server::Result<std::string>> commit_message(server::State state, std::string id,
                                                           std::chrono::nanoseconds limit) {
  auto folder = api::workspace_root(state, id);
  if (!folder) co_return server::fail(std::move(folder.error()));
  std::vector<std::string> args{"diff", "--cached", "--no-ext-diff", "--no-textconv", "--"};
  auto read = server::git::git_output(state.shutdown, *folder, std::move(args), kCommitDiffCap);
  auto out = co_await std::move(read);
  if (!out) co_return server::fail(std::move(out.error()));
  auto diff = server::git::checked(std::move(*out));
  if (!diff) co_return server::fail(std::move(diff.error()));
  if (diff->empty()) co_return server::fail(bad("Stage some changes first."));
  // When a three-byte character starts at offset 24575, it would cross the cap, so the diff is cut
  // to 24575 bytes.
  diff->resize(text::first_bytes(*diff, kCommitDiffCap).size());
  auto drafting = generate_commit_message(std::move(state), std::move(*folder), std::move(*diff), limit);
  co_return co_await std::move(drafting);
}

void add_commit_message_route(http::Router& table, const server::State& state) {
  table.add("POST", "/workspaces/{id}/git/message", api::writing(state, [state](http::Request& req) -> asio::awaitable<http::Response> {
    // No limit is given, so kCommitRunLimit applies; it bounds the agent run, not the reading of
    // the diff before it.
    auto drafting = commit_message(state, req.param("id"));
    auto drafted = co_await std::move(drafting);
    if (!drafted) co_return api::error_response(drafted.error());
    co_return http::Response::json(nlohmann::json{{"message", std::move(*drafted)}});
  }));
}

}  // namespace server::agents

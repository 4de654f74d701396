// GET /usage over real HTTP with codex session logs written into the server's temporary home.
#include <gtest/gtest.h>

#include <fstream>

#include "server/agents/limits.hpp"
#include "server/state/state.hpp"
#include "support.hpp"

namespace {

using test::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2100-01-01T00:00:00Z and 2001-09-09T01:46:40Z.
constexpr const char* kFuture = "4102444800";
constexpr const char* kPast = "1000000000";

// Gives one log line without a line feed, so callers add their own. The reset times are spliced in
// unquoted and become JSON numbers, so they must hold digits only. The primary length picks the
// label in the answer (60 gives "1 hour", 300 gives "5 hour"), which lets a test tell from the
// labels which line was read. The secondary window is fixed at 3 percent of 10080 minutes and
// shows up as "Weekly".
std::string rate_limits(int primary_minutes, double primary_used, const std::string& primary_reset,
                        const std::string& secondary_reset = kFuture) {
  return R"({"timestamp":"2026-12-14T10:00:00.000Z","type":"event_msg","payload":{"type":"token_count","info":null,"rate_limits":{"primary":{"used_percent":)" +
         Json(primary_used).dump() + R"(,"window_minutes":)" + std::to_string(primary_minutes) +
         R"(,"resets_at":)" + primary_reset + R"(},"secondary":{"used_percent":3,"window_minutes":10080,"resets_at":)" +
         secondary_reset + "}}}}";
}

// `server` must stay the first member: members are initialised in declaration order, and both
// `client` and `sessions` are built from it. The sessions folder is not created here but on the
// first call of log(), and the test without any window relies on that.
class CodexUsage : public ::testing::Test {
 protected:
  test::Server server;
  test::Client client = server.client();
  fs::path sessions = server.home() / ".codex" / "sessions";

  // Writes a log below the sessions folder and gives it a modification time `age` ago.
  fs::path log(const std::string& rel, const std::string& content, std::chrono::seconds age = 0s) {
    fs::path path = sessions / rel;
    fs::create_directories(path.parent_path());
    test::write_file(path, content);
    // Set after the write, which would otherwise put the current time back. The extra hour keeps
    // the time in the past, and a larger `age` means an older file.
    fs::last_write_time(path, fs::file_time_type::clock::now() - 1h - age);
    return path;
  }

  test::HttpResponse usage() {
    auto res = client.get("/usage");
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(res.status, 200) << res.body;
    return res;
  }

  // The answer's "limits" array, or null when the member is left out.
  Json limits() {
    auto res = usage();
    Json body = res.json();
    return body.contains("limits") ? body["limits"] : Json();
  }

  // The label of each codex window of the answer.
  std::vector<std::string> codex_labels() {
    std::vector<std::string> out;
    Json windows = limits();
    // A missing member gives an empty list, so the caller's comparison fails with readable output.
    if (windows.is_array())
      for (auto& w : windows)
        if (w["engine"] == "codex") out.push_back(w["label"]);
    return out;
  }
};

TEST_F(CodexUsage, BothCodexWindowsFollowTheClaudeOnesInTheirExactForm) {
  Json claude = {{"engine", "claude"}, {"label", "5 hour"}, {"resetsAt", "2100-01-01T00:00:00.000Z"}, {"usedPercent", 40.0}};
  ASSERT_TRUE(server.state().lock()->db.set_limits("claude", Json::array({claude})));
  // The rate limit line sits between two others, so the reader has to pass over a later line to
  // find it.
  log("2026/12/14/rollout-2026-12-14T10-00-00-abc.jsonl",
      R"({"type":"session_meta","payload":{"id":"abc"}})"
      "\n" +
          rate_limits(300, 12, kFuture) + "\n" + R"({"type":"response_item","payload":{"type":"message"}})" + "\n");
  auto res = usage();
  auto start = res.body.find("\"limits\":");
  ASSERT_NE(start, std::string::npos) << res.body;
  auto end = res.body.find("]", start);
  // Compares the raw text, not parsed JSON, to pin the member order and the number form: 12 in the
  // log has to come out as 12.0. The first "]" ends the array because no window holds an array of
  // its own.
  EXPECT_EQ(res.body.substr(start, end + 1 - start),
            R"("limits":[{"engine":"claude","label":"5 hour","resetsAt":"2100-01-01T00:00:00.000Z","usedPercent":40.0},)"
            R"({"engine":"codex","label":"5 hour","resetsAt":"2100-01-01T00:00:00.000Z","usedPercent":12.0},)"
            R"({"engine":"codex","label":"Weekly","resetsAt":"2100-01-01T00:00:00.000Z","usedPercent":3.0}])");
}

TEST_F(CodexUsage, TheNewestRolloutFileWins) {
  auto older = log("2026/12/13/rollout-a.jsonl", rate_limits(60, 1, kFuture), 100s);
  auto newer = log("2026/12/14/rollout-b.jsonl", rate_limits(120, 2, kFuture), 50s);
  // Not candidates, however new: other names, and a log behind a symbolic link.
  log("2026/12/14/session-c.jsonl", rate_limits(180, 3, kFuture));
  // A default age of zero makes this 50 seconds newer than rollout-b, so a wrong pick would show
  // as "3 hour".
  log("2026/12/14/rollout-d.json", rate_limits(180, 3, kFuture));
  fs::create_directories(server.home() / "elsewhere");
  test::write_file(server.home() / "elsewhere" / "rollout-e.jsonl", rate_limits(180, 3, kFuture));
  // The folder link leads to a file with a fitting name, while the file link below has a fitting
  // name itself. Both targets were written just now and are newer than either real log.
  fs::create_directory_symlink(server.home() / "elsewhere", sessions / "linked");
  fs::create_symlink(server.home() / "elsewhere" / "rollout-e.jsonl", sessions / "rollout-f.jsonl");
  EXPECT_EQ(codex_labels(), (std::vector<std::string>{"2 hour", "Weekly"}));

  // Now rollout-a is one second newer although its path sorts first, so time counts before path.
  fs::last_write_time(older, fs::last_write_time(newer) + 1s);
  EXPECT_EQ(codex_labels(), (std::vector<std::string>{"1 hour", "Weekly"}));

  // Equal times: the greater path.
  fs::last_write_time(newer, fs::last_write_time(older));
  // The paths first differ at 13 against 14, so rollout-b wins the tie.
  EXPECT_EQ(codex_labels(), (std::vector<std::string>{"2 hour", "Weekly"}));
}

TEST_F(CodexUsage, OnlyTheLast2MiBAreReadAndTheirPartialFirstLineIsDropped) {
  constexpr std::size_t kSize = 3 * 1024 * 1024;
  // Offset of the first byte inside the tail. With a tail of 2 MiB it is 3,145,728 - 2,097,152 =
  // 1,048,576.
  const std::size_t cut = kSize - server::agents::kCodexLogTailBytes;
  const std::string early = rate_limits(60, 1, kFuture) + "\n";
  // A line that would parse if the reader began at the cut instead of after the next line feed.
  const std::string hidden = rate_limits(180, 3, kFuture) + "\n";
  // Lays out exactly kSize bytes: `early`, a run of x up to the cut, `hidden` starting right at
  // the cut, one long JSON line of y, then `ending`. The 9 taken off the filler is the wrapper of
  // that JSON line: six characters before the text and three after it, line feed included.
  auto build = [&](const std::string& ending) {
    std::string content = early + std::string(cut - early.size(), 'x') + hidden;
    EXPECT_EQ(content.substr(cut, hidden.size()), hidden);
    std::size_t filler = kSize - content.size() - ending.size();
    content += R"({"t":")" + std::string(filler - 9, 'y') + "\"}\n" + ending;
    EXPECT_EQ(content.size(), kSize);
    return content;
  };

  // Two rate limit lines are in the file but neither may count: `early` lies before the tail, and
  // `hidden` is dropped as the possibly partial first line.
  log("rollout-big.jsonl", build(""));
  EXPECT_TRUE(limits().is_null());

  // The first 60 characters stop before the payload, like a line still being written. The reader
  // has to fall back to the complete line before it, the one with 240 minutes.
  std::string cut_off = rate_limits(300, 5, kFuture).substr(0, 60);
  log("rollout-big.jsonl", build(rate_limits(240, 4, kFuture) + "\n" + cut_off));
  EXPECT_EQ(codex_labels(), (std::vector<std::string>{"4 hour", "Weekly"}));
}

TEST_F(CodexUsage, WindowsThatHaveResetAreLeftOut) {
  // Each window is judged by its own reset time, so an expired primary does not take the secondary
  // with it.
  log("rollout-1.jsonl", rate_limits(300, 50, kPast));
  EXPECT_EQ(codex_labels(), (std::vector<std::string>{"Weekly"}));

  log("rollout-1.jsonl", rate_limits(300, 50, kPast, kPast));
  EXPECT_TRUE(limits().is_null());
}

TEST_F(CodexUsage, NoLimitsMemberWithoutAnyWindow) {
  EXPECT_TRUE(limits().is_null());  // no .codex/sessions folder
  fs::create_directories(sessions / "2026");
  test::write_file(sessions / "2026" / "notes.txt", rate_limits(60, 1, kFuture));
  EXPECT_TRUE(limits().is_null());  // no rollout file
  log("rollout-2.jsonl", "{\"type\":\"session_meta\"}\n");
  EXPECT_TRUE(limits().is_null());  // no rate_limits line
  {
    test::ScopedEnv no_home("HOME", std::nullopt);  // a relative folder below the working folder
    EXPECT_TRUE(limits().is_null());
  }
  // With a plain file in place of the folder there is nothing to walk, yet usage() still demands
  // status 200.
  fs::remove_all(sessions);
  test::write_file(sessions, "a file, not a folder");
  EXPECT_TRUE(limits().is_null());
}

TEST_F(CodexUsage, ALogWithInvalidUtf8AndATruncatedLastLineStillAnswers) {
  std::string line = rate_limits(300, 7.25, kFuture);
  // Position 1 is just after the opening brace, so the line keeps its JSON structure and only the
  // text is broken: FF and FE never occur in UTF-8, and C3 lacks its second byte. The space after
  // \xFE is needed, since "caf" would otherwise be read as further hex digits.
  line.insert(1, "\"note\":\"\xFF\xFE caf\xC3\",");
  // Both the binary line and the cut line come after the good one and have to be skipped to reach
  // it.
  log("rollout-3.jsonl", line + "\n\x80\x81\x82 binary\n" + rate_limits(60, 1, kFuture).substr(0, 80));
  auto windows = limits();
  ASSERT_TRUE(windows.is_array());
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0], Json({{"engine", "codex"}, {"label", "5 hour"}, {"resetsAt", "2100-01-01T00:00:00.000Z"},
                              {"usedPercent", 7.25}}));
}

}  // namespace

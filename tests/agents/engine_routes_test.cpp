// GET /engines and the engine list on the activity stream, over real HTTP in test mode.
#include <gtest/gtest.h>

#include "stub.hpp"
#include "support.hpp"

namespace {

using Json = nlohmann::json;

// Compared with a response body as raw text, so spacing and the order of keys count as well as the
// values. The tests below index the list by this order: claude is 0 and codex is 1.
const std::string kBuiltIn =
    R"([{"auth":null,"defaultModel":"sonnet","efforts":["low","medium","high","xhigh","max"],"id":"claude",)"
    R"("installCommand":"curl -fsSL https://claude.ai/install.sh | bash","installed":false,)"
    R"("loginCommand":"claude auth login","models":[{"id":"opus","name":"Opus"},{"id":"sonnet","name":"Sonnet"},)"
    R"({"id":"haiku","name":"Haiku"}],"name":"Claude Code"},)"
    R"({"auth":null,"defaultModel":"gpt-5.4","efforts":["low","medium","high","xhigh"],"id":"codex",)"
    R"("installCommand":"npm install -g @openai/codex","installed":false,"loginCommand":"codex login",)"
    R"("models":[{"id":"gpt-5.4","name":"gpt-5.4"}],"name":"Codex"},)"
    R"({"auth":null,"defaultModel":"","efforts":["medium"],"id":"gemini",)"
    R"("installCommand":"npm install -g @google/gemini-cli","installed":false,"loginCommand":"gemini",)"
    R"("models":[],"name":"Gemini"},)"
    R"({"auth":null,"defaultModel":"","efforts":["medium"],"id":"opencode",)"
    R"("installCommand":"curl -fsSL https://opencode.ai/install | bash","installed":false,)"
    R"("loginCommand":"opencode auth login","models":[],"name":"OpenCode"}])";

// Tests that use this declare it before their server, so the variables are unset while the server
// is constructed and the struct outlives it. An agent named in the developer's own environment
// would otherwise change the expected list.
struct NoAgents {
  test::ScopedEnv claude{"CORVELANE_CLAUDE_BIN", std::nullopt}, codex{"CORVELANE_CODEX_BIN", std::nullopt},
      gemini{"CORVELANE_GEMINI_BIN", std::nullopt}, opencode{"CORVELANE_OPENCODE_BIN", std::nullopt};
};

TEST(EngineRoutes, AForcedRefreshAnswersTheBuiltInTable) {
  NoAgents none;
  test::Server server;
  auto client = server.client();
  auto res = client.get("/engines?refresh=1");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kBuiltIn);
  // The plain request after the forced one must answer the same text, byte for byte.
  EXPECT_EQ(client.get("/engines").body, kBuiltIn);
}

TEST(EngineRoutes, QueriesThatDoNotForceAndQueriesThatCannotBeRead) {
  struct Case {
    const char* target;
    // Values other than exactly "1", and unknown keys, are still answered with 200. A repeated key
    // gets 400, as does %FF, which decodes to a byte that is not valid UTF-8.
    int status;
  } cases[] = {
      {"/engines?refresh=true", 200}, {"/engines?refresh=01", 200}, {"/engines?other=1", 200},
      {"/engines?refresh=1&refresh=1", 400}, {"/engines?refresh=%FF", 400},
  };
  NoAgents none;
  test::Server server;
  auto client = server.client();
  for (const auto& c : cases) {
    auto res = client.get(c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    if (c.status == 400) EXPECT_TRUE(res.json().contains("error")) << res.body;
  }
}

TEST(EngineRoutes, ANamedProgramIsATestEngineAndNeverRuns) {
  NoAgents none;
  test::Stub stub;
  // Only codex is given a program, so entry 1 is installed while claude at entry 0 has no version
  // key at all.
  test::Server server({.env = {{"CORVELANE_CODEX_BIN", CORVELANE_STUB_AGENT}, {"STUB_CONTROL", stub.control().string()}}});
  auto list = server.client().get("/engines?refresh=1").json();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1]["installed"], true);
  EXPECT_EQ(list[1]["version"], "test engine");
  EXPECT_EQ(list[1]["auth"], nullptr);
  EXPECT_FALSE(list[0].contains("version"));
  // The stub has recorded no run, so "test engine" cannot have come from asking the program for
  // its version.
  EXPECT_TRUE(stub.runs().empty());
}

TEST(EngineRoutes, CatalogueFilesShowAfterAForcedRefresh) {
  NoAgents none;
  test::Server server;
  auto client = server.client();
  // This refresh happens before the files exist, so the later one has to replace a list that was
  // already built.
  client.get("/engines?refresh=1");
  test::write_file(server.home() / ".codex/config.toml", "model = \"gpt-local\"\n");
  test::write_file(server.home() / ".claude/settings.json", R"({"model":"opus"})");
  test::write_file(server.home() / ".claude/cache/model-catalog/o-cc.json",
                   R"({"fetchedAt":1,"catalog":{"config":{"models":[{"id":"claude-opus-9","short_name":"opus"}]}}})");
  auto list = client.get("/engines?refresh=1").json();
  // The settings name the model "opus", and the catalogue entry with that short_name turns it into
  // the id claude-opus-9. The entry holds no other name, so the id is expected as the name too,
  // and the three built-in models are gone.
  EXPECT_EQ(list[0]["defaultModel"], "claude-opus-9");
  EXPECT_EQ(list[0]["models"], Json::parse(R"([{"id":"claude-opus-9","name":"claude-opus-9"}])"));
  EXPECT_EQ(list[1]["defaultModel"], "gpt-local");
  EXPECT_EQ(list[1]["models"], Json::parse(R"([{"id":"gpt-local","name":"gpt-local"}])"));
}

TEST(EngineRoutes, TheActivityStreamStartsWithTheListAndUnchangedRefreshesPublishNothing) {
  NoAgents none;
  test::Server server;
  auto client = server.client();
  // Builds the list before the stream is opened, so the first event can be compared with the
  // complete table.
  client.get("/engines?refresh=1");
  test::EventStream stream(server.port(), "/activity/stream");
  auto first = stream.next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["type"], "engines.updated");
  EXPECT_EQ((*first)["engines"], Json::parse(kBuiltIn));
  client.get("/engines?refresh=1");
  client.get("/engines?refresh=1");
  // Refreshes take their turns: a list changed after the unchanged ones is the next one published.
  test::write_file(server.home() / ".codex/config.toml", "model = \"gpt-local\"\n");
  auto changed = client.get("/engines?refresh=1").json();
  ASSERT_EQ(changed[1]["defaultModel"], "gpt-local");
  std::optional<Json> next;
  // Skips events of other types and stops when next() gives nothing. Had an unchanged refresh
  // published, the first engines.updated found here would hold the old list, with gpt-5.4 instead
  // of gpt-local, and the last comparison would fail.
  while ((next = stream.next(std::chrono::seconds(10))) && (*next)["type"] != "engines.updated") {
  }
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["engines"], changed);
}

TEST(EngineRoutes, TestModeIsAnnouncedOnceNamingTheVariable) {
  // The capture is constructed before the server so that lines logged during startup are counted
  // too.
  test::LogCapture logs;
  test::Server server;
  server.client().get("/engines?refresh=1");
  std::size_t warnings = 0;
  for (auto& line : logs.lines())
    if (line.starts_with("WARN ") && line.find("CORVELANE_FAKE_ENGINE=1") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1u);
}

}  // namespace

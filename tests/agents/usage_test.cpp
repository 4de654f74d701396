// The engine list, the usage report and the local user over real HTTP.
#include <gtest/gtest.h>

#include "server/agents/engines.hpp"
#include "server/app/serve.hpp"
#include "server/core/clock.hpp"
#include "server/core/engine_table.hpp"
#include "support.hpp"

namespace {

using test::Json;
using namespace std::chrono_literals;

// Tests seed the database and the engine cache through `state`, then check the effect over HTTP.
// `server` is declared first because the other two members are initialised from it.
class UsageRoutes : public ::testing::Test {
 protected:
  test::Server server;
  test::Client client = server.client();
  server::State state = server.state();

  Json usage() {
    auto res = client.get("/usage");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json();
  }
};

TEST_F(UsageRoutes, TheWeeklyBudgetComesFromTheEnvironmentWhenItIsAPositiveNumber) {
  {
    // The block ends the life of `inner` before the first request is sent.
    auto inner = state.lock();
    ASSERT_TRUE(inner->db.record_usage("claude", 1));
    // Together with the single claude token this makes 5,000,000. That is 10.0 percent when the
    // variable is unset, so the default budget works out at 50,000,000.
    ASSERT_TRUE(inner->db.record_usage("codex", 4'999'999));
  }
  // With a limit of 12.5, claude's one token is 8.0 percent and the total is capped at 100. One
  // leading plus and an exponent are accepted. Zero, negative, non-finite, hexadecimal, padded or
  // overflowing text (1e400 exceeds a double) falls back to the default and its 10.0.
  struct Case {
    std::optional<std::string> limit;
    double total, claude;  // percent of the budget, rounded to a tenth and capped at 100
  } cases[] = {
      {std::nullopt, 10.0, 0.0}, {"1e8", 5.0, 0.0},     {"+2e8", 2.5, 0.0},  {"12.5", 100.0, 8.0},
      {"0", 10.0, 0.0},          {"-5", 10.0, 0.0},     {"abc", 10.0, 0.0},  {"inf", 10.0, 0.0},
      {"NaN", 10.0, 0.0},        {"", 10.0, 0.0},       {" 100", 10.0, 0.0}, {"100 ", 10.0, 0.0},
      {"1e400", 10.0, 0.0},      {"0x10", 10.0, 0.0},   {"-0", 10.0, 0.0},   {"++100", 10.0, 0.0},
  };
  for (auto& c : cases) {
    // Set while the server is already running, so the limit has to be read anew for each request.
    test::ScopedEnv limit("CORVELANE_WEEKLY_TOKEN_LIMIT", c.limit);
    auto report = usage();
    std::string name = c.limit.value_or("<unset>");
    EXPECT_EQ(report["window"], "7d");
    EXPECT_EQ(report["percent"], c.total) << name;
    // Fatal, because the next line indexes the array.
    ASSERT_EQ(report["byEngine"].size(), 4u);
    EXPECT_EQ(report["byEngine"][0], Json({{"engine", "claude"}, {"percent", c.claude}})) << name;
    EXPECT_EQ(report["daily"].size(), 84u);
    // The last day is the current one and sums the tokens of both engines.
    EXPECT_EQ(report["daily"].back()["tokens"], 5'000'000);
    EXPECT_FALSE(report.contains("limits"));
  }
}

TEST_F(UsageRoutes, OnlyRateLimitWindowsThatHaveNotResetAreReported) {
  auto at = [](std::chrono::system_clock::duration from_now) {
    return clock_text::rfc3339_ms(std::chrono::system_clock::now() + from_now);
  };
  // Leaves out "resetsAt", so `none` stays without one and the other windows get theirs below.
  auto window = [](const std::string& label) {
    return Json{{"engine", "claude"}, {"label", label}, {"usedPercent", 40}};
  };
  Json past = window("past"), past_offset = window("past offset"), later = window("later"),
       later_offset = window("later offset"), none = window("none"), number = window("number"),
       unreadable = window("unreadable");
  past["resetsAt"] = at(-1s);
  // The offset matters for the instant: 08:00 at +05:00 is 03:00 UTC, long past in either reading.
  past_offset["resetsAt"] = "2020-01-01T08:00:00+05:00";
  later["resetsAt"] = at(1h);
  later_offset["resetsAt"] = "2999-01-01T00:00:00-02:00";
  // A number is not taken as a time: read as seconds since 1970 it would be long past, yet the
  // window is expected in the answer. The same goes for text that does not parse.
  number["resetsAt"] = 12345;
  unreadable["resetsAt"] = "tomorrow";
  // Expired windows are mixed in between the others, so the comparison below also shows that the
  // stored order is kept.
  ASSERT_TRUE(state.lock()->db.set_limits(
      "claude", Json::array({past, later, past_offset, none, number, later_offset, unreadable})));
  EXPECT_EQ(usage()["limits"], Json::array({later, none, number, later_offset, unreadable}));

  // Only windows that have reset: the member is left out.
  ASSERT_TRUE(state.lock()->db.set_limits("claude", Json::array({past, past_offset})));
  EXPECT_FALSE(usage().contains("limits"));
  ASSERT_TRUE(state.lock()->db.set_limits("claude", Json::array()));
  EXPECT_FALSE(usage().contains("limits"));
}

TEST_F(UsageRoutes, EnginesAnswersTheRegistryList) {
  // The server may or may not have filled the cache by now, so an empty first answer is only
  // demanded if no refresh was recorded.
  bool refreshed = false;
  {
    std::lock_guard lock(state.engines->cache_mutex);
    refreshed = state.engines->cache.refreshed_at.has_value();
  }
  auto first = client.get("/engines");
  EXPECT_EQ(first.status, 200);
  if (!refreshed) EXPECT_EQ(first.json(), Json::array());

  // Two entries, unlike the four a real detection gives, so the size alone tells a stored answer
  // from a detected one.
  Json list = Json::array({{{"id", "claude"}, {"installed", true}, {"models", Json::array({{{"id", "opus"}}})}},
                           {{"id", "codex"}, {"installed", false}}});
  {
    std::lock_guard lock(state.engines->cache_mutex);
    state.engines->cache.list = list;
    // Marks the list as fresh, and is set under the same lock as the list so that no reader sees
    // one without the other.
    state.engines->cache.refreshed_at = std::chrono::steady_clock::now();
  }
  // Fresh facts are answered as stored; only "refresh=1" forces a detection and waits for it.
  for (std::string target : {"/engines", "/engines?refresh=true"}) {
    auto res = client.get(target);
    EXPECT_EQ(res.status, 200) << target;
    EXPECT_EQ(res.json(), list) << target;
  }
  auto forced = client.get("/engines?refresh=1");
  EXPECT_EQ(forced.status, 200);
  EXPECT_EQ(forced.json().size(), 4u);
}

// Every engine of the table, in its order, in the engine list (with its name, efforts and
// commands) and in the usage figures; no other engine.
TEST_F(UsageRoutes, TheEngineListAndTheUsageFollowTheEngineTable) {
  // The forced refresh waits for the detection, so the list is complete when it is compared.
  auto listed = client.get("/engines?refresh=1").json();
  auto counted = usage()["byEngine"];
  // Equal sizes rule out extra engines and keep the indexing in the loop within bounds.
  ASSERT_EQ(listed.size(), engine_table::kRows.size());
  ASSERT_EQ(counted.size(), engine_table::kRows.size());
  for (std::size_t i = 0; i < engine_table::kRows.size(); ++i) {
    const auto& row = engine_table::kRows[i];
    SCOPED_TRACE(std::string(row.id));
    EXPECT_EQ(listed[i]["id"], row.id);
    EXPECT_EQ(listed[i]["name"], row.name);
    EXPECT_EQ(listed[i]["efforts"], Json(std::vector<std::string>(row.efforts.begin(), row.efforts.end())));
    EXPECT_EQ(listed[i]["installCommand"], row.install_command);
    EXPECT_EQ(listed[i]["loginCommand"], row.login_command);
    EXPECT_EQ(counted[i]["engine"], row.id);
  }
}

TEST(UserRoute, AnswersTheLocalUserNamedAtStart) {
  struct Case {
    std::optional<std::string> user;
    std::string name;
  } cases[] = {{"alice", "alice"}, {std::nullopt, "Local user"}, {"", ""}};
  for (auto& c : cases) {
    // Has to come before the server is constructed. An unset variable gives "Local user", while an
    // empty one is kept as an empty name.
    test::ScopedEnv user("USER", c.user);
    test::Server server;
    auto client = server.client();
    test::ScopedEnv later("USER", "someone-else");  // read once, when the server starts
    auto res = client.get("/me");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.json(), Json({{"id", "local"}, {"name", c.name}, {"email", ""}, {"home", server.home().string()}}))
        << c.name;
  }
}

// One server answers for all three values, so HOME is read on each request, unlike USER. Without
// it the member is still there, as an empty string.
TEST(UserRoute, NamesTheHomeFolderOrNothingWithoutOne) {
  test::Server server;
  auto client = server.client();
  for (std::optional<std::string> home : {std::optional<std::string>("/root"), std::optional<std::string>("/srv/people/ann"),
                                          std::optional<std::string>()}) {
    test::ScopedEnv scoped("HOME", home);
    EXPECT_EQ(client.get("/me").json()["home"], home.value_or("")) << home.value_or("(unset)");
  }
}

}  // namespace

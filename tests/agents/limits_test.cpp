// Rate-limit window records: clamping, labels, reset times, and the window sources of both agents.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/agents/limits.hpp"

namespace {

using Json = nlohmann::json;
using Windows = std::vector<Json>;

Json record(const std::string& engine, const std::string& label, double used, const char* resets = nullptr) {
  Json out = {{"engine", engine}, {"label", label}, {"usedPercent", used}};
  if (resets) out["resetsAt"] = resets;
  return out;
}

TEST(Limits, WindowClampsThePercentAndWritesItAsAFloat) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double used;
    std::optional<std::string> dumped;
  } cases[] = {
      {40, R"({"engine":"codex","label":"L","usedPercent":40.0})"},
      {12.5, R"({"engine":"codex","label":"L","usedPercent":12.5})"},
      {-0.1, R"({"engine":"codex","label":"L","usedPercent":0.0})"},
      {-0.0, R"({"engine":"codex","label":"L","usedPercent":0.0})"},
      {100.0001, R"({"engine":"codex","label":"L","usedPercent":100.0})"},
      {1e308, R"({"engine":"codex","label":"L","usedPercent":100.0})"},
      {std::nan(""), std::nullopt},
      {inf, std::nullopt},
      {-inf, std::nullopt},
  };
  for (auto& c : cases) {
    auto got = server::agents::limit_window("codex", "L", c.used, nullptr);
    ASSERT_EQ(got.has_value(), c.dumped.has_value()) << c.used;
    if (got) {
      EXPECT_EQ(got->dump(), *c.dumped) << c.used;
    }
  }
}

TEST(Limits, ResetsAtOnlyForWholeEpochSecondsOfTheYears1To9999) {
  struct Case {
    const char* reset;  // JSON
    std::optional<std::string> at;
  } cases[] = {
      {"1893456000", "2030-01-01T00:00:00.000Z"},
      {"0", "1970-01-01T00:00:00.000Z"},
      {"-1", "1969-12-31T23:59:59.000Z"},
      {"-62135596800", "0001-01-01T00:00:00.000Z"},
      {"253402300799", "9999-12-31T23:59:59.000Z"},
      {"-62135596801", std::nullopt},
      {"253402300800", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1893456000.5", std::nullopt},
      {"1893456000.0", std::nullopt},
      {R"("2030-01-01T00:00:00Z")", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (auto& c : cases) {
    auto got = server::agents::limit_window("claude", "5 hour", 1, Json::parse(c.reset));
    ASSERT_TRUE(got) << c.reset;
    if (c.at) {
      EXPECT_EQ(got->value("resetsAt", ""), *c.at) << c.reset;
    } else {
      EXPECT_FALSE(got->contains("resetsAt")) << c.reset;
    }
  }
}

TEST(Limits, CodexLabelsAreWeeklyOrTheShortestDecimalOfHours) {
  struct Case {
    double minutes;
    std::string label;
  } cases[] = {
      {300, "5 hour"},       {90, "1.5 hour"},          {20, "0.3333333333333333 hour"},
      {1440, "24 hour"},     {10080, "Weekly"},         {10080.5, "168.00833333333333 hour"},
      {10140, "169 hour"},   {1, "0.016666666666666666 hour"}, {6e9, "100000000 hour"},
      {6e23, "10000000000000000000000 hour"}, {0.06, "0.001 hour"},
  };
  for (auto& c : cases) EXPECT_EQ(server::agents::codex_label(c.minutes), c.label) << c.minutes;
}

TEST(Limits, ClaudeWindowsFromAnObjectOrAnArray) {
  const char* five = "2030-01-01T00:00:00.000Z";
  struct Case {
    const char* unified;
    Windows out;
  } cases[] = {
      {R"({"five_hour":{"utilization":0.4,"resetsAt":1893456000}})", {record("claude", "5 hour", 40, five)}},
      {R"({"seven_day":{"utilization":0.6},"five_hour":{"utilization":0.4,"resetsAt":1893456000}})",
       {record("claude", "5 hour", 40, five), record("claude", "Weekly", 60)}},
      {R"([{"rateLimitType":"five_hour","utilization":0.4,"resetsAt":1893456000}])",
       {record("claude", "5 hour", 40, five)}},
      {R"([{"type":"seven_day","utilization":0.6},{"window":"five_hour","utilization":1}])",
       {record("claude", "5 hour", 100), record("claude", "Weekly", 60)}},
      // Each element is tried on all three members before the next element.
      {R"([{"rateLimitType":"other","type":"five_hour","utilization":0.1},{"rateLimitType":"five_hour","utilization":0.9}])",
       {record("claude", "5 hour", 10)}},
      {R"([{"type":"five_hour","utilization":"0.4"},{"type":"five_hour","utilization":0.2}])", {}},
      {R"([5,null,{"type":"seven_day"}])", {}},
      {R"({"five_hour":{"utilization":1.5},"seven_day":{"utilization":-0.1}})",
       {record("claude", "5 hour", 100), record("claude", "Weekly", 0)}},
      {R"({"five_hour":{"utilization":"0.4"},"seven_day":{"utilization":0,"resetsAt":"2030-01-08"}})",
       {record("claude", "Weekly", 0)}},
      {R"({"five_hour":{"utilization":0.4,"resetsAt":1893456000.5}})", {record("claude", "5 hour", 40)}},
      {R"({"five_hour":null,"seven_day":[]})", {}},
      {"{}", {}},
      {"[]", {}},
  };
  for (auto& c : cases) EXPECT_EQ(server::agents::claude_windows(Json::parse(c.unified)), c.out) << c.unified;
}

TEST(Limits, CodexWindowsNeedALengthAndAPercent) {
  struct Case {
    const char* rate_limits;
    Windows out;
  } cases[] = {
      {R"({"primary":{"window_minutes":300,"used_percent":12.5,"resets_at":1893456000},
           "secondary":{"window_minutes":10080,"used_percent":3}})",
       {record("codex", "5 hour", 12.5, "2030-01-01T00:00:00.000Z"), record("codex", "Weekly", 3)}},
      {R"({"secondary":{"window_minutes":90,"used_percent":150},"primary":{"window_minutes":0,"used_percent":1}})",
       {record("codex", "1.5 hour", 100)}},
      {R"({"primary":{"window_minutes":-5,"used_percent":1},"secondary":{"used_percent":1}})", {}},
      {R"({"primary":{"window_minutes":"300","used_percent":1},"secondary":{"window_minutes":300,"used_percent":"1"}})",
       {}},
      {R"({"primary":{"window_minutes":20.0,"used_percent":-3,"resets_at":"soon"}})",
       {record("codex", "0.3333333333333333 hour", 0)}},
      {R"({"primary":null})", {}},
      {"[1,2]", {}},
  };
  for (auto& c : cases) EXPECT_EQ(server::agents::codex_windows(Json::parse(c.rate_limits)), c.out) << c.rate_limits;
}

TEST(Limits, TheNewestRateLimitsObjectOfALogWins) {
  const std::string early = R"({"rate_limits":{"primary":{"window_minutes":60,"used_percent":1}}})";
  const std::string later = R"({"payload":{"rate_limits":{"primary":{"window_minutes":120,"used_percent":2}}}})";
  Windows one_hour{record("codex", "1 hour", 1)}, two_hours{record("codex", "2 hour", 2)};
  struct Case {
    const char* name;
    std::string log;
    Windows out;
  } cases[] = {
      {"empty", "", {}},
      {"the last candidate wins", early + "\n" + later + "\n", two_hours},
      {"a payload shape reads like a top-level one", later, two_hours},
      {"a null rate_limits is passed over", early + "\n" + R"({"rate_limits":null})" + "\n", one_hour},
      {"a top-level rate_limits hides the payload's", early + "\n" + R"({"rate_limits":null,"payload":{"rate_limits":{"primary":{"window_minutes":120,"used_percent":2}}}})",
       one_hour},
      {"an empty object ends the scan", early + "\n" + R"({"rate_limits":{}})" + "\n", {}},
      {"a windowless object ends the scan", early + "\n" + R"({"payload":{"rate_limits":{"primary":{"used_percent":5}}}})",
       {}},
      {"bad, foreign and truncated lines are passed over",
       early + "\r\n" + "not json\r\n[1]\n{\"payload\":5}\n\n{\"type\":\"event_msg\"}\n" + later.substr(0, 30), one_hour},
      {"no candidate at all", "{\"a\":1}\n{\"rate_limits\":[]}\n", {}},
  };
  for (auto& c : cases) EXPECT_EQ(server::agents::last_rate_limits(c.log), c.out) << c.name;
}

}  // namespace

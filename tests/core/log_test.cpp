// A bounded log record over a timeline of its own: which occurrences are written, which are held
// back, when the count is due and what it says.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = logging::Bounded::Clock;

TEST(BoundedLog, FirstAtOnceThenOneCountedLineAnInterval) {
  // Each step at a second since the start: an occurrence, or the flush that the last due time
  // asked for. `lines` is what the step writes, `due` the flush time it returns (seconds).
  struct Step {
    int at;
    bool flush;
    std::vector<std::string> lines;
    std::optional<int> due;
  } steps[] = {
      {0, false, {"refused"}, std::nullopt},
      {1, false, {}, 60},
      {2, false, {}, std::nullopt},
      {59, false, {}, std::nullopt},
      {60, true, {"refused (3 more since the last such line)"}, std::nullopt},
      // An interval from the counted line: held back again.
      {61, false, {}, 120},
      {120, true, {"refused (1 more since the last such line)"}, std::nullopt},
      // A flush with nothing held back writes nothing.
      {150, true, {}, std::nullopt},
      // Quiet for an interval since the last line: written at once again.
      {180, false, {"refused"}, std::nullopt},
      {181, false, {}, 240},
      // A stop flushes early.
      {182, true, {"refused (1 more since the last such line)"}, std::nullopt},
      {183, false, {}, 242},
  };
  test::LogCapture logs;
  logging::Bounded line(logging::Level::Warn, "t", "refused", 60s);
  const auto start = Clock::now();
  std::size_t seen = 0;
  for (const auto& s : steps) {
    auto now = start + std::chrono::seconds(s.at);
    std::optional<Clock::time_point> due;
    if (s.flush) line.flush(now);
    else due = line.note(now);
    auto all = logs.lines();
    std::vector<std::string> wrote(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    std::vector<std::string> expected;
    for (const auto& l : s.lines) expected.push_back("WARN t: " + l);
    EXPECT_EQ(wrote, expected) << "at " << s.at;
    std::optional<Clock::time_point> want;
    if (s.due) want = start + std::chrono::seconds(*s.due);
    EXPECT_EQ(due, want) << "at " << s.at;
  }
}

}  // namespace

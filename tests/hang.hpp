// The deadline of the tests' waits for a condition: one still false after it is taken for a hang.
// It lies far beyond what a loaded machine takes to get there; how fast a condition comes is
// measured by the benchmarks, never by a test.
#pragma once
#include <chrono>

namespace test {

inline constexpr std::chrono::seconds kHang{60};

// Half the shortest deadline the server keeps on a connection by default (30 s): what only such a
// deadline ends is still there after this wait, however loaded the machine, while what the stop's
// grace or a test's short limits end is over.
inline constexpr std::chrono::seconds kWithinShortLimits{15};

}  // namespace test

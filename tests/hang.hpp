// The deadline of the tests' waits for a condition: one still false after it is taken for a hang.
// It lies far beyond what a loaded machine takes to get there; how fast a condition comes is
// measured by the benchmarks, never by a test.
#pragma once
#include <chrono>

namespace test {

inline constexpr std::chrono::seconds kHang{60};

}  // namespace test

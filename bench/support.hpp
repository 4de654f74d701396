// What the benchmarks share: the median of a run's figures, the wall time of one call and a
// shell command that must succeed.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// The middle figure (the upper one of an even count); `v` must not be empty.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds of wall time that `f` takes.
inline double time_ms(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Runs `command` through /bin/sh; a failure ends the benchmark, since its figures would mean nothing.
inline void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// The usable cores (the affinity mask) in two halves: the first for the measured side, the second
// for the load driver. Both empty when fewer than two cores are usable.
struct Cores {
  std::vector<int> serving, driving;
};
inline Cores split_cores() {
  Cores out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  if (cores.size() < 2) return out;
  out.serving.assign(cores.begin(), cores.begin() + static_cast<long>(cores.size() / 2));
  out.driving.assign(cores.begin() + static_cast<long>(cores.size() / 2), cores.end());
  return out;
}

// Keeps the calling thread, and the threads it starts from now on, on `cores` (none: unchanged).
inline void pin_self(const std::vector<int>& cores) {
  if (cores.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// The cores as "0,1,2"; "all" for none.
inline std::string cores_text(const std::vector<int>& cores) {
  std::string out;
  for (int c : cores) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out.empty() ? "all" : out;
}

}  // namespace bench

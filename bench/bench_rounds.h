#pragma once
// What the benchmarks share: timing, medians, and the number of alternating rounds.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace vantorix::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// VANTORIX_BENCH_ROUNDS, never fewer than five (7 by default).
inline int rounds() {
  const char* v = std::getenv("VANTORIX_BENCH_ROUNDS");
  const int n = v && *v ? std::atoi(v) : 7;
  return std::max(5, n);
}

}  // namespace vantorix::bench

#pragma once
// What the benchmarks share: timing, medians, the number of alternating rounds, and the
// spread of per-round ratios with the verdict taken from their median.
#include <algorithm>
#include <chrono>
#include <cstdio>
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

// VANTORIX_BENCH_ROUNDS, never fewer than five (`fallback` when unset).
inline int rounds(int fallback = 7) {
  const char* v = std::getenv("VANTORIX_BENCH_ROUNDS");
  const int n = v && *v ? std::atoi(v) : fallback;
  return std::max(5, n);
}

// Element-wise a[i] / b[i] of two series measured in the same rounds.
inline std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  return r;
}

// Prints "ratio <name>: min, median, max over n rounds (goal <= goal): met" and answers
// whether the median meets the goal.
inline bool print_ratio(const char* name, const std::vector<double>& per_round, double goal) {
  if (per_round.empty()) {
    std::printf("ratio %s: no rounds\n", name);
    return false;
  }
  const auto [lo, hi] = std::minmax_element(per_round.begin(), per_round.end());
  const double mid = median(per_round);
  const bool met = mid <= goal;
  std::printf("ratio %s: min %.2f, median %.2f, max %.2f over %zu rounds (goal <= %.2f): %s\n", name, *lo, mid, *hi,
              per_round.size(), goal, met ? "met" : "NOT met");
  return met;
}

// The same for a ratio without a goal of its own, printed for comparison.
inline void print_spread(const char* name, const std::vector<double>& per_round) {
  if (per_round.empty()) return;
  const auto [lo, hi] = std::minmax_element(per_round.begin(), per_round.end());
  std::printf("ratio %s: min %.2f, median %.2f, max %.2f over %zu rounds\n", name, *lo, median(per_round), *hi,
              per_round.size());
}

}  // namespace vantorix::bench

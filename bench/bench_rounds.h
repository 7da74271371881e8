#pragma once
// What the benchmarks share: timing, medians, the number of alternating rounds, and the
// spread of per-round ratios with the verdict taken from their median.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>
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

// Where the median of the rounds' population lies, with 95 % confidence: the k-th smallest
// and k-th largest of the `n` rounds, k the largest rank for which fewer than k of n fair coin
// tosses come up heads with a chance of at most 2.5 %. None below six rounds (five give only
// 94 %, between their min and max).
inline bool median_interval(std::vector<double> v, double& low, double& high) {
  const std::size_t n = v.size();
  std::size_t k = 0;
  double below = 0;  // chance of fewer than k+1 heads
  for (std::size_t i = 0; i < n; ++i) {
    // ln C(n, i) / 2^n, summed without overflow
    below += std::exp(std::lgamma(double(n) + 1) - std::lgamma(double(i) + 1) - std::lgamma(double(n - i) + 1) -
                      double(n) * std::log(2.0));
    if (below > 0.025) break;
    k = i + 1;
  }
  if (k == 0) return false;
  std::sort(v.begin(), v.end());
  low = v[k - 1];
  high = v[n - k];
  return true;
}

// Prints "ratio <name>: min, median, max over n rounds (median within lo-hi, goal <= goal):
// met" and answers whether the median meets the goal. The verdict holds only where the
// median's 95 % interval lies on one side of the goal; otherwise the rounds are too few for
// their spread, and the line says so ("undecided: more rounds needed"), as it does below six.
inline bool print_ratio(const char* name, const std::vector<double>& per_round, double goal) {
  if (per_round.empty()) {
    std::printf("ratio %s: no rounds\n", name);
    return false;
  }
  const auto [lo, hi] = std::minmax_element(per_round.begin(), per_round.end());
  const double mid = median(per_round);
  double low = 0, high = 0;
  if (!median_interval(per_round, low, high)) {
    std::printf("ratio %s: min %.2f, median %.2f, max %.2f over %zu rounds (goal <= %.2f): undecided: too few "
                "rounds for a verdict, at least 6 needed\n",
                name, *lo, mid, *hi, per_round.size(), goal);
    return false;
  }
  const char* verdict = high <= goal ? "met" : low > goal ? "NOT met" : "undecided: more rounds needed";
  std::printf("ratio %s: min %.2f, median %.2f, max %.2f over %zu rounds (median within %.2f-%.2f at 95 %%, goal <= "
              "%.2f): %s\n",
              name, *lo, mid, *hi, per_round.size(), low, high, goal, verdict);
  return high <= goal;
}

// The same for a ratio without a goal of its own, printed for comparison.
inline void print_spread(const char* name, const std::vector<double>& per_round) {
  if (per_round.empty()) return;
  const auto [lo, hi] = std::minmax_element(per_round.begin(), per_round.end());
  std::printf("ratio %s: min %.2f, median %.2f, max %.2f over %zu rounds\n", name, *lo, median(per_round), *hi,
              per_round.size());
}

}  // namespace vantorix::bench

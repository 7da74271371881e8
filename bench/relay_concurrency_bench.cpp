// 200 concurrent relays to a slow development-bridge endpoint while a fast one is called:
// the fast call's latency under that load against its idle latency, in the same run
// (goal: within 1.5 x).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bridge/bridge_process.h"
#include "bridge/bridge_relay.h"
#include "support/bridge_package.h"

using namespace vantorix;
using Clock = std::chrono::steady_clock;

namespace {

double median_fast_call_us(int rounds) {
  std::vector<double> v;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    if (!proxy_request("/api/system/info", "GET", std::nullopt)) std::fprintf(stderr, "fast call failed\n");
    v.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  testing::BridgePackage pkg;
  if (auto started = ensure_bridge_started(); !started) {
    std::fprintf(stderr, "bridge start failed: %s\n", started.error().c_str());
    return 1;
  }
  median_fast_call_us(20);  // warm up
  const double idle = median_fast_call_us(40);

  constexpr int kSlow = 200;
  constexpr int kSlowMs = 4000;
  std::atomic<int> finished{0}, failed{0};
  std::vector<std::thread> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back([&] {
      auto r = proxy_request("/api/dev/slow?ms=" + std::to_string(kSlowMs), "GET", std::nullopt);
      if (!r) ++failed;
      ++finished;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let them all be under way
  const double loaded = median_fast_call_us(40);
  const int done_early = finished.load();
  for (auto& t : slow) t.join();

  std::printf("fast call idle:                     median %.1f us\n", idle);
  std::printf("fast call with %d slow relays open: median %.1f us\n", kSlow, loaded);
  std::printf("slow relays finished while measuring: %d, failed: %d\n", done_early, failed.load());
  std::printf("ratio loaded/idle: %.3f (goal <= 1.5)\n", loaded / idle);
  return 0;
}

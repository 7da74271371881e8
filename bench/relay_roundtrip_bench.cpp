// Relay round trip through proxy_request (the command's body, no page) against a direct
// loopback request to the same development-bridge endpoint with the same HTTP client.
// Prints both medians and their ratio (goal: under 1.2 for small bodies).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bridge/bridge_process.h"
#include "bridge/bridge_relay.h"
#include "bridge/bridge_state.h"
#include "support/bridge_package.h"

using namespace vantorix;
using Clock = std::chrono::steady_clock;

namespace {

double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
std::vector<double> measure(int rounds, F&& f) {
  std::vector<double> out;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    if (!f()) std::fprintf(stderr, "request failed\n");
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return out;
}

}  // namespace

int main() {
  testing::BridgePackage pkg;
  if (auto started = ensure_bridge_started(); !started) {
    std::fprintf(stderr, "bridge start failed: %s\n", started.error().c_str());
    return 1;
  }
  const std::string path = "/api/system/info";
  auto client = shared_http_client(bridge_client_slot(), "bridge_client_failed").value();
  http::Request direct;
  direct.url = bridge_url(bridge_port(), path);
  direct.headers = {{"X-Bridge-Token", pkg.token()}};

  auto relay = [&] { return proxy_request(path, "GET", std::nullopt).is_ok(); };
  auto plain = [&] {
    auto r = client->send(direct);
    return r && r.value().status == 200;
  };
  measure(30, relay);  // warm up both roads
  measure(30, plain);

  constexpr int kRounds = 300;
  std::vector<double> relay_us, direct_us;
  for (int block = 0; block < 6; ++block) {  // interleaved, so that load changes hit both alike
    auto a = measure(kRounds / 6, plain);
    auto b = measure(kRounds / 6, relay);
    direct_us.insert(direct_us.end(), a.begin(), a.end());
    relay_us.insert(relay_us.end(), b.begin(), b.end());
  }
  const double d = median_us(direct_us);
  const double r = median_us(relay_us);
  std::printf("direct loopback request: median %.1f us\n", d);
  std::printf("relay (proxy_request):   median %.1f us\n", r);
  std::printf("ratio relay/direct: %.3f (goal < 1.2)\n", r / d);
  return 0;
}

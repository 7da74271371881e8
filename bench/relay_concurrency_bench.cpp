// A fast relay while 200 slow ones are open. Idle and loaded rounds alternate; in each round
// fast relays and direct requests to the same endpoint alternate too, so the direct requests
// show what the load costs the bridge itself. The relay's own share is its time over the
// direct request's; the goal is that 200 open slow relays raise that share by at most 1.5 x.
// Every relay, fast or slow, takes the page's road: it is set off from the window's loop
// (GLib's default context, turned here) and answered there.
//
// VANTORIX_BENCH_ROUNDS sets the rounds of each kind (7 by default, at least 5).
#include <functional>
#include <optional>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_rounds.h"
#include "bridge/bridge_process.h"
#include "bridge/bridge_relay.h"
#include "bridge/bridge_state.h"
#include <glib.h>
#include "support/bridge_package.h"

using namespace vantorix;
using namespace std::chrono_literals;

namespace {

constexpr int kSlow = 200;
constexpr int kSlowMs = 1500;
constexpr int kCalls = 30;  // of each road per round
constexpr const char* kPath = "/api/system/info";

struct Round {
  double relay_us = 0, direct_us = 0;
};

// Turns the loop until `done` holds.
template <class Done>
void turn_until(Done done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// Turns the loop for a while (the slow relays go on meanwhile).
void turn_for(std::chrono::milliseconds span) {
  bool over = false;
  g_timeout_add(static_cast<guint>(span.count()), [](gpointer p) { *static_cast<bool*>(p) = true; return G_SOURCE_REMOVE; },
                &over);
  turn_until([&] { return over; });
}

// Sets a relay off from the loop; `ok` receives its outcome.
void relay(const std::string& path, std::function<void(bool)> ok) {
  proxy_request_on_loop(path, "GET", std::nullopt, nullptr, [ok = std::move(ok)](Result<std::string> r) { ok(r.is_ok()); });
}

Round measure_round(http::Client& client, const http::Request& direct) {
  std::vector<double> relayed, plain;
  for (int i = 0; i < kCalls; ++i) {
    auto t0 = bench::Clock::now();
    std::optional<bool> ok;
    relay(kPath, [&](bool r) { ok = r; });
    turn_until([&] { return ok.has_value(); });
    if (!*ok) std::fprintf(stderr, "fast relay failed\n");
    relayed.push_back(bench::ms_since(t0) * 1000);
    t0 = bench::Clock::now();
    auto r = client.send(direct);
    if (!r || r.value().status != 200) std::fprintf(stderr, "direct request failed\n");
    plain.push_back(bench::ms_since(t0) * 1000);
    turn_for(2ms);
  }
  return {bench::median(relayed), bench::median(plain)};
}

}  // namespace

int main() {
  testing::BridgePackage pkg;
  if (auto started = ensure_bridge_started(); !started) {
    std::fprintf(stderr, "bridge start failed: %s\n", started.error().c_str());
    return 1;
  }
  auto client = shared_http_client(bridge_client_slot(), "bridge_client_failed").value();
  http::Request direct;
  direct.url = bridge_url(bridge_port(), kPath);
  direct.headers = {{"X-Bridge-Token", pkg.token()}};
  measure_round(*client, direct);  // warm-up

  std::vector<double> idle_relay, idle_direct, loaded_relay, loaded_direct;
  int slow_failed = 0, slow_done_early = 0;
  const int rounds = bench::rounds();
  for (int round = 0; round < 2 * rounds; ++round) {
    if (round % 2 == 0) {
      const Round r = measure_round(*client, direct);
      idle_relay.push_back(r.relay_us);
      idle_direct.push_back(r.direct_us);
      continue;
    }
    int finished = 0, failed = 0;
    for (int i = 0; i < kSlow; ++i) {
      relay("/api/dev/slow?ms=" + std::to_string(kSlowMs), [&](bool ok) {
        if (!ok) ++failed;
        ++finished;
      });
    }
    turn_for(400ms);  // all of them under way
    const Round r = measure_round(*client, direct);
    slow_done_early += finished;
    loaded_relay.push_back(r.relay_us);
    loaded_direct.push_back(r.direct_us);
    turn_until([&] { return finished == kSlow; });
    slow_failed += failed;
  }

  const double ir = bench::median(idle_relay), id = bench::median(idle_direct), lr = bench::median(loaded_relay),
               ld = bench::median(loaded_direct);
  std::printf("fast call, medians of %d idle and %d loaded rounds (%d slow relays open):\n", rounds, rounds, kSlow);
  std::printf("  idle:   relay %.1f us, direct request %.1f us, share %.3f\n", ir, id, ir / id);
  std::printf("  loaded: relay %.1f us, direct request %.1f us, share %.3f\n", lr, ld, lr / ld);
  std::printf("slow relays finished while measuring: %d, failed: %d\n", slow_done_early, slow_failed);
  std::printf("ratio of the relay's share loaded/idle: %.3f (goal <= 1.5)\n", (lr / ld) / (ir / id));
  std::printf("ratio of the relay loaded/idle: %.3f (direct request loaded/idle: %.3f)\n", lr / ir, ld / id);
  return slow_failed != 0;
}

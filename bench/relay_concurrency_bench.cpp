// A fast relay while 200 slow ones are open, all taken as the page takes them: the page sends
// `proxy_request` through the real shell's message handler, the permission check and the
// dispatcher, the relay asks the development bridge from the window's loop and the answer
// comes back into the page. Idle and loaded rounds alternate; in a loaded round the page sets
// off 200 slow relays (1.5 s each), waits until the bridge holds all of them (it serves each
// connection on a thread of its own, so none waits there behind another) and times its fast
// ones while they are open. The verdict is
// the relay's own loaded/idle, per pair of rounds (goal: at most 1.5 x); a direct request is
// no baseline here, as on a virtual machine it got faster under load.
//
// Run it as the web view tests run:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" build/default/bench/relay_concurrency_bench
// VANTORIX_BENCH_ROUNDS sets the rounds of each kind (24 by default, at least 5).
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_rounds.h"
#include "bridge/bridge_process.h"
#include "shell_page.h"
#include "support/bridge_package.h"

using namespace vantorix;

namespace {

constexpr int kSlow = 200;
constexpr int kSlowMs = 1500;
constexpr int kCalls = 40;  // fast relays per round, one after the other
constexpr const char* kPath = "/api/system/info";

// One round in the page: answers {fast: mean milliseconds of a fast relay, slowFailed,
// slowHeld: slow relays the bridge held when the timing began, slowDoneEarly: slow relays
// that had ended before the last fast one}.
std::string round_script(bool loaded) {
  return std::string(
             "const h = window.webkit.messageHandlers.vantorix;\n"
             "const call = async (path) => JSON.parse(await h.postMessage(JSON.stringify("
             "{cmd: \"proxy_request\", args: {path, method: \"GET\", body: null}})));\n"
             "const relay = async (path) => (await call(path)).ok;\n"
             "const held = async () => {\n"
             "  const r = await call(\"/api/dev/slow-open\");\n"
             "  return r.ok ? (typeof r.value === \"string\" ? JSON.parse(r.value) : r.value).open : -1;\n"
             "};\n"
             "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n"
             "let ended = 0;\n"
             "const slow = [];\n") +
         (loaded ? "for (let i = 0; i < " + std::to_string(kSlow) + "; i++) slow.push(relay(\"/api/dev/slow?ms=" +
                       std::to_string(kSlowMs) + "\").finally(() => ended++));\n"
                       "let slowHeld = 0;\n"
                       "for (const end = performance.now() + 1000; slowHeld < " + std::to_string(kSlow) +
                       " && performance.now() < end; await sleep(5)) slowHeld = await held();\n"
                 : "const slowHeld = 0;\n") +
         "const t0 = performance.now();\n"
         "for (let i = 0; i < " + std::to_string(kCalls) + "; i++) {\n"
         "  if (!(await relay(\"" + kPath + "\"))) throw new Error(\"fast relay failed\");\n"
         "}\n"
         "const fast = (performance.now() - t0) / " + std::to_string(kCalls) + ";\n"
         "const slowDoneEarly = ended;\n"
         "const outcomes = await Promise.all(slow);\n"
         "return {fast, slowFailed: outcomes.filter((ok) => !ok).length, slowHeld, slowDoneEarly};";
}

}  // namespace

int main() {
  testing::ensure_display();
  testing::BridgePackage pkg;
  if (auto started = ensure_bridge_started(); !started) {
    std::fprintf(stderr, "bridge start failed: %s\n", started.error().c_str());
    return 1;
  }
  std::vector<double> idle, loaded;
  int slow_failed = 0, slow_done_early = 0, rounds_not_held = 0;
  const int rounds = bench::rounds(24);
  const int code = bench::with_launcher_shell([&](shell::gtk::Application& app) {
    const std::string idle_round = round_script(false), loaded_round = round_script(true);
    bench::run_js(app.web_view(), idle_round);  // warm-up
    for (int round = 0; round < 2 * rounds; ++round) {
      const bool load = round % 2 == 1;
      const auto r = nlohmann::json::parse(bench::run_js(app.web_view(), load ? loaded_round : idle_round));
      (load ? loaded : idle).push_back(r["fast"].get<double>());
      slow_failed += r["slowFailed"].get<int>();
      slow_done_early += r["slowDoneEarly"].get<int>();
      if (load && r["slowHeld"].get<int>() != kSlow) ++rounds_not_held;
    }
  });
  if (code != 0) return 1;
  std::printf("fast relay from the page, means of %d calls per round, medians of %d idle and %d loaded rounds (%d "
              "slow relays open):\n",
              kCalls, rounds, rounds, kSlow);
  std::printf("  idle:   %.3f ms\n", bench::median(idle));
  std::printf("  loaded: %.3f ms\n", bench::median(loaded));
  std::printf("loaded rounds timed before the bridge held all slow relays: %d\n", rounds_not_held);
  std::printf("slow relays ended while measuring: %d, failed: %d\n", slow_done_early, slow_failed);
  bench::print_ratio("relay loaded/idle", bench::ratios(loaded, idle), 1.5);
  return slow_failed != 0 || slow_done_early != 0 || rounds_not_held != 0;
}

// A fast relay while 200 slow ones are open, all taken as the page takes them: the page sends
// `proxy_request` through the real shell's message handler, the permission check and the
// dispatcher, the relay asks the development bridge from the window's loop and the answer
// comes back into the page. Idle and loaded rounds alternate; in a loaded round the page sets
// off 200 slow relays (1.5 s each), waits until the bridge holds all of them (it serves each
// connection on a thread of its own, so none waits there behind another) and times its fast
// ones while they are open. The verdict is
// the relay's own loaded/idle, per pair of rounds (goal: at most 1.5 x); a direct request is
// no baseline here, as on a virtual machine it got faster under load.
// A third kind of round times the fast relays while the page keeps 16 relays of bodies
// without end open (each fails once the relays' bodies in flight pass their budget, and the
// page sets off another in its place), against the idle rounds (goal: at most 2 x). It times
// them in the state that lasts: once the budget has ended 32 of those relays, for about 4 s,
// 16 single relays 250 ms apart and then 40 back to back; the idle rounds time the same. The
// bridge, which sends those bodies, runs on a core of its own (the last one the benchmark
// may use), the launcher and its web processes on the others.
//
// Run it as the web view tests run:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" build/default/bench/relay_concurrency_bench
// VANTORIX_BENCH_ROUNDS sets the rounds of each kind (24 by default, at least 5).
#include <sched.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_rounds.h"
#include "bridge/bridge_process.h"
#include "bridge/bridge_relay.h"
#include "common/http_client.h"
#include "shell_page.h"
#include "support/bridge_package.h"

using namespace vantorix;

namespace {

constexpr int kSlow = 200;
constexpr int kSlowMs = 1500;
constexpr int kEndless = 16;
constexpr int kCalls = 40;  // fast relays per round, one after the other
constexpr int kSingles = 16;  // single fast relays per idle or endless round, before those
constexpr int kSpacingMs = 250;  // between two of them
constexpr int kTrips = 32;  // endless relays the budget has ended before the timing begins
constexpr const char* kPath = "/api/system/info";

enum class Load { idle, slow, endless };

// One round in the page: answers {fast: mean milliseconds of a fast relay back to back,
// single: mean milliseconds of a single fast relay (the page's clock counts whole
// milliseconds, so a mean, not a median, of them), slowFailed, slowHeld: slow relays the
// bridge held when the timing began, slowDoneEarly: slow relays that had ended before the
// last fast one, endlessHeld: bodies without end the bridge was sending when the timing
// began, endlessTripped: relays of them the budget had ended by then, endlessOk: relays of
// them that succeeded (none may), endlessFailed: those that failed, restartsPerSecond: those
// ended and set off again while timing, mibPerSecond: what the bridge sent meanwhile}.

std::string round_script(Load load) {
  const bool loaded = load == Load::slow;
  const std::string n = std::to_string(kEndless), trips = std::to_string(kTrips);
  return std::string(
             "const h = window.webkit.messageHandlers.vantorix;\n"
             "const call = async (path) => JSON.parse(await h.postMessage(JSON.stringify("
             "{cmd: \"proxy_request\", args: {path, method: \"GET\", body: null}})));\n"
             "const relay = async (path) => (await call(path)).ok;\n"
             "const fastRelay = async () => {\n"
             "  if (!(await relay(\"" + std::string(kPath) + "\"))) throw new Error(\"fast relay failed\");\n"
             "};\n"
             "const held = async () => {\n"
             "  const r = await call(\"/api/dev/slow-open\");\n"
             "  return r.ok ? (typeof r.value === \"string\" ? JSON.parse(r.value) : r.value).open : -1;\n"
             "};\n"
             "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n"
             "let ended = 0;\n"
             "const slow = [];\n"
             "let stop = false, endlessOk = 0, endlessFailed = 0, endlessHeld = 0, endlessTripped = 0, sent = 0;\n"
             "const endlessState = async () => {\n"
             "  const r = await call(\"/api/dev/endless-open\");\n"
             "  return r.ok ? (typeof r.value === \"string\" ? JSON.parse(r.value) : r.value) : {open: -1, sent: 0};\n"
             "};\n"
             "const stream = async () => {\n"
             "  while (!stop) (await relay(\"/api/dev/endless\")) ? endlessOk++ : endlessFailed++;\n"
             "};\n"
             "const streams = [];\n") +
         (load == Load::endless
              ? "for (let i = 0; i < " + n + "; i++) streams.push(stream());\n"
                "for (const end = performance.now() + 2000; endlessHeld < " + n +
                    " && performance.now() < end; await sleep(5)) endlessHeld = (await endlessState()).open;\n"
                // The state that lasts: the budget ends relays and the page sets them off again.
                "for (const end = performance.now() + 10000; endlessFailed < " + trips +
                    " && performance.now() < end; await sleep(10));\n"
                "endlessTripped = endlessFailed;\n"
                "sent = -(await endlessState()).sent;\n"
              : "") +
         (loaded ? "for (let i = 0; i < " + std::to_string(kSlow) + "; i++) slow.push(relay(\"/api/dev/slow?ms=" +
                       std::to_string(kSlowMs) + "\").finally(() => ended++));\n"
                       "let slowHeld = 0;\n"
                       "for (const end = performance.now() + 1000; slowHeld < " + std::to_string(kSlow) +
                       " && performance.now() < end; await sleep(5)) slowHeld = await held();\n"
                 : "const slowHeld = 0;\n") +
         "const begin = performance.now();\n"
         "let single = 0;\n" +
         (loaded ? ""
                 : "for (let i = 0; i < " + std::to_string(kSingles) + "; i++) {\n"
                   "  await sleep(" + std::to_string(kSpacingMs) + ");\n"
                   "  const t = performance.now();\n"
                   "  await fastRelay();\n"
                   "  single += (performance.now() - t) / " + std::to_string(kSingles) + ";\n"
                   "}\n") +
         "const t0 = performance.now();\n"
         "for (let i = 0; i < " + std::to_string(kCalls) + "; i++) await fastRelay();\n"
         "const fast = (performance.now() - t0) / " + std::to_string(kCalls) + ";\n"
         "const seconds = (performance.now() - begin) / 1000;\n"
         "const slowDoneEarly = ended;\n"
         "if (streams.length) sent += (await endlessState()).sent;\n"
         "const restartsPerSecond = (endlessFailed - endlessTripped) / seconds;\n"
         "stop = true;\n"
         "await Promise.all(streams);\n"
         "const outcomes = await Promise.all(slow);\n"
         "return {fast, single, slowFailed: outcomes.filter((ok) => !ok).length, slowHeld, slowDoneEarly,\n"
         "        endlessHeld, endlessTripped, endlessOk, endlessFailed, restartsPerSecond,\n"
         "        mibPerSecond: sent / 1048576 / seconds};";
}

// Moves every thread of process `pid` to `cores`.
void pin_process(int pid, const cpu_set_t& cores) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    sched_setaffinity(std::stoi(task.path().filename()), sizeof cores, &cores);
}

// The bridge's process id, as it reports it.
int bridge_pid(const std::string& token) {
  auto client = http::Client::create().value();
  http::Request info;
  info.url = bridge_url(bridge_port(), kPath);
  info.headers = {{"X-Bridge-Token", token}};
  auto r = client->send(info);
  if (!r || r.value().status != 200) return -1;
  return nlohmann::json::parse(r.value().body).value("pid", -1);
}

}  // namespace

int main() {
  testing::ensure_display();
  testing::BridgePackage pkg;
  // The last core this benchmark may use goes to the bridge, the others to the launcher and
  // the processes it starts from here on.
  cpu_set_t allowed, launcher_cores, bridge_core;
  CPU_ZERO(&launcher_cores);
  CPU_ZERO(&bridge_core);
  sched_getaffinity(0, sizeof allowed, &allowed);
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) last = c;
  for (int c = 0; c < last; ++c)
    if (CPU_ISSET(c, &allowed)) CPU_SET(c, &launcher_cores);
  CPU_SET(last, &bridge_core);
  const bool pinned = CPU_COUNT(&allowed) >= 2;
  if (pinned) sched_setaffinity(0, sizeof launcher_cores, &launcher_cores);
  if (auto started = ensure_bridge_started(); !started) {
    std::fprintf(stderr, "bridge start failed: %s\n", started.error().c_str());
    return 1;
  }
  if (pinned) {
    const int pid = bridge_pid(pkg.token());
    if (pid <= 0) {
      std::fprintf(stderr, "the bridge did not tell its process id\n");
      return 1;
    }
    pin_process(pid, bridge_core);
    std::printf("cores: %d allowed; the bridge on core %d, the launcher on the %d others\n", CPU_COUNT(&allowed), last,
                CPU_COUNT(&launcher_cores));
  } else {
    std::printf("cores: 1 allowed, shared by the bridge and the launcher\n");
  }
  std::vector<double> idle, idle_single, loaded, endless, endless_single, endless_rate, endless_restarts;
  int slow_failed = 0, slow_done_early = 0, rounds_not_held = 0, endless_not_held = 0, endless_not_tripped = 0,
      endless_ok = 0, endless_failed = 0;
  const int rounds = bench::rounds(24);
  const int code = bench::with_launcher_shell([&](shell::gtk::Application& app) {
    const std::string idle_round = round_script(Load::idle), loaded_round = round_script(Load::slow),
                      endless_round = round_script(Load::endless);
    bench::run_js(app.web_view(), idle_round);  // warm-up
    for (int round = 0; round < 3 * rounds; ++round) {
      const Load load = round % 3 == 0 ? Load::idle : round % 3 == 1 ? Load::slow : Load::endless;
      const auto r = nlohmann::json::parse(bench::run_js(
          app.web_view(), load == Load::idle ? idle_round : load == Load::slow ? loaded_round : endless_round));
      const double fast = r["fast"].get<double>(), single = r["single"].get<double>();
      switch (load) {
        case Load::idle:
          idle.push_back(fast);
          idle_single.push_back(single);
          break;
        case Load::slow:
          loaded.push_back(fast);
          if (r["slowHeld"].get<int>() != kSlow) ++rounds_not_held;
          break;
        case Load::endless:
          endless.push_back(fast);
          endless_single.push_back(single);
          endless_rate.push_back(r["mibPerSecond"].get<double>());
          endless_restarts.push_back(r["restartsPerSecond"].get<double>());
          if (r["endlessHeld"].get<int>() < kEndless) ++endless_not_held;
          if (r["endlessTripped"].get<int>() < kTrips) ++endless_not_tripped;
          endless_ok += r["endlessOk"].get<int>();
          endless_failed += r["endlessFailed"].get<int>();
          break;
      }
      slow_failed += r["slowFailed"].get<int>();
      slow_done_early += r["slowDoneEarly"].get<int>();
    }
  });
  if (code != 0) return 1;
  std::printf("fast relay from the page, medians of %d rounds of each kind: single ones %d ms apart (means of %d a "
              "round) and %d back to back (their mean):\n",
              rounds, kSpacingMs, kSingles, kCalls);
  std::printf("  idle:                                 %.3f ms single, %.3f ms back to back\n", bench::median(idle_single),
              bench::median(idle));
  std::printf("  %d slow relays open:                                  %.3f ms back to back\n", kSlow,
              bench::median(loaded));
  std::printf("  %d relays of bodies without end open: %.3f ms single, %.3f ms back to back (the bridge sent %.0f "
              "MiB/s of them; %.0f of those relays ended and set off again a second)\n",
              kEndless, bench::median(endless_single), bench::median(endless), bench::median(endless_rate),
              bench::median(endless_restarts));
  std::printf("loaded rounds timed before the bridge held all slow relays: %d\n", rounds_not_held);
  std::printf("slow relays ended while measuring: %d, failed: %d\n", slow_done_early, slow_failed);
  std::printf("rounds timed before the bridge sent all endless bodies: %d, before their budget had ended %d of them: "
              "%d; endless relays failed (as they must): %d, succeeded: %d\n",
              endless_not_held, kTrips, endless_not_tripped, endless_failed, endless_ok);
  bench::print_ratio("relay loaded/idle", bench::ratios(loaded, idle), 1.5);
  bench::print_ratio("relay endless bodies/idle, single", bench::ratios(endless_single, idle_single), 2);
  bench::print_ratio("relay endless bodies/idle, back to back", bench::ratios(endless, idle), 2);
  return slow_failed != 0 || slow_done_early != 0 || rounds_not_held != 0 || endless_not_held != 0 ||
         endless_not_tripped != 0 || endless_ok != 0;
}

// Memory of the launcher's process for one large reply through the phone relay: the page
// calls phone_proxy_request in the real shell (message handler, dispatcher, task, relay, reply
// on the main loop, fetched from the scheme as the page's transport does) against a loopback
// agent that sends 100 MiB. Each round takes the peak resident size above the size just before
// its call, against the body's size (goal: at most 3 x). Before each round the allocator gives
// back what the earlier rounds freed, so every round starts as the first did and none is
// flattered by memory an earlier one left in the heap.
//
// Run it as the web view tests run:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" build/default/bench/relay_memory_bench
// VANTORIX_BENCH_ROUNDS sets the rounds (12 by default, at least 5); VANTORIX_BENCH_BODY_MIB the
// body size (100 by default).
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "bench_rounds.h"
#include "support/bridge_http_peer.h"
#include "support/webview_host.h"

using namespace vantorix;

namespace {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
long long status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1) * 1024;
  }
  return -1;
}

// Sets the peak resident size back to the current one.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// The page: in each round marks the start, makes the call as the page's transport does and
// hands over the length of the value it got; reports when all rounds are done.
std::string page_script(const std::string& base_url, long long body_bytes, int rounds) {
  return "const h = window.webkit.messageHandlers.vantorix;\n"
         "const call = async (cmd, args) => {\n"
         "  let e = JSON.parse(await h.postMessage(JSON.stringify({cmd, args})));\n"
         "  if (e.reply) e = await (await fetch(e.reply)).json();\n"
         "  return e;\n"
         "};\n"
         "for (let i = 0; i < " +
         std::to_string(rounds) +
         "; i++) {\n"
         "  await call(\"mark\", {});\n"
         "  const e = await call(\"phone_proxy_request\", {baseUrl: \"" +
         base_url + "\", path: \"/bytes?n=" + std::to_string(body_bytes) +
         "\", method: \"GET\", token: \"t\"});\n"
         "  await call(\"peak\", {length: e.ok ? e.value.length : -1});\n"
         "}\n"
         "await call(\"report\", {});\n";
}

}  // namespace

int main() {
  const char* mib = std::getenv("VANTORIX_BENCH_BODY_MIB");
  const long long body = (mib ? std::max(1, std::atoi(mib)) : 100) * (1LL << 20);
  const int rounds = bench::rounds(12);
  testing::HttpPeer agent;

  long long baseline = -1;
  std::vector<double> before, peak, growth_per_body;
  int incomplete = 0;
  testing::PageHost host;
  host.files["/index.html"] = testing::module_page();
  host.files["/test.js"] = page_script(agent.url(""), body, rounds);
  host.commands = [&](shell::Invocation& call, const shell::AppHandlePtr& app) {
    if (call.name == "mark") {
      malloc_trim(0);
      baseline = status_bytes("VmRSS");
      if (!reset_peak()) std::fprintf(stderr, "cannot reset the peak resident size\n");
    } else if (call.name == "peak") {
      const long long high = status_bytes("VmHWM");
      if (call.args["length"] != body || baseline < 0 || high < 0) {
        ++incomplete;
      } else {
        before.push_back(static_cast<double>(baseline));
        peak.push_back(static_cast<double>(high));
        growth_per_body.push_back(static_cast<double>(high - baseline) / static_cast<double>(body));
      }
    } else {
      return invoke_handler(call, app);
    }
    call.reply.resolve(nullptr);
    return true;
  };
  if (host.run(std::chrono::seconds(60 + 20 * rounds)) != 0 || !host.reported) {
    std::fprintf(stderr, "the page did not finish its rounds\n");
    return 1;
  }
  if (incomplete != 0) {
    std::fprintf(stderr, "the reply did not arrive whole in %d of %d rounds\n", incomplete, rounds);
    return 1;
  }
  const double mib_of = 1.0 / (1 << 20);
  std::printf("reply body:                    %.1f MiB, medians of %d rounds:\n", body * mib_of, rounds);
  std::printf("launcher before the call:      %.1f MiB resident\n", bench::median(before) * mib_of);
  std::printf("launcher peak during the call: %.1f MiB resident\n", bench::median(peak) * mib_of);
  bench::print_ratio("peak growth/body", growth_per_body, 3);
  return 0;
}

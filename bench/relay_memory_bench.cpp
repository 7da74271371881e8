// Memory of the launcher's process for one large reply through the phone relay: the page
// calls phone_proxy_request in the real shell (message handler, dispatcher, task, relay, reply
// on the main loop, fetched from the scheme as the page's transport does) against a loopback
// agent that sends 100 MiB. The peak resident size above the size just before the call,
// against the body's size (goal: under 3 x).
//
// VANTORIX_BENCH_BODY_MIB sets the body size (100 by default).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/dispatcher.h"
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

// The page: marks the start, makes the call as the page's transport does, reports the
// length of the value it got.
std::string page_script(const std::string& base_url, long long body_bytes) {
  return "const h = window.webkit.messageHandlers.vantorix;\n"
         "const call = async (cmd, args) => {\n"
         "  let e = JSON.parse(await h.postMessage(JSON.stringify({cmd, args})));\n"
         "  if (e.reply) e = await (await fetch(e.reply)).json();\n"
         "  return e;\n"
         "};\n"
         "await call(\"mark\", {});\n"
         "const e = await call(\"phone_proxy_request\", {baseUrl: \"" +
         base_url + "\", path: \"/bytes?n=" + std::to_string(body_bytes) +
         "\", method: \"GET\", token: \"t\"});\n"
         "await call(\"report\", {length: e.ok ? e.value.length : -1});\n";
}

}  // namespace

int main() {
  const char* mib = std::getenv("VANTORIX_BENCH_BODY_MIB");
  const long long body = (mib ? std::max(1, std::atoi(mib)) : 100) * (1LL << 20);
  testing::HttpPeer agent;

  long long baseline = -1, peak = -1;
  testing::PageHost host;
  host.files["/index.html"] = testing::module_page();
  host.files["/test.js"] = page_script(agent.url(""), body);
  host.commands = [&](shell::Invocation& call, const shell::AppHandlePtr& app) {
    if (call.name != "mark") return invoke_handler(call, app);
    baseline = status_bytes("VmRSS");
    if (!reset_peak()) std::fprintf(stderr, "cannot reset the peak resident size\n");
    call.reply.resolve(nullptr);
    return true;
  };
  host.on_report = [&](const shell::Json&, shell::gtk::Application&) { peak = status_bytes("VmHWM"); };
  if (host.run(std::chrono::seconds(120)) != 0 || !host.reported ||
      (*host.reported)["length"] != body || baseline < 0 || peak < 0) {
    std::fprintf(stderr, "the reply did not arrive whole\n");
    return 1;
  }
  const double mib_of = 1.0 / (1 << 20);
  std::printf("reply body:                    %.1f MiB\n", body * mib_of);
  std::printf("launcher before the call:      %.1f MiB resident\n", baseline * mib_of);
  std::printf("launcher peak during the call: %.1f MiB resident (+%.1f MiB)\n", peak * mib_of,
              (peak - baseline) * mib_of);
  std::printf("ratio peak growth/body: %.2f (goal < 3)\n", static_cast<double>(peak - baseline) / body);
  return 0;
}

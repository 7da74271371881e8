// The window while a helper floods the page with output: a spawned helper prints lines of
// 64 KiB without end, and the launcher keeps at most a bounded number of them on their way to
// the page. Measured in the real shell, in alternating rounds with and without a flood:
//  - the page-command latency: the page sends commands one after the other through the
//    message handler and the dispatcher, each answered at once (the mean of a batch), while
//    it keeps taking the helper's output (its rate then is printed);
//  - the redraw gap: the window is made to redraw every frame, and the longest time between
//    two finished paints in the round is taken.
// Goals: with the flood, each within 2 x of the same round pair without it, and no redraw gap
// over 100 ms.
//
// Run it as the web view tests run:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" build/default/bench/helper_flood_bench
// VANTORIX_BENCH_ROUNDS sets the round pairs (24 by default, at least 5).
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_rounds.h"
#include "support/paths.h"
#include "support/webview_host.h"

using namespace vantorix;

namespace {

constexpr int kCalls = 100;  // page commands per round, one after the other

// The page: runs the round pairs, the one with the flood going first every other pair, and
// reports each round's command latencies and the bytes of output it took.
std::string page_script(int pairs) {
  return "const h = window.webkit.messageHandlers.vantorix;\n"
         "const call = async (cmd, args) => {\n"
         "  let e = JSON.parse(await h.postMessage(JSON.stringify({cmd, args})));\n"
         "  if (e.reply) e = await (await fetch(e.reply)).json();\n"
         "  if (!e.ok) throw new Error(e.error);\n"
         "  return e.value;\n"
         "};\n"
         "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n"

         "const fixture = await call(\"fixture\", {});\n"
         "let channel = 1000;\n"
         "async function round(flood) {\n"
         "  let pid = null, ended = null, taken = 0;\n"
         "  if (flood) {\n"
         "    const id = ++channel;\n"
         "    ended = new Promise((resolve) => {\n"
         "      let sofar = \"\";\n"
         "      const on = (e) => {\n"
         "        let d = e.detail;\n"
         "        if (d.id !== id) return;\n"
         // a long message comes in parts of its JSON text, joined as the page's transport does
         "        if (d.kind === \"part\") {\n"
         "          sofar += d.text;\n"
         "          if (!d.last) return;\n"
         "          d = {kind: \"channel\", id, message: JSON.parse(sofar)};\n"
         "          sofar = \"\";\n"
         "        }\n"
         "        if (d.kind !== \"channel\") return;\n"
         "        if (d.message.event === \"Terminated\") { removeEventListener(\"vantorix:message\", on); resolve(); }\n"
         "        else if (d.message.event === \"Stdout\") taken += d.message.payload.length;\n"
         "      };\n"
         "      addEventListener(\"vantorix:message\", on);\n"
         "    });\n"
         "    pid = await call(\"plugin:shell|spawn\", {program: \"bot-plugin-check-feishu\",\n"
         "      args: [\"scripts/bot-plugin-helper.mjs\", \"check\", \"feishu\"],\n"
         "      options: {cwd: fixture.cwd, env: {PATH: fixture.bin + \":/usr/bin:/bin\", "
         "VANTORIX_FIXTURE_OUTPUT: \"chunks\"}}, onEvent: id});\n"
         "    await sleep(300);\n"
         "  }\n"
         "  await call(\"roundStart\", {});\n"
         "  const t0 = performance.now(), before = taken;\n"
         "  for (let i = 0; i < " + std::to_string(kCalls) + "; i++) await call(\"ping\", {});\n"
         "  const spent = performance.now() - t0, command = spent / " + std::to_string(kCalls) + ";\n"
         "  const meanwhile = (taken - before) / spent;\n"
         "  await sleep(200);\n"
         "  const gap = await call(\"roundEnd\", {});\n"
         "  if (flood) { await call(\"plugin:shell|kill\", {pid}); await ended; }\n"
         "  return {command, gap, taken, meanwhile};\n"
         "}\n"
         "await round(true);\n"  // warm-up
         "const quiet = [], flooded = [];\n"
         "for (let pair = 0; pair < " + std::to_string(pairs) + "; pair++) {\n"
         "  for (const flood of pair % 2 ? [true, false] : [false, true]) (flood ? flooded : quiet).push(await round(flood));\n"
         "}\n"
         "await call(\"report\", {quiet, flooded});\n";
}

// Finished paints of the window, in milliseconds of the monotonic clock.
struct Paints {
  std::vector<double> at;
  static gboolean tick(GtkWidget* widget, GdkFrameClock*, gpointer) {
    gtk_widget_queue_draw(widget);  // a redraw every frame
    return G_SOURCE_CONTINUE;
  }
  static void after_paint(GdkFrameClock*, gpointer self) {
    static_cast<Paints*>(self)->at.push_back(g_get_monotonic_time() / 1000.0);
  }
  double longest_gap() const {
    double gap = 0;
    for (std::size_t i = 1; i < at.size(); ++i) gap = std::max(gap, at[i] - at[i - 1]);
    return gap;
  }
};

}  // namespace

int main() {
  testing::ensure_display();
  const int pairs = bench::rounds(24);
  const testing::TempFolder folder("vantorix-bench-flood");
  const std::string cwd = folder.path().string();
  Paints paints;
  testing::PageHost host;
  host.files["/index.html"] = testing::module_page();
  host.files["/test.js"] = page_script(pairs);
  host.on_start = [&](shell::gtk::Application& app) {
    GtkWidget* window = GTK_WIDGET(app.gtk_window());
    gtk_widget_add_tick_callback(window, &Paints::tick, nullptr, nullptr);
    g_signal_connect(gtk_widget_get_frame_clock(window), "after-paint", G_CALLBACK(&Paints::after_paint), &paints);
  };
  host.commands = [&](shell::Invocation& call, const shell::AppHandlePtr&) {
    if (call.name == "fixture") {
      call.reply.resolve(shell::Json{{"bin", testing::fixture("shell/bin").string()}, {"cwd", cwd}});
    } else if (call.name == "ping") {
      call.reply.resolve(nullptr);
    } else if (call.name == "roundStart") {
      paints.at.clear();
      paints.after_paint(nullptr, &paints);
      call.reply.resolve(nullptr);
    } else if (call.name == "roundEnd") {
      paints.after_paint(nullptr, &paints);
      call.reply.resolve(paints.longest_gap());
    } else {
      return false;
    }
    return true;
  };
  if (host.run(std::chrono::seconds(60 + 10 * pairs)) != 0 || !host.reported) {
    std::fprintf(stderr, "the page did not finish its rounds\n");
    return 1;
  }
  std::vector<double> quiet_ms, flood_ms, quiet_gap, flood_gap, meanwhile;
  double taken = 0;
  for (const auto& r : (*host.reported)["quiet"]) {
    quiet_ms.push_back(r["command"]);
    quiet_gap.push_back(r["gap"]);
  }
  for (const auto& r : (*host.reported)["flooded"]) {
    flood_ms.push_back(r["command"]);
    flood_gap.push_back(r["gap"]);
    taken += r["taken"].get<double>();
    meanwhile.push_back(r["meanwhile"].get<double>() * 1000 / (1 << 20));
  }
  const double worst = *std::max_element(flood_gap.begin(), flood_gap.end());
  const double worst_quiet = *std::max_element(quiet_gap.begin(), quiet_gap.end());
  std::printf("page command and redraw with and without a helper printing 64 KiB lines, %d round pairs:\n", pairs);
  std::printf("  page command: %.3f ms quiet, %.3f ms during the flood (medians)\n", bench::median(quiet_ms),
              bench::median(flood_ms));
  std::printf("  longest redraw gap of a round: %.1f ms quiet, %.1f ms during the flood (medians); at worst %.1f ms "
              "quiet, %.1f ms during the flood\n",
              bench::median(quiet_gap), bench::median(flood_gap), worst_quiet, worst);
  std::printf("  output the page took during the flood: %.1f MiB per round, %.1f MiB/s while its commands ran (median)\n",
              taken / flood_ms.size() / (1 << 20), bench::median(meanwhile));
  bench::print_ratio("page command flood/quiet", bench::ratios(flood_ms, quiet_ms), 2.0);
  bench::print_ratio("redraw gap flood/quiet", bench::ratios(flood_gap, quiet_gap), 2.0);
  std::printf("longest redraw gap during a flood: %.1f ms (goal <= 100 ms): %s\n", worst, worst <= 100 ? "met" : "NOT met");
  return 0;
}

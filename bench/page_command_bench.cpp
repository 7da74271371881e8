// The page's bridge call end to end in the real shell: the page sends `proxy_request`
// through the message handler, the permission check and the dispatcher, the relay asks the
// development bridge from the window's loop, and the answer comes back into the page.
// Measured in alternating rounds of the same run against
//  - its floor: a bare web view's message round trip (a handler that answers at once) plus a
//    direct native request to the same endpoint, taken as one chain: the bare view's handler
//    makes the request and answers with its body (goal: within 1.3 x). The two timed apart,
//    each in a tight loop of its own, are printed too: their sum misses what a chain pays on
//    top, the wake-ups of processes that sat idle while another one worked (on this virtual
//    machine a bare handler that answers after 300 us on another thread costs 0.9 ms, not
//    0.3 + 0.3);
//  - the page's own direct fetch of the endpoint (CORS allowed for the page's origin).
// Each figure is the mean of one batch of calls; printed are the medians over the rounds, and
// min, median and max of the per-round ratios (the chained floor's ratio moves by a third
// from run to run here, so the verdict is taken from the median of many rounds).
//
// Run it as the web view tests run, with a session bus of its own (without one, the
// launcher's start varied by hundreds of milliseconds here):
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" build/default/bench/page_command_bench
// VANTORIX_BENCH_ROUNDS sets the rounds (24 by default, at least 5).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "bench_rounds.h"
#include "bridge/bridge_process.h"
#include "bridge/bridge_relay.h"
#include "bridge/bridge_state.h"
#include "shell_page.h"
#include "support/bridge_package.h"
#include "support/webview_host.h"

using namespace vantorix;

using bench::run_js_number;
using bench::wait_loaded;

namespace {

constexpr int kCalls = 100;  // per batch
constexpr const char* kPath = "/api/system/info";

// A batch of `kCalls` sequential calls in the page; answers milliseconds per call.
std::string batch(const std::string& one_call) {
  return "const t0 = performance.now();\nfor (let i = 0; i < " + std::to_string(kCalls) + "; i++) {\n" + one_call +
         "\n}\nreturn (performance.now() - t0) / " + std::to_string(kCalls) + ";";
}

// The page's road through the shell, as its bridge transport takes it.
std::string relay_batch() {
  return batch(std::string("const env = JSON.parse(await window.webkit.messageHandlers.vantorix.postMessage("
                           "JSON.stringify({cmd: \"proxy_request\", args: {path: \"") +
               kPath +
               "\", method: \"GET\", body: null}})));\n"
               "if (!env.ok) throw new Error(env.error);\nJSON.parse(env.value);");
}

std::string fetch_batch(const std::string& url, const std::string& token) {
  return batch("const r = await fetch(\"" + url + "\", {headers: {\"Content-Type\": \"application/json\", " +
               "\"X-Bridge-Token\": \"" + token + "\"}});\nif (r.status !== 200) throw new Error(\"status \" + r.status);\n" +
               "JSON.parse(await r.text());");
}

std::string message_batch() {
  return batch(
      "const env = JSON.parse(await window.webkit.messageHandlers.bare.postMessage("
      "JSON.stringify({cmd: \"echo\", args: {i}})));\nif (!env.cmd) throw new Error(\"no echo\");");
}

// The same two costs in one chain: the bare handler makes the direct request and answers
// with its body, as the shell's relay does.
std::string chained_batch() {
  return batch(
      "const text = await window.webkit.messageHandlers.bare.postMessage("
      "JSON.stringify({cmd: \"request\", args: {i}}));\nJSON.parse(text);");
}

// A web view of its own whose handler answers every message at once with the message, or,
// for "request", with the body of `request` sent by `client` from the handler.
struct BareView {
  const testing::TempFolder dir{"vantorix-bench-bare", testing::web_view_run_folder()};  // goes after the view
  std::shared_ptr<http::Client> client;
  http::Request request;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitWebView* view = nullptr;

  BareView(std::shared_ptr<http::Client> c, http::Request r) : client(std::move(c)), request(std::move(r)) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dir.path().c_str(),
                                                                     "base-cache-directory", dir.path().c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    g_signal_connect(content, "script-message-with-reply-received::bare",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
                       char* text = jsc_value_to_string(value);
                       const bool request = std::string_view(text).find("\"request\"") != std::string_view::npos;
                       g_free(text);
                       if (!request) {
                         webkit_script_message_reply_return_value(reply, value);
                         return TRUE;
                       }
                       auto* self = static_cast<BareView*>(data);
                       auto r = self->client->send(self->request);
                       if (!r || r.value().status != 200) {
                         webkit_script_message_reply_return_error_message(reply, "direct request failed");
                         return TRUE;
                       }
                       JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), r.value().body.c_str());
                       webkit_script_message_reply_return_value(reply, answer);
                       g_object_unref(answer);
                       return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    webkit_web_view_load_html(view, "<p>bare</p>", "http://127.0.0.1/");
    wait_loaded(view);
  }
  ~BareView() {
    gtk_widget_destroy(window);
    g_object_unref(content);
    g_object_unref(context);
  }
};

struct Figures {
  std::vector<double> relay, message, direct, chained, fetch;
};

void measure(shell::gtk::Application& app, const std::string& token, Figures& out) {
  WebKitWebView* shell_view = app.web_view();
  auto client = http::Client::create().value();
  http::Request direct;
  direct.url = bridge_url(bridge_port(), kPath);
  direct.headers = {{"X-Bridge-Token", token}};
  BareView bare(client, direct);
  auto direct_ms = [&] {
    const auto t0 = bench::Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto r = client->send(direct);
      if (!r || r.value().status != 200) {
        std::fprintf(stderr, "direct request failed\n");
        std::exit(1);
      }
    }
    return bench::ms_since(t0) / kCalls;
  };
  const std::string relay = relay_batch(), message = message_batch(), chained = chained_batch(),
                    fetch = fetch_batch(bridge_url(bridge_port(), kPath), token);

  // One warm-up batch of each road.
  run_js_number(shell_view, relay);
  run_js_number(bare.view, message);
  direct_ms();
  run_js_number(shell_view, fetch);
  run_js_number(bare.view, chained);

  const int rounds = bench::rounds(24);
  for (int round = 0; round < rounds; ++round) {
    // The order turns every round, so that a drift in the machine's load hits every road alike.
    for (int k = 0; k < 5; ++k) {
      switch ((round + k) % 5) {
        case 0: out.relay.push_back(run_js_number(shell_view, relay)); break;
        case 1: out.message.push_back(run_js_number(bare.view, message)); break;
        case 2: out.direct.push_back(direct_ms()); break;
        case 3: out.fetch.push_back(run_js_number(shell_view, fetch)); break;
        case 4: out.chained.push_back(run_js_number(bare.view, chained)); break;
      }
    }
  }
}

}  // namespace

int main() {
  testing::ensure_display();
  testing::BridgePackage pkg;
  // The page's own fetch needs the bridge to answer CORS for the page's origin.
  testing::ScopedEnv cors("VANTORIX_BRIDGE_CORS_ORIGIN", std::string(context::kPageScheme) + "://localhost");
  if (auto started = ensure_bridge_started(); !started) {
    std::fprintf(stderr, "bridge start failed: %s\n", started.error().c_str());
    return 1;
  }

  Figures figures;
  const std::string token = pkg.token();
  if (bench::with_launcher_shell([&](shell::gtk::Application& app) { measure(app, token, figures); }) != 0) return 1;

  const double relay = bench::median(figures.relay), message = bench::median(figures.message),
               direct = bench::median(figures.direct), chained = bench::median(figures.chained),
               fetch = bench::median(figures.fetch);
  std::printf("page command round trip, GET %s, %d calls per batch, medians of %zu alternating rounds:\n", kPath, kCalls,
              figures.relay.size());
  std::printf("  proxy_request from the page through the shell: %.3f ms per call\n", relay);
  std::printf("  bare web view message round trip:              %.3f ms\n", message);
  std::printf("  direct native request:                         %.3f ms\n", direct);
  std::printf("  the two timed apart, summed:                   %.3f ms\n", message + direct);
  std::printf("  floor: the two in one chain:                   %.3f ms\n", chained);
  std::printf("  the page's own direct fetch:                   %.3f ms\n", fetch);
  std::vector<double> summed;
  for (std::size_t i = 0; i < figures.message.size() && i < figures.direct.size(); ++i)
    summed.push_back(figures.message[i] + figures.direct[i]);
  bench::print_ratio("shell/floor", bench::ratios(figures.relay, figures.chained), 1.3);
  bench::print_spread("shell/the two summed", bench::ratios(figures.relay, summed));
  bench::print_spread("shell/page fetch", bench::ratios(figures.relay, figures.fetch));
  return 0;
}

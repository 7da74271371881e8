// The application shell against a bare WebKitGTK window, measured in the same run under the
// same display (Xvfb when there is none):
//  - start to the first load event of the shipped page (web context, window, scheme, policy)
//    against a bare window serving the same files from a plain scheme;
//  - a command round trip through the shell (message handler, own-page and permission road,
//    dispatcher, main-loop reply) against a bare message handler that answers at once.
//
// VANTORIX_BENCH_ROUNDS sets the start rounds (5 by default); 300 round trips per run.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "app/app.h"
#include "shell/gtk/application.h"
#include "shell/task_runtime.h"
#include "support/webview_host.h"

using namespace vantorix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRoundTrips = 300;

// Runs `kRoundTrips` commands through the handler `name` in the page; answers milliseconds.
std::string round_trip_script(const std::string& name) {
  return "const h = window.webkit.messageHandlers." + name +
         ";\nconst t0 = performance.now();\nfor (let i = 0; i < " + std::to_string(kRoundTrips) +
         "; i++) { JSON.parse(await h.postMessage(JSON.stringify({cmd: \"echo\", args: {i}}))); }\n"
         "return performance.now() - t0;";
}

struct JsResult {
  double value = -1;
  GMainLoop* loop = nullptr;
  std::function<void()> then;
};

void run_js(WebKitWebView* view, const std::string& body, JsResult* out) {
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<JsResult*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v) {
          out->value = jsc_value_to_double(v);
          g_object_unref(v);
        } else {
          std::fprintf(stderr, "script failed: %s\n", error ? error->message : "?");
          if (error) g_error_free(error);
        }
        if (out->then) out->then();
        if (out->loop) g_main_loop_quit(out->loop);
      },
      out);
}

const context::AppContext& shipped_context() {
  static const context::AppContext ctx = context::generate_context(context::embedded_asset_table());
  return ctx;
}

// --- the bare window ---

struct Bare {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;

  explicit Bare(const std::string& data_dir) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                     "base-cache-directory", data_dir.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(
        context, "bare",
        [](WebKitURISchemeRequest* request, gpointer) {
          std::string path = webkit_uri_scheme_request_get_path(request);
          auto bytes = shipped_context().assets.get(path == "/" || path.empty() ? "/index.html" : path);
          if (!bytes) bytes = shipped_context().assets.get("/index.html");
          GBytes* b = g_bytes_new(bytes->data(), bytes->size());
          GInputStream* stream = g_memory_input_stream_new_from_bytes(b);
          g_bytes_unref(b);
          const char* type = path.ends_with(".js") ? "text/javascript" : path.ends_with(".css") ? "text/css" : "text/html";
          webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes->size()), type);
          g_object_unref(stream);
        },
        nullptr, nullptr);
    content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::bare",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer) {
                       webkit_script_message_reply_return_value(reply, value);
                       return TRUE;
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
  }
  ~Bare() {
    gtk_widget_destroy(window);
    g_object_unref(content);
    g_object_unref(context);
    g_main_loop_unref(loop);
  }
  void wait_loaded() {
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer loop) {
                       if (e == WEBKIT_LOAD_FINISHED) g_main_loop_quit(static_cast<GMainLoop*>(loop));
                     }),
                     loop);
    g_main_loop_run(loop);
  }
};

double bare_start_ms() {
  const auto start = Clock::now();
  Bare bare(testing::make_temp_dir("vantorix-bench-bare"));
  webkit_web_view_load_uri(bare.view, "bare://localhost/");
  bare.wait_loaded();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double bare_round_trip_ms() {
  Bare bare(testing::make_temp_dir("vantorix-bench-bare"));
  webkit_web_view_load_html(bare.view, "<p>bare</p>", "bare://localhost/");
  bare.wait_loaded();
  JsResult r;
  r.loop = bare.loop;
  run_js(bare.view, round_trip_script("bare"), &r);
  g_main_loop_run(bare.loop);
  return r.value;
}

// --- the shell ---

struct ShellRun {
  double load_ms = -1;
  double round_trip_ms = -1;
};

// The shipped page (start) or a small page (round trip) in the real shell.
ShellRun shell_run(bool shipped, bool in_task) {
  const auto start = Clock::now();
  shell::ShellConfig config = shell_config_from(shipped_context());
  config.data_dir = testing::make_temp_dir("vantorix-bench-shell");
  if (!shipped) {
    config.assets.get = [](std::string_view) { return std::optional<std::string>("<p>shell</p>"); };
    config.assets.csp_hashes = [](std::string_view) { return std::vector<std::string>{}; };
  }
  ShellRun out;
  JsResult js;
  shell::ShellHooks hooks;
  hooks.invoke_handler = [in_task](shell::Invocation& call, const shell::AppHandlePtr&) {
    if (call.name != "echo") return false;
    if (in_task) shell::spawn_command(call, [](shell::Invocation& c) { return shell::CommandResult::success(c.args); });
    else call.reply.resolve(call.args);
    return true;
  };
  shell::gtk::Application* built = nullptr;  // set once built, before it runs
  hooks.setup = [&](shell::Application&) {
    struct Ctx {
      shell::gtk::Application* app;
      ShellRun* out;
      JsResult* js;
      Clock::time_point start;
      bool shipped;
      bool done = false;
    };
    auto* ctx = new Ctx{built, &out, &js, start, shipped};
    js.then = [ctx] {
      ctx->out->round_trip_ms = ctx->js->value;
      ctx->app->handle()->exit(0);
    };
    using LoadHandler = void (*)(WebKitWebView*, WebKitLoadEvent, gpointer);
    LoadHandler on_load = [](WebKitWebView* view, WebKitLoadEvent e, gpointer p) {
      auto* ctx = static_cast<Ctx*>(p);
      if (e != WEBKIT_LOAD_FINISHED || ctx->done) return;
      ctx->done = true;
      ctx->out->load_ms = std::chrono::duration<double, std::milli>(Clock::now() - ctx->start).count();
      if (ctx->shipped) ctx->app->handle()->exit(0);
      else run_js(view, round_trip_script("vantorix"), ctx->js);
    };
    g_signal_connect_data(built->web_view(), "load-changed", G_CALLBACK(on_load), ctx,
                          [](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); }, GConnectFlags(0));
    return Result<Unit>::ok({});
  };
  auto app = shell::gtk::Application::build(std::move(config), std::move(hooks));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    std::exit(1);
  }
  built = app.value().get();
  app.value()->run();
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  testing::ensure_display();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  const int rounds = std::getenv("VANTORIX_BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("VANTORIX_BENCH_ROUNDS"))) : 5;

  // One warm-up each: the first web process start also loads the libraries.
  bare_start_ms();
  shell_run(true, false);
  std::vector<double> bare, ours;
  for (int i = 0; i < rounds; ++i) {
    bare.push_back(bare_start_ms());
    ours.push_back(shell_run(true, false).load_ms);
  }
  const double bare_ms = median(bare), ours_ms = median(ours);
  std::printf("start to first load event (median of %d): shell %.1f ms, bare web view %.1f ms, ratio %.2f\n", rounds,
              ours_ms, bare_ms, ours_ms / bare_ms);

  const double bare_rt = bare_round_trip_ms();
  const double main_rt = shell_run(false, false).round_trip_ms;
  const double task_rt = shell_run(false, true).round_trip_ms;
  std::printf("command round trip (%d calls): bare handler %.3f ms/call, shell answered at once %.3f ms/call "
              "(ratio %.2f), shell task command %.3f ms/call (ratio %.2f)\n",
              kRoundTrips, bare_rt / kRoundTrips, main_rt / kRoundTrips, main_rt / bare_rt, task_rt / kRoundTrips,
              task_rt / bare_rt);
  return 0;
}

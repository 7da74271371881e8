#pragma once
// The launcher's real shell for the benchmarks that take the page's road: its message
// handler, permission check and dispatcher, with a one-line page, driven by scripts run in
// the page from the main loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "app/app.h"
#include "app/dispatcher.h"
#include "context/app_context.h"
#include "shell/gtk/application.h"
#include "support/webview_host.h"

namespace vantorix::bench {

// Runs an async function body in the page and waits for its value, in a nested main loop;
// answers it as JSON text. A failed script ends the benchmark.
inline std::string run_js(WebKitWebView* view, const std::string& body) {
  struct Wait {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::string json;
    bool ok = false;
  } wait;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v) {
          char* text = jsc_value_to_json(v, 0);
          w->json = text ? text : "null";
          w->ok = true;
          g_free(text);
          g_object_unref(v);
        } else {
          std::fprintf(stderr, "page script failed: %s\n", error ? error->message : "?");
          if (error) g_error_free(error);
        }
        g_main_loop_quit(w->loop);
      },
      &wait);
  g_main_loop_run(wait.loop);
  g_main_loop_unref(wait.loop);
  if (!wait.ok) std::exit(1);
  return wait.json;
}

inline double run_js_number(WebKitWebView* view, const std::string& body) {
  return std::strtod(run_js(view, body).c_str(), nullptr);
}

inline void wait_loaded(WebKitWebView* view) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const gulong id = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer l) {
                                       if (e == WEBKIT_LOAD_FINISHED) g_main_loop_quit(static_cast<GMainLoop*>(l));
                                     }),
                                     loop);
  g_main_loop_run(loop);
  g_signal_handler_disconnect(view, id);
  g_main_loop_unref(loop);
}

// Runs the launcher's shell with its own dispatcher and a one-line page; once the page has
// loaded, `measure` runs from the main loop and the shell ends after it. Answers the exit code.
inline int with_launcher_shell(std::function<void(shell::gtk::Application&)> measure) {
  static const context::AppContext ctx = context::generate_context(context::embedded_asset_table());
  shell::ShellConfig config = shell_config_from(ctx);
  const testing::TempFolder data("vantorix-bench-shell", testing::web_view_run_folder());
  config.data_dir = data.path().string();
  config.assets.get = [](std::string_view) { return std::optional<std::string>("<!doctype html><p>shell</p>"); };
  config.assets.csp_hashes = [](std::string_view) { return std::vector<std::string>{}; };
  shell::ShellHooks hooks;
  hooks.invoke_handler = invoke_handler;

  shell::gtk::Application* app = nullptr;
  std::function<void()> run = [&] {
    measure(*app);
    app->handle()->exit(0);
  };
  hooks.setup = [&](shell::Application&) {
    using OnLoad = void (*)(WebKitWebView*, WebKitLoadEvent, gpointer);
    OnLoad on_load = [](WebKitWebView* view, WebKitLoadEvent e, gpointer p) {
      if (e != WEBKIT_LOAD_FINISHED) return;
      g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, p);
      g_idle_add(+[](gpointer p) {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
                 p);
    };
    g_signal_connect(app->web_view(), "load-changed", G_CALLBACK(on_load), &run);
    return Result<Unit>::ok({});
  };
  auto built = shell::gtk::Application::build(std::move(config), std::move(hooks));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  app = built.value().get();
  return built.value()->run();
}

}  // namespace vantorix::bench

/* Loaded into the launcher by scripts/run (LD_PRELOAD) to tell when the page has drawn its
 * first route: the page writes the route into the address once it has drawn it, and the
 * route's page shows no loading panel once its first data has arrived. When both hold and
 * two frames have been painted since, the probe creates the file VANTORIX_RUN_DRAWN_FILE
 * names. It asks the page every 200 ms and touches nothing else; what the launcher starts
 * does not get it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static char *drawn_file;

static const char kDrawn[] =
    "if (!location.hash || !document.querySelector(\"nav\") ||\n"
    "    document.querySelector(\".page-loading, .dashboard-loading\")) return false;\n"
    "await new Promise((painted) => requestAnimationFrame(() => requestAnimationFrame(painted)));\n"
    "return true;";

__attribute__((constructor)) static void keep_to_the_launcher(void) {
  const char *file = getenv("VANTORIX_RUN_DRAWN_FILE");
  if (file && *file) drawn_file = strdup(file);
  unsetenv("LD_PRELOAD");
  unsetenv("VANTORIX_RUN_DRAWN_FILE");
}

static gboolean ask(gpointer view);

static void answered(GObject *view, GAsyncResult *result, gpointer data) {
  (void)data;
  JSCValue *value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, NULL);
  const gboolean drawn = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  if (drawn) {
    const int fd = open(drawn_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    return;
  }
  g_timeout_add(200, ask, view);
}

static gboolean ask(gpointer view) {
  webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), kDrawn, -1, NULL, NULL, NULL, NULL, answered,
                                                 NULL);
  return G_SOURCE_REMOVE;
}

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, on_load_changed, NULL);
  ask(view);
}

void webkit_web_view_load_uri(WebKitWebView *view, const gchar *uri) {
  static void (*real)(WebKitWebView *, const gchar *);
  static int watching;
  if (!real) real = (void (*)(WebKitWebView *, const gchar *))dlsym(RTLD_NEXT, "webkit_web_view_load_uri");
  if (!watching && drawn_file) {
    watching = 1;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  }
  real(view, uri);
}

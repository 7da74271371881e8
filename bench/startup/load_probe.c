/* Loaded into both programs of the start-up benchmark (LD_PRELOAD): watches the first web
 * view that loads a page and writes the monotonic clock, in nanoseconds, to the file
 * descriptor VANTORIX_BENCH_LOAD_FD when its first load finishes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <webkit2/webkit2.h>

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  static int reported;
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED || reported) return;
  reported = 1;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const char *fd = getenv("VANTORIX_BENCH_LOAD_FD");
  if (fd) dprintf(atoi(fd), "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
}

void webkit_web_view_load_uri(WebKitWebView *view, const gchar *uri) {
  static void (*real)(WebKitWebView *, const gchar *);
  static int watching;
  if (!real) real = (void (*)(WebKitWebView *, const gchar *))dlsym(RTLD_NEXT, "webkit_web_view_load_uri");
  if (!watching) {
    watching = 1;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  }
  real(view, uri);
}

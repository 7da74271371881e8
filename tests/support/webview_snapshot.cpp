/*
 * Takes WebKit snapshots and runs scripts through GLib callbacks. Each call allocates a small heap
 * record, hands it to an async call or a signal, and the callback releases it. A snapshot is
 * painted onto an ARGB image surface, optionally inspected, then written as PNG, and the shell
 * reply is resolved with the path or rejected. ScreenshotFolder picks a kept folder from the
 * environment or a temporary one.
 */
#include "support/webview_snapshot.h"

#include "support/webview_host.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

namespace vantorix::testing {
namespace {

struct Pending {
  std::filesystem::path path;
  shell::Reply reply;
  std::function<void(cairo_surface_t*)> inspect;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership, so the Pending record is freed on both the error path and the success path.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    pending->reply.reject(error ? error->message : "snapshot failed");
    if (error) g_error_free(error);
    return;
  }
  // The snapshot may be a non-image surface: paint it onto an image surface of its own.
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  cairo_t* probe = cairo_create(surface);
  // The clip extents give the snapshot's bounds; extents of 0,0 to 800,600 yield an 800 by 600
  // image.
  cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
  cairo_destroy(probe);
  cairo_surface_t* image =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(x2 - x1), static_cast<int>(y2 - y1));
  cairo_t* cr = cairo_create(image);
  // Offsetting by -x1,-y1 puts the snapshot's top-left corner at the image's origin.
  cairo_set_source_surface(cr, surface, -x1, -y1);
  cairo_paint(cr);
  cairo_destroy(cr);
  // The inspector sees the image before it is written, and the image is freed right after writing.
  if (pending->inspect) pending->inspect(image);
  cairo_surface_write_to_png(image, pending->path.c_str());
  cairo_surface_destroy(image);
  cairo_surface_destroy(surface);
  pending->reply.resolve(pending->path.string());
}

struct FirstLoad {
  const char* script;
  gulong handler = 0;
};

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* first = static_cast<FirstLoad*>(data);
  g_signal_handler_disconnect(view, first->handler);  // frees `first`
  webkit_web_view_evaluate_javascript(view, first->script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void run_after_first_load(WebKitWebView* view, const char* script) {
  auto* first = new FirstLoad{script};
  // The destroy notify deletes the record once the handler is disconnected.
  first->handler = g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), first,
                                         [](gpointer data, GClosure*) { delete static_cast<FirstLoad*>(data); },
                                         GConnectFlags(0));
}

void snapshot_to_png(WebKitWebView* view, std::filesystem::path path, shell::Reply reply,
                     std::function<void(cairo_surface_t* image)> inspect) {
  // Ownership passes to on_snapshot, which frees the record.
  auto* pending = new Pending{std::move(path), std::move(reply), std::move(inspect)};
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, pending);
}

ScreenshotFolder::ScreenshotFolder(std::string what) : what_(std::move(what)) {
  const char* keep = std::getenv("VANTORIX_SCREENSHOT_DIR");
  // An empty value counts as unset.
  if (keep && *keep) {
    path_ = keep;
    std::filesystem::create_directories(path_);
  } else {
    path_ = temp_.emplace("vantorix-" + what_ + "-shots").path();
  }
}

ScreenshotFolder::~ScreenshotFolder() {
  // A path is printed only for a kept folder, never for a temporary one.
  if (!temp_) std::printf("%s screenshots: %s\n", what_.c_str(), path_.c_str());
}

}  // namespace vantorix::testing

#pragma once
// Driving the real web view from a test: a script run once the first page has loaded, and
// screenshots of the visible part, painted onto an image and written as PNG.
#include <cairo.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/command.h"
#include "support/temp_folder.h"

namespace vantorix::testing {

// Runs `script` in `view` once, when the first page load has finished. `script` must stay
// alive until then (a string literal).
void run_after_first_load(WebKitWebView* view, const char* script);

// Takes a snapshot of `view`'s visible part, hands the painted image to `inspect` (when
// given), writes it to `path` and answers `reply` with the path; a failed snapshot rejects
// `reply` with the web view's error text.
void snapshot_to_png(WebKitWebView* view, std::filesystem::path path, shell::Reply reply,
                     std::function<void(cairo_surface_t* image)> inspect = {});

// The folder screenshots go to: the one VANTORIX_SCREENSHOT_DIR names, kept and printed at
// the end as "<what> screenshots: <folder>"; otherwise a fresh temporary one, removed again.
class ScreenshotFolder {
 public:
  explicit ScreenshotFolder(std::string what);
  ~ScreenshotFolder();
  ScreenshotFolder(const ScreenshotFolder&) = delete;
  ScreenshotFolder& operator=(const ScreenshotFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::string what_;
  std::optional<TempFolder> temp_;  // none when the screenshots are kept
  std::filesystem::path path_;
};

}  // namespace vantorix::testing

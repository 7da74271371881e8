#pragma once
// The application shell's GTK 3 + WebKitGTK backend: one GTK window with a WebKitGTK web
// view, the application's scheme handler, the page's message handler and the navigation
// policy. Everything engine-neutral lives in shell/engine_base.h.
#include <memory>

#include "common/result.h"
#include "shell/app_handle.h"
#include "shell/application.h"
#include "shell/shell_config.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace vantorix::shell::gtk {

class Application final : public shell::Application {
 public:
  // Initialises GTK and prepares the web context; fails when there is no display.
  static Result<std::unique_ptr<Application>> build(ShellConfig config, ShellHooks hooks);
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  int run() override;
  AppHandlePtr handle() const override;
  Result<Unit> register_shell_plugin() override;

  // For tests and benchmarks: the window and its web view, once run() has created them.
  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;

  struct Impl;

 private:
  explicit Application(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantorix::shell::gtk

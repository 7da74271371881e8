#pragma once
// The application shell as the launcher sees it: one window with a web view that shows the
// embedded page from the application's own scheme, answers its commands, delivers events,
// runs the window commands and hosts the shell plug-in. A window backend (shell/gtk/) builds
// it; nothing here depends on a toolkit or a web engine.
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "shell/app_handle.h"
#include "shell/command.h"
#include "shell/shell_config.h"

namespace vantorix::shell {

class Application;

// CloseRequested: the window's close button, the page's close command, or a request to end
// the process (SIGTERM, SIGINT or SIGHUP where there are signals).
enum class WindowEventKind { CloseRequested };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // Keeps the window open (for a close request).
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual AppHandlePtr app_handle() const = 0;
};

// The launcher's three hooks.
struct ShellHooks {
  // Run once the event loop is ready and the window exists; an error aborts start-up.
  std::function<Result<Unit>(Application&)> setup;
  // Every window event; the only listener.
  std::function<void(Window&, WindowEvent&)> on_window_event;
  // Native commands (any name not beginning with "plugin:"); false leaves the name unknown.
  std::function<bool(Invocation&, const AppHandlePtr&)> invoke_handler;
};

class Application {
 public:
  virtual ~Application() = default;
  // Creates the window, runs the set-up hook and the event loop; answers the exit code.
  virtual int run() = 0;
  virtual AppHandlePtr handle() const = 0;
  // Registers the shell plug-in (execute, spawn, kill, open).
  virtual Result<Unit> register_shell_plugin() = 0;
};

}  // namespace vantorix::shell

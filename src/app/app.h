#pragma once
// The application's run, set-up and shutdown: turns the process into the desktop application.
#include <functional>
#include <memory>

#include "common/result.h"
#include "context/app_context.h"
#include "shell/application.h"

namespace vantorix {

// Builds the application context on its own thread, builds the shell from it and runs the
// event loop until the application exits; the process then ends with the loop's exit code
// (0 after the shutdown, 101 when start-up ends abnormally).
[[noreturn]] void run();

// Builds the application context with `create` on a thread of its own (8 MiB of stack) and
// waits for it. When the thread cannot start, or `create` ends abnormally, a message goes to
// standard error and the process ends with 101.
std::unique_ptr<context::AppContext> build_context(const std::function<context::AppContext()>& create);

// The shell's configuration from the application context, which must outlive the shell.
shell::ShellConfig shell_config_from(const context::AppContext& ctx);

// The set-up hook, run once the event loop is ready and the window `main` exists:
// registers the shell plug-in and starts the distribution bootstrap in the background.
Result<Unit> setup_app(shell::Application& app);

// The window-event listener: refuses every close request and turns the first one into
// the orderly shutdown (the one-shot flag lives with the shutdown, see app/shutdown.h).
void on_window_event(shell::Window& window, shell::WindowEvent& event);

}  // namespace vantorix

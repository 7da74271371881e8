/*
 * Turns the process into the desktop application. run raises the descriptor limit, builds the
 * read-only application context on a large-stack thread through build_context, converts it into
 * the shell's configuration and runs the GTK application until it exits. The configuration's
 * callbacks capture the context by reference, so the context is kept in a function-local static
 * until the process ends. setup_app and on_window_event are shell hooks: the first starts the
 * bootstrap task once the loop is ready, the second turns close requests into the one shutdown.
 * The process ends through end_process.
 */
#include "app/app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "bootstrap/bootstrap.h"
#include "bridge/bridge_process.h"
#include "context/app_context.h"
#include "platform/platform.h"
#include "app/dispatcher.h"
#include "app/shutdown.h"
#include "shell/gtk/application.h"
#include "shell/task_runtime.h"

namespace vantorix {

namespace {

// The stack size given to the thread that creates the context, instead of the caller's own stack.
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// std::_Exit does not flush buffered C streams, so they are all flushed first; without it, pending
// standard-error messages could be lost.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  // Detached tasks may still run: end without running static destructors under them.
  std::_Exit(code);
}

// State shared between build_context and its thread. The thread writes context or failed, and
// build_context reads them only after pthread_join, so no lock is needed.
struct ContextThread {
  const std::function<context::AppContext()>* create = nullptr;
  std::optional<context::AppContext> context;
  bool failed = false;
};

// Any exception from create is caught here and only sets failed, because an exception escaping a
// thread's entry function would end the process through std::terminate.
void* context_thread_main(void* arg) {
  auto* state = static_cast<ContextThread*>(arg);
  try {
    state->context.emplace((*state->create)());
  } catch (...) {
    state->failed = true;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<context::AppContext> build_context(const std::function<context::AppContext()>& create) {
  // state lives in this stack frame and the thread gets a pointer to it; that pointer stays valid
  // because the thread is joined before the function returns.
  ContextThread state;
  state.create = &create;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, context_thread_main, &state);
  // The attributes can be destroyed right after pthread_create, which has already taken the stack
  // size from them.
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "failed to spawn the context creation thread: %s\n", std::strerror(err));
    end_process(101);
  }
  pthread_join(thread, nullptr);
  if (state.failed || !state.context) {
    std::fprintf(stderr, "the generated context failed during its creation\n");
    end_process(101);
  }
  // The context is moved out of the thread's optional into a heap object that the caller owns.
  return std::make_unique<context::AppContext>(std::move(*state.context));
}

shell::ShellConfig shell_config_from(const context::AppContext& ctx) {
  shell::ShellConfig config;
  const auto& w = ctx.config.main_window;
  config.identifier = ctx.config.identifier;
  config.scheme = std::string(context::kPageScheme);
  config.window = {w.label, w.url, w.title, w.width, w.height, w.min_width, w.min_height,
                   w.center, w.decorations, w.resizable};
  config.csp = ctx.config.security.csp;
  config.assets.get = [&ctx](std::string_view key) { return ctx.assets.get(key); };
  config.assets.paths = [&ctx] { return ctx.assets.paths(); };
  config.assets.csp_hashes = [&ctx](std::string_view key) { return ctx.assets.csp_hashes(key); };
  config.check_permission = [&ctx](std::string_view key,
                                   const shell::CallerInfo& caller) -> std::optional<std::string> {
    // A refusal is returned as its error text, and nullopt means the command is allowed, so a
    // grant has the opposite sense from the Result it comes from.
    auto grant = context::authorize_page_command(ctx.permissions, key, caller.window_label, caller.own_page);
    if (!grant) return grant.error();
    return std::nullopt;
  };
  // execute and spawn get the helper command list of their grant.
  config.match_command = [&ctx](std::string_view method, const std::string& program,
                                const std::vector<std::string>& args) -> Result<shell::ShellCommandEntry> {
    using R = Result<shell::ShellCommandEntry>;
    // The grant is looked up under "plugin:shell|" plus the method, e.g. "plugin:shell|execute". A
    // missing grant, or a grant without a scope, is refused with scope_refusal_text for the
    // program.
    auto grant = ctx.permissions.find("plugin:shell|" + std::string(method));
    const context::ShellCommandScope* scope =
        grant == ctx.permissions.end() ? nullptr : ctx.scope_for(grant->second);
    if (!scope) return R::err(context::scope_refusal_text(program));
    auto entry = context::match_scope_request(*scope, program, args);
    if (!entry) return R::err(entry.error());
    const auto& e = *entry.value();
    // Only the matched entry's name, cmd and args are copied into the shell's entry.
    return R::ok({e.name, e.cmd, e.args});
  };
  config.open_allowed = [](std::string_view address) { return context::open_address_allowed(address); };
  config.icon_rgba.assign(ctx.icon.rgba.begin(), ctx.icon.rgba.end());
  config.icon_size = ctx.icon.width;
  return config;
}

[[noreturn]] void run() {
  // Relays, kept replies and the launcher's own files all take descriptors: the relays get a
  // budget below the raised limit, so that held connections never starve the rest.
  platform::raise_open_file_limit();
  shell::ShellHooks hooks;
  hooks.setup = setup_app;
  hooks.on_window_event = on_window_event;
  hooks.invoke_handler = invoke_handler;

  // Owned for the life of the process, read-only.
  static std::unique_ptr<context::AppContext> app_context =
      build_context([] { return context::context_creation_thread(context::embedded_asset_table()); });

  // The configuration's lambdas point into *app_context, and the static keeps it alive while the
  // shell runs.
  auto app = shell::gtk::Application::build(shell_config_from(*app_context), std::move(hooks));
  if (!app) {
    std::fprintf(stderr, "error while running the application: %s\n", app.error().c_str());
    end_process(101);
  }
  // The loop's exit code becomes the process's exit code, e.g. 0 after the shutdown's
  // app->exit(0).
  const int code = app.value()->run();
  end_process(code);
}

Result<Unit> setup_app(shell::Application& app) {
  auto registered = app.register_shell_plugin();
  // A failed plug-in registration is returned as it is, and then the bootstrap is never started.
  if (!registered) return registered;
  // The bootstrap ends by starting the bridge; it knows the bridge only through these two.
  dist::BridgeStart bridge{[] { return ensure_bridge_started(); },
                           [](std::string message) { record_bridge_error(std::move(message)); }};
  // The bootstrap runs as a detached task holding its own copy of the app handle, so the set-up
  // hook returns at once and the downloads never block the event loop.
  shell::spawn_task([handle = app.handle(), bridge = std::move(bridge)] { bootstrap_task(handle, bridge); });
  return Result<Unit>::ok({});
}

void on_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEventKind::CloseRequested) return;
  // Every close is refused. The application ends only through the shutdown's exit(0), after the
  // bridge has been stopped.
  event.prevent_close();
  begin_shutdown_once(window.app_handle());
}

}  // namespace vantorix

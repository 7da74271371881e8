/*
 * Runs the real GTK shell in-process for web view tests. ensure_display prepares the environment
 * once: it sets TMPDIR, points the XDG folders at a per-process run folder, and starts Xvfb when
 * DISPLAY is unset. A PageHost holds the test's page files, which come from the page bundled by
 * esbuild or from the embedded asset table. config() turns them into the launcher's own shell
 * configuration, with assets served from a copy of those files. run() builds the application, then
 * runs its main loop under a timeout, recording reports and command names as the page sends them.
 */
#include "support/webview_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "context/app_context.h"
#include "context/script_hashes.h"
#include "app/app.h"
#include "support/paths.h"

namespace vantorix::testing {

namespace fs = std::filesystem;

const fs::path& web_view_run_folder() {
  // Made on the first call and shared by every later caller; being static, it is removed when the
  // process exits.
  static const TempFolder folder("vantorix-webview-run");
  return folder.path();
}

namespace {

void use_private_user_folders() {
  // Each variable is overwritten, so even a value already set in the session points into the run
  // folder.
  for (const char* name : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    const fs::path folder = web_view_run_folder() / name;
    fs::create_directory(folder);
    setenv(name, folder.c_str(), 1);
  }
  // Settings the toolkit or the web view change are kept in memory, not in the user's store.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return;
  const fs::path folder = web_view_run_folder() / "runtime";
  fs::create_directory(folder);
  // Replace sets exactly owner read, write and execute (0700), whatever the umask gave.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  // A session without a runtime folder has its services (started by the session bus, with the
  // bus's environment) put their sockets into the user's home: the accessibility bus is not
  // asked for, and without a session bus none is started through the display (that one notes
  // itself in the home too). Both addresses name a socket nothing serves.
  setenv("AT_SPI_BUS_ADDRESS", ("unix:path=" + (folder / "no-accessibility-bus").string()).c_str(), 0);
  // The last argument 0 keeps an address already in the environment; only missing ones are set.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder / "no-session-bus").string()).c_str(), 0);
}

}  // namespace

void ensure_display() {
  static std::once_flag once;
  // If the lambda throws, the once flag stays unset, so a later call tries again.
  std::call_once(once, [] {
    use_a_temporary_folder_of_this_process();  // for the benchmarks, which have no test entry
    use_private_user_folders();
    setenv("NO_AT_BRIDGE", "1", 1);
    const char* display = std::getenv("DISPLAY");
    if (display && *display) return;
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    // The child dies with the parent, sends its output to /dev/null, and execs Xvfb; exit code 127
    // reports that the exec failed.
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::close(fds[0]);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      // The pipe's write end has no close-on-exec, so it survives exec and Xvfb writes the display
      // number to it.
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Reads one byte at a time up to the newline; when Xvfb writes "99\n", DISPLAY becomes ":99".
    // The parent closed its write end first, so if Xvfb dies the read returns 0 instead of
    // blocking.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    setenv("DISPLAY", (":" + number).c_str(), 1);
    // Xvfb has no GL: the web view paints only without accelerated compositing.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  });
}

std::string bundle_page_script(const std::string& name) {
  static std::mutex mutex;
  // One cache entry per page name; the mutex is held through bundling, so concurrent calls for the
  // same name bundle it only once.
  static std::map<std::string, std::string> cache;
  std::lock_guard lock(mutex);
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  const fs::path entry = source_dir() / "tests" / "webview" / "pages" / (name + ".ts");
  const fs::path esbuild = source_dir() / "frontend" / "node_modules" / ".bin" / "esbuild";
  // Both paths are wrapped in single quotes so the shell takes each one as a single word.
  const std::string command = "'" + esbuild.string() + "' '" + entry.string() +
                              "' --bundle --format=esm --target=es2022 --log-level=error";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run the bundler");
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (::pclose(pipe) != 0 || out.empty()) throw std::runtime_error("bundling " + entry.string() + " failed");
  // Only a successful bundle is cached, so a failed one is tried again on the next call.
  return cache[name] = out;
}

std::string module_page(const std::string& extra_head) {
  return "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>page title</title>" + extra_head +
         "<script type=\"module\" src=\"/test.js\"></script></head><body><div id=\"root\"></div></body></html>";
}

PageHost page_script_host(const std::string& name, const std::string& extra_head) {
  PageHost host;
  host.files["/index.html"] = module_page(extra_head);
  host.files["/test.js"] = bundle_page_script(name);
  return host;
}

PageHost shipped_page_host() {
  const context::AssetTable table = context::embedded_asset_table();
  PageHost host;
  for (const std::string& path : table.paths()) host.files[path] = table.get(path).value();
  return host;
}

shell::ShellConfig PageHost::config() {
  // The launcher's own configuration (window, policy, permissions, scope), with the test's page.
  static const context::AppContext ctx = context::generate_context(context::AssetTable{});
  shell::ShellConfig config = shell_config_from(ctx);
  // A copy of `files` shared by the three asset callbacks; changing `files` after config() does
  // not reach the shell.
  auto table = std::make_shared<std::map<std::string, std::string>>(files);
  config.assets.get = [table](std::string_view key) -> std::optional<std::string> {
    auto it = table->find(std::string(key));
    return it == table->end() ? std::nullopt : std::optional(it->second);
  };
  config.assets.paths = [table] {
    std::vector<std::string> keys;
    for (const auto& [k, v] : *table) keys.push_back(k);
    return keys;
  };
  auto fixed = hashes;
  // With `hashes` set, every page gets that fixed list; otherwise each `.js` file's hash plus the
  // requested page's own inline-script hashes.
  config.assets.csp_hashes = [table, fixed](std::string_view key) {
    if (fixed) return *fixed;
    std::vector<std::string> out;
    for (const auto& [k, v] : *table)
      if (k.ends_with(".js")) out.push_back(context::sha256_source_expression(v));
    if (auto it = table->find(std::string(key)); it != table->end())
      for (auto& h : context::inline_script_hashes(it->second)) out.push_back(h);
    return out;
  };
  // The first call fills data_dir, so later calls reuse the same folder; it lives as long as some
  // copy of the host holds own_data_dir.
  if (data_dir.empty()) {
    own_data_dir = std::make_shared<TempFolder>("vantorix-webview", web_view_run_folder());
    data_dir = own_data_dir->path().string();
  }
  config.data_dir = data_dir;
  // Records into this host, so the host must outlive the shell built from this config.
  config.open_address = [this](const std::string& address) {
    opened.push_back(address);
    return Result<Unit>::ok({});
  };
  return config;
}

std::optional<int> PageHost::run(std::chrono::seconds limit) {
  ensure_display();
  shell::gtk::Application* app = nullptr;  // set once built, before it runs
  shell::ShellHooks hooks;
  hooks.setup = [this, &app](shell::Application& a) {
    if (setup_error) return Result<Unit>::err(*setup_error);
    auto registered = a.register_shell_plugin();
    // on_start runs only when the plugin registration succeeded, and the registration result is
    // still what setup returns.
    if (registered && on_start) on_start(*app);
    return registered;
  };
  hooks.on_window_event = on_window_event;
  // Every command is logged, "report" included, before it is answered.
  hooks.invoke_handler = [this, &app](shell::Invocation& call, const shell::AppHandlePtr& handle) {
    command_log.push_back(call.name);
    if (call.name == "report") {
      reported = call.args;
      call.reply.resolve(nullptr);
      if (on_report) on_report(*reported, *app);
      if (!keep_running_after_report) handle->exit(0);
      return true;
    }
    // Without a test handler, every other command returns false.
    return commands ? commands(call, handle) : false;
  };
  auto built = shell::gtk::Application::build(config(), std::move(hooks));
  if (!built) throw std::runtime_error(built.error());
  app = built.value().get();
  struct Timer {
    shell::AppHandlePtr handle;
    bool fired = false;
  } timer{built.value()->handle()};
  // After `limit` seconds the callback marks the timer and makes the application exit with -1;
  // returning G_SOURCE_REMOVE ends the source.
  guint source = g_timeout_add_seconds(
      static_cast<guint>(limit.count()),
      [](gpointer p) {
        auto* t = static_cast<Timer*>(p);
        t->fired = true;
        t->handle->exit(-1);
        return G_SOURCE_REMOVE;
      },
      &timer);
  const int code = built.value()->run();
  // A source that never fired must be removed here, because it points at `timer` on this stack
  // frame.
  if (!timer.fired) g_source_remove(source);
  // The application is destroyed before returning, even when the time limit passed.
  built.value().reset();
  if (timer.fired) return std::nullopt;
  return code;
}

}  // namespace vantorix::testing

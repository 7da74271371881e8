#pragma once
// Runs the real application shell under a display (Xvfb when there is none) with a small
// page of the test's own, served from the shell's scheme, and a test command handler.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/gtk/application.h"
#include "support/temp_folder.h"

namespace vantorix::testing {

// A folder of this process's own, removed when the process ends. The web views' data folders
// go in it: WebKit's network process may still write into a view's data folder after the view
// and the folder have gone (once the next view runs the main loop), and what it writes then
// goes with this folder.
const std::filesystem::path& web_view_run_folder();

// Makes sure a display exists: starts Xvfb (1920 x 1080) for this process when DISPLAY is unset.
// First points the user's cache, configuration and data folders of this process and of what it
// starts (and its runtime folder, when the session has none) into the web view run folder:
// shader caches, the settings store and the web processes' files stay out of the user's home.
void ensure_display();

// The script of a test page (tests/webview/pages/<name>.ts) bundled with the page-side
// interface it imports, by the front end's own bundler.
std::string bundle_page_script(const std::string& name);

struct PageHost {
  // The page files, by table key ("/index.html", "/test.js").
  std::map<std::string, std::string> files;
  // The policy hashes served with HTML pages; nullopt: the script files' and the page's own
  // inline-script hashes, as the built table would give them.
  std::optional<std::vector<std::string>> hashes;
  std::string data_dir;  // the web view's data folder; a fresh one of the host's own when empty
  // The launcher's native commands; "report" is answered by the host (see `reported`).
  std::function<bool(shell::Invocation&, const shell::AppHandlePtr&)> commands;
  std::function<void(shell::Window&, shell::WindowEvent&)> on_window_event;
  // Run on the main loop when the page sends "report"; the application then exits with 0
  // unless `keep_running_after_report`.
  std::function<void(const shell::Json& report, shell::gtk::Application& app)> on_report;
  bool keep_running_after_report = false;
  // Run once the window exists, before the loop starts.
  std::function<void(shell::gtk::Application& app)> on_start;
  // When set, the set-up hook fails with this text (and start-up ends).
  std::optional<std::string> setup_error;
  std::vector<std::string> opened;  // addresses handed to the default program

  std::optional<shell::Json> reported;  // the last report's arguments
  std::vector<std::string> command_log;  // names of every native command the page sent

  shell::ShellConfig config();
  // The fresh data folder made when none was given, removed with the last copy of the host.
  std::shared_ptr<TempFolder> own_data_dir;
  // Runs the application until it exits; nullopt when `limit` passes first.
  std::optional<int> run(std::chrono::seconds limit = std::chrono::seconds(60));
};

// The entry page: an HTML page that loads `/test.js` as a module.
std::string module_page(const std::string& extra_head = "");

// A host of the entry page (with `extra_head`) and the bundled test page script `name`.
PageHost page_script_host(const std::string& name, const std::string& extra_head = "");

// A host of the shipped page: every file of the embedded asset table.
PageHost shipped_page_host();

}  // namespace vantorix::testing

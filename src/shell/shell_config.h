#pragma once
// Everything the application shell is built from: a plain record, filled by the launcher
// from its built-in application context. The shell knows nothing else of the launcher.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vantorix::shell {

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";  // served from the application's own scheme
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = true;
  bool decorations = true;  // false: no system frame, still resizable at its edges, with shadow
  bool resizable = true;
};

// The embedded page files, as the custom scheme reads them.
struct AssetSource {
  // The file's uncompressed bytes by its table key ("/index.html"), or nullopt.
  std::function<std::optional<std::string>(std::string_view key)> get;
  // Every key of the table.
  std::function<std::vector<std::string>()> paths;
  // The policy source expressions for an HTML key: the table's script hashes and the
  // page's own inline-script hashes.
  std::function<std::vector<std::string>(std::string_view html_key)> csp_hashes;
};

// One helper command line the shell plug-in may start: `cmd` with exactly `args`.
struct ShellCommandEntry {
  std::string name;
  std::string cmd;
  std::vector<std::string> args;
};

// The calling page as the permission check sees it.
struct CallerInfo {
  std::string window_label;
  bool own_page = false;  // one of the application's own embedded pages
};

struct ShellConfig {
  std::string identifier;  // keys the persistent web-view data folder
  std::string scheme = "vantorix";
  WindowConfig window;
  std::string csp;  // the configured policy; nonces and hashes are added per HTML page
  AssetSource assets;
  // Permission check of "plugin:" commands: nullopt when granted, else the refusal text.
  std::function<std::optional<std::string>(std::string_view key, const CallerInfo& caller)> check_permission;
  // The helper command scope: the entry of the list of `method` ("execute" or "spawn")
  // named `program` whose fixed arguments equal `args`, or the refusal text.
  std::function<Result<ShellCommandEntry>(std::string_view method, const std::string& program,
                                          const std::vector<std::string>& args)>
      match_command;
  // The plug-in's open rule for addresses.
  std::function<bool(std::string_view address)> open_allowed;
  std::vector<std::uint8_t> icon_rgba;           // icon_size x icon_size RGBA, rows top to bottom
  int icon_size = 32;
  // The web view's persistent data folder; empty: <XDG data dir>/<identifier>.
  std::string data_dir;
  // Opens an address in the user's default program; empty: the desktop's default handler.
  std::function<Result<Unit>(const std::string& address)> open_address;
};

}  // namespace vantorix::shell

#pragma once
// What the page may ask of the shell's own components: the permission manifests of the
// components, the resolved grants, and the check the shell runs for every "plugin:" call.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell_scope.h"

namespace vantorix::context {

// One shell component's description: its page commands, each with an "allow-" and a
// "deny-" permission, and the commands of its "default" set.
struct PermissionManifest {
  std::string component;
  std::vector<std::string> commands;
  std::vector<std::string> default_set;

  static std::string allow_permission(std::string_view command);  // "allow-start-dragging"
  static std::string deny_permission(std::string_view command);   // "deny-start-dragging"
};

// Which helper command list a grant carries.
enum class ShellScopeList { none, execute, spawn };

struct CommandGrant {
  std::string window_pattern = "main";  // glob over the calling window's label
  bool local_origin_only = true;        // only the application's own embedded pages
  ShellScopeList scope = ShellScopeList::none;
};

// Command key ("plugin:" + component + "|" + command) to its one grant.
using CommandPermissions = std::map<std::string, CommandGrant, std::less<>>;

// The manifests of the shell's components, in the order app, event, image, menu, path,
// resources, tray, webview, window, log, shell.
std::vector<PermissionManifest> shell_permission_manifests();
// The 100 grants of the page.
CommandPermissions page_command_permissions();

inline constexpr std::string_view kPluginPrefix = "plugin:";
bool is_plugin_command(std::string_view name);

// "Command " + key + " not allowed by ACL"
std::string acl_refusal_text(std::string_view key);

// The check for a page call named `key`: granted, the window label matches the grant's
// pattern, and (for origin-local grants) the calling page is one of our own. On success the
// grant (with its scope list); otherwise the refusal text.
Result<const CommandGrant*> authorize_page_command(const CommandPermissions& permissions, std::string_view key,
                                                   std::string_view window_label, bool own_page);

// Glob match with "*" and "?" as used by the window patterns.
bool glob_match(std::string_view pattern, std::string_view text);

// The application's own pages are served from this origin.
inline constexpr std::string_view kPageScheme = "vantorix";
inline constexpr std::string_view kPageOrigin = "vantorix://localhost";
// True when `url` is a page of our own origin ("vantorix://localhost", then end, "/", "?" or "#").
bool is_own_page_url(std::string_view url);

}  // namespace vantorix::context

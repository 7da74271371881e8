/*
 * Defines the permission tables that page calls are checked against. shell_permission_manifests
 * lists each component's commands and its default set. page_command_permissions turns the default
 * sets, the extra window commands and chosen shell commands into grants keyed as the plug-in
 * prefix, the component, "|" and the command. authorize_page_command looks a key up, then checks
 * the grant's window pattern with glob_match and its origin rule using the caller's own-page flag,
 * which is_own_page_url can supply.
 */
#include "permissions.h"

#include <algorithm>

namespace vantorix::context {
namespace {

using Names = std::vector<std::string>;

// A manifest whose default set is all of its commands.
PermissionManifest all_default(std::string component, Names commands) {
  // The command list and the default set are identical and keep the given order; neither is
  // sorted.
  Names defaults = commands;
  return {std::move(component), std::move(commands), std::move(defaults)};
}

// A manifest whose default set is `defaults` plus `others` outside it.
PermissionManifest with_defaults(std::string component, Names defaults, const Names& others) {
  // The merged command list is sorted, but the default set keeps its given order. A name present
  // in both lists would appear twice.
  Names commands = defaults;
  commands.insert(commands.end(), others.begin(), others.end());
  std::sort(commands.begin(), commands.end());
  return {std::move(component), std::move(commands), std::move(defaults)};
}

const Names kWindowDefaults = {
    "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
    "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
    "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
    "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"};
// Granted to the page beside the window's default set: its own title-bar buttons and drag areas.
const Names kWindowExtraGrants = {"close", "minimize", "start_dragging", "toggle_maximize"};

}  // namespace

std::string PermissionManifest::allow_permission(std::string_view command) {
  // For example, "start_dragging" becomes "allow-start-dragging".
  std::string name = "allow-" + std::string(command);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

std::string PermissionManifest::deny_permission(std::string_view command) {
  std::string name = "deny-" + std::string(command);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

std::vector<PermissionManifest> shell_permission_manifests() {
  std::vector<PermissionManifest> manifests;
  manifests.push_back(with_defaults("app",
                                    {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                                     "shell_version", "supports_multiple_windows", "version"},
                                    {"data_store_identifiers", "default_window_icon", "hide", "remove_data_store",
                                     "set_dock_visibility", "set_theme", "show"}));
  manifests.push_back(all_default("event", {"emit", "emit_to", "listen", "unlisten"}));
  manifests.push_back(all_default("image", {"from_bytes", "from_path", "new", "rgba", "size"}));
  manifests.push_back(all_default(
      "menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
               "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
               "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
               "set_text", "text"}));
  manifests.push_back(all_default(
      "path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}));
  manifests.push_back(all_default("resources", {"close"}));
  manifests.push_back(all_default(
      "tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
               "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
               "set_visible"}));
  manifests.push_back(with_defaults(
      "webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
      {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
       "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
       "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"}));
  // The four extra grants are in the window command list but not in its default set; they are
  // granted separately below.
  Names window_others = kWindowExtraGrants;
  for (const char* name :
       {"center", "create", "destroy", "hide", "maximize", "request_user_attention", "set_always_on_bottom",
        "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
        "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
        "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
        "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
        "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
        "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
        "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_resize_dragging", "unmaximize",
        "unminimize"}) {
    window_others.push_back(name);
  }
  manifests.push_back(with_defaults("window", kWindowDefaults, window_others));
  manifests.push_back(all_default("log", {"log"}));
  manifests.push_back(with_defaults("shell", {"open"}, {"execute", "kill", "spawn", "stdin_write"}));
  return manifests;
}

CommandPermissions page_command_permissions() {
  CommandPermissions permissions;
  const auto grant = [&permissions](std::string_view component, std::string_view command,
                                    ShellScopeList scope = ShellScopeList::none) {
    CommandGrant g;
    g.scope = scope;
    // For example, component "window" and command "close" give the key kPluginPrefix +
    // "window|close".
    permissions.emplace(std::string(kPluginPrefix) + std::string(component) + "|" + std::string(command), g);
  };
  for (const auto& manifest : shell_permission_manifests()) {
    // Only "open" is in the shell defaults, and it is granted explicitly below, as are the other
    // shell commands the page gets. The log command is never granted to the page.
    if (manifest.component == "log" || manifest.component == "shell") continue;  // nothing of their defaults
    for (const auto& command : manifest.default_set) grant(manifest.component, command);
  }
  for (const auto& command : kWindowExtraGrants) grant("window", command);
  // execute and spawn name the helper list that scope_for resolves for them; kill and open carry
  // none. stdin_write is in the shell manifest but gets no grant here.
  grant("shell", "execute", ShellScopeList::execute);
  grant("shell", "spawn", ShellScopeList::spawn);
  grant("shell", "kill");
  grant("shell", "open");
  return permissions;
}

bool is_plugin_command(std::string_view name) { return name.starts_with(kPluginPrefix); }

std::string acl_refusal_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

Result<const CommandGrant*> authorize_page_command(const CommandPermissions& permissions, std::string_view key,
                                                   std::string_view window_label, bool own_page) {
  // An unknown key, a window label that does not match the grant's pattern, and a
  // local-origin-only grant called from another page all produce the same refusal text.
  const auto it = permissions.find(key);
  if (it == permissions.end() || !glob_match(it->second.window_pattern, window_label) ||
      (it->second.local_origin_only && !own_page)) {
    return Result<const CommandGrant*>::err(acl_refusal_text(key));
  }
  // The pointer refers to an entry inside permissions, so it stays valid only while that table
  // lives.
  return Result<const CommandGrant*>::ok(&it->second);
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point for the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_own_page_url(std::string_view url) {
  if (!url.starts_with(kPageOrigin)) return false;
  const auto rest = url.substr(kPageOrigin.size());
  // Only the exact origin or the origin followed by '/', '?' or '#' counts, so a longer host that
  // merely begins with the origin text is rejected.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace vantorix::context

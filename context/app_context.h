#pragma once
// The application context: everything the shell needs to build the application, from
// constants of the build. Built once on its own thread, then read-only for the life of the
// process. Independent of any GUI toolkit.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "asset_table.h"
#include "permissions.h"
#include "shell_scope.h"

namespace vantorix::context {

inline constexpr std::string_view kProductName = "Vantorix";
inline constexpr std::string_view kIdentifier = "com.tamberlinco.vantorix";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Vantorix - AI Creative Console";

// The page's content-security policy as configured (one line). Besides its own origin and loopback
// servers the page may reach one outside origin: the model provider's OAuth sign-in host, which the
// settings page probes to tell whether a proxy is needed.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: http: https: asset: http://asset.localhost; "
    "media-src 'self' data: blob: asset: http://asset.localhost http://127.0.0.1:* http://localhost:*; "
    "connect-src 'self' http://127.0.0.1:* http://localhost:* https://auth.openai.com";

struct MainWindowConfig {
  std::string label{kMainWindowLabel};
  std::string url = "index.html";
  std::string title{kWindowTitle};
  int width = 1200;
  int height = 800;
  int min_width = 1040;
  int min_height = 640;
  bool center = true;
  bool decorations = false;  // the page draws its own title bar
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focused = true;
  bool shadow = true;
  bool zoom_hotkeys = false;
  bool incognito = false;  // local storage survives restarts
  bool drag_drop = true;   // file drops are handled by the shell
};

struct SecurityConfig {
  std::string csp{kContentSecurityPolicy};
  bool dev_csp = false;                  // no separate development policy
  bool inject_csp = true;                // hashes and nonces added when a page is served
  bool freeze_prototype = false;
  bool asset_protocol = false;           // no local-file serving scheme
  bool isolation = false;                // page calls reach the shell directly
  bool inject_global_api = false;        // the page imports its interface itself
  bool tray_icon = false;
};

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

struct PackageIdentity {
  std::string name;
  SemanticVersion version;
};

struct AppConfig {
  std::string product_name{kProductName};
  std::string version;  // kLauncherVersion
  std::string identifier{kIdentifier};
  MainWindowConfig main_window;
  SecurityConfig security;
  std::string dev_url = "http://localhost:1420/";  // build-time only
};

// 32 x 32 RGBA, rows top to bottom, 4 bytes a pixel.
struct WindowIcon {
  int width = 32;
  int height = 32;
  std::span<const unsigned char> rgba;  // 4,096 bytes
};
WindowIcon window_icon();

struct AppContext {
  AppConfig config;
  AssetTable assets;
  WindowIcon icon;
  PackageIdentity package;
  std::vector<PermissionManifest> manifests;
  CommandPermissions permissions;
  ShellCommandScope execute_scope;  // list 1
  ShellCommandScope spawn_scope;    // list 2

  // The helper command list a grant hands to the shell plug-in.
  const ShellCommandScope* scope_for(const CommandGrant& grant) const;
};

// Builds the whole record from constants; the asset table handle is moved in.
AppContext generate_context(AssetTable assets);
// The body of the context thread: builds the context from the table it was given.
AppContext context_creation_thread(AssetTable assets);

}  // namespace vantorix::context

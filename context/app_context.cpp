/*
 * Assembles the application context once from build constants. generate_context moves the asset
 * table in, takes the package version already parsed at compile time, and fills the permission
 * manifests, the page command grants, both helper command scopes and the icon. scope_for later
 * maps a grant to one of the two scopes held in that same record, so the pointer it returns is
 * valid only while the context lives.
 */
#include "app_context.h"

#include "common/version.h"

// The window icon, 32 x 32 RGBA, embedded by window_icon.S.
extern "C" const unsigned char vantorix_window_icon_rgba[];
extern "C" const unsigned char vantorix_window_icon_rgba_end[];

namespace vantorix::context {
namespace {

// The version text as a semantic version ("major.minor.patch").
constexpr SemanticVersion parse_version(std::string_view text) {
  // Each digit extends the current part and each '.' moves on to the next, so "1.12.3" gives 1,
  // 12, 3.
  unsigned parts[3] = {0, 0, 0};
  std::size_t part = 0;
  for (const char c : text) {
    if (c == '.') {
      ++part;
    } else {
      parts[part] = parts[part] * 10 + static_cast<unsigned>(c - '0');
    }
  }
  return SemanticVersion{parts[0], parts[1], parts[2]};
}

// This is evaluated at compile time, so a version text with a fourth part would index past
// parts[2], which is not a constant expression, and the build would fail.
constexpr SemanticVersion kPackageVersion = parse_version(kLauncherVersion);

}  // namespace

WindowIcon window_icon() {
  // The byte count is the distance between the two symbols, not width times height; a 32 x 32 RGBA
  // image needs 32 * 32 * 4 = 4,096 bytes.
  const std::size_t size = static_cast<std::size_t>(vantorix_window_icon_rgba_end - vantorix_window_icon_rgba);
  return WindowIcon{32, 32, std::span<const unsigned char>(vantorix_window_icon_rgba, size)};
}

// Answers nullptr for a grant without a list, so callers must check before use.
const ShellCommandScope* AppContext::scope_for(const CommandGrant& grant) const {
  switch (grant.scope) {
    case ShellScopeList::execute:
      return &execute_scope;
    case ShellScopeList::spawn:
      return &spawn_scope;
    case ShellScopeList::none:
      break;
  }
  return nullptr;
}

AppContext generate_context(AssetTable assets) {
  AppContext context;
  context.config.version = std::string(kLauncherVersion);
  // Window, policy and security switches are the defaults of their records.
  context.assets = std::move(assets);
  context.package = PackageIdentity{std::string(kProductName), kPackageVersion};
  context.manifests = shell_permission_manifests();
  context.permissions = page_command_permissions();
  context.execute_scope = execute_command_scope();
  context.spawn_scope = spawn_command_scope();
  context.icon = window_icon();
  return context;
}

AppContext context_creation_thread(AssetTable assets) { return generate_context(std::move(assets)); }

}  // namespace vantorix::context

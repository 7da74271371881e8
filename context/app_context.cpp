#include "app_context.h"

#include "common/version.h"

// The window icon, 32 x 32 RGBA, embedded by window_icon.S.
extern "C" const unsigned char vantorix_window_icon_rgba[];
extern "C" const unsigned char vantorix_window_icon_rgba_end[];

namespace vantorix::context {

WindowIcon window_icon() {
  const std::size_t size = static_cast<std::size_t>(vantorix_window_icon_rgba_end - vantorix_window_icon_rgba);
  return WindowIcon{32, 32, std::span<const unsigned char>(vantorix_window_icon_rgba, size)};
}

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
  context.package = PackageIdentity{std::string(kProductName),
                                    SemanticVersion{kLauncherVersionMajor, kLauncherVersionMinor, kLauncherVersionPatch}};
  context.manifests = shell_permission_manifests();
  context.permissions = page_command_permissions();
  context.execute_scope = execute_command_scope();
  context.spawn_scope = spawn_command_scope();
  context.icon = window_icon();
  return context;
}

AppContext context_creation_thread(AssetTable assets) { return generate_context(std::move(assets)); }

}  // namespace vantorix::context

/*
 * Checks the context built from the app's configuration: its identity and version, the one main
 * window, the policy text and security switches, the window icon's pixels, and the command grants
 * with their shell scopes. Most tests build it from an empty asset table, since none of those
 * values depend on assets. The grant test builds it from the embedded table instead, and also
 * checks that the entry page is present.
 */
#include "context/app_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>

#include "common/version.h"

namespace vantorix::context {
namespace {

TEST(AppContext, CarriesTheIdentity) {
  const auto context = generate_context(AssetTable{});
  EXPECT_EQ(context.config.product_name, "Vantorix");
  EXPECT_EQ(context.config.version, "2.1.19");
  // The version is checked against both the literal and the shared constant, so the two cannot
  // drift apart.
  EXPECT_EQ(context.config.version, kLauncherVersion);
  EXPECT_EQ(context.config.identifier, "com.tamberlinco.vantorix");
  EXPECT_EQ(context.package.name, "Vantorix");
  // The package version is the version text parsed.
  const std::string parsed = std::to_string(context.package.version.major) + "." +
                             std::to_string(context.package.version.minor) + "." +
                             std::to_string(context.package.version.patch);
  // For "2.1.19" the parsed parts 2, 1 and 19 are joined with dots again, so a field parsed
  // wrongly changes the text.
  EXPECT_EQ(parsed, kLauncherVersion);
}

TEST(AppContext, DescribesTheOneFramelessWindow) {
  // An empty table is enough here, because the window description does not depend on assets.
  const auto window = generate_context(AssetTable{}).config.main_window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.title, "Vantorix - AI Creative Console");
  EXPECT_EQ(window.width, 1200);
  EXPECT_EQ(window.height, 800);
  EXPECT_EQ(window.min_width, 1040);
  EXPECT_EQ(window.min_height, 640);
  EXPECT_TRUE(window.center);
  // No decorations means the window has no system frame. The minimum size of 1040 by 640 stays
  // below the starting size of 1200 by 800.
  EXPECT_FALSE(window.decorations);
  EXPECT_TRUE(window.resizable);
  EXPECT_TRUE(window.shadow);
  EXPECT_FALSE(window.incognito);
}

TEST(AppContext, ConfiguresThePolicyAndSecuritySwitches) {
  const auto security = generate_context(AssetTable{}).config.security;
  EXPECT_EQ(security.csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: http: https: asset: "
            "http://asset.localhost; media-src 'self' data: blob: asset: http://asset.localhost http://127.0.0.1:* "
            "http://localhost:*; connect-src 'self' http://127.0.0.1:* http://localhost:* https://auth.openai.com");
  // The length check pins the exact text byte for byte, including its spacing.
  EXPECT_EQ(security.csp.size(), 303u);
  EXPECT_TRUE(security.inject_csp);
  EXPECT_FALSE(security.dev_csp);
  EXPECT_FALSE(security.freeze_prototype);
  EXPECT_FALSE(security.asset_protocol);
  EXPECT_FALSE(security.isolation);
  EXPECT_FALSE(security.inject_global_api);
  EXPECT_FALSE(security.tray_icon);
}

TEST(AppContext, HoldsTheWindowIcon) {
  const auto icon = generate_context(AssetTable{}).icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // The logotype fills the middle; the rounded corner is transparent.
  const auto alpha = [&](int x, int y) { return icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4 + 3)]; };
  // Pixel (x, y) has its alpha at byte (y*32+x)*4+3. The centre pixel (16, 16) reads byte 2115,
  // and the corner pixel (0, 0) reads byte 3.
  EXPECT_EQ(alpha(16, 16), 255);
  EXPECT_EQ(alpha(0, 0), 0);
}

TEST(AppContext, HandsEachShellGrantItsCommandList) {
  const auto context = context_creation_thread(embedded_asset_table());
  EXPECT_EQ(context.permissions.size(), 100u);
  // scope_for maps a grant to the scope list it carries. Execute and spawn each get their own
  // list, and open gets none.
  EXPECT_EQ(context.scope_for(context.permissions.at("plugin:shell|execute")), &context.execute_scope);
  EXPECT_EQ(context.scope_for(context.permissions.at("plugin:shell|spawn")), &context.spawn_scope);
  EXPECT_EQ(context.scope_for(context.permissions.at("plugin:shell|open")), nullptr);
  EXPECT_EQ(context.execute_scope.size(), 22u);
  EXPECT_EQ(context.spawn_scope.size(), 18u);
  EXPECT_TRUE(context.assets.contains("/index.html"));
}

}  // namespace
}  // namespace vantorix::context

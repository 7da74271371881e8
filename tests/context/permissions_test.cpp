/*
 * Checks the command permission model. Each component's manifest lists its commands and a default
 * set drawn from them. The page is granted a fixed map of plugin keys, each tied to the main
 * window and to the app's own origin. Two shell grants also carry a scope list.
 * authorize_page_command combines these: the key must be in the map, the window label must match
 * the grant's pattern, and the request must come from the own page. is_own_page_url and glob_match
 * supply the origin and pattern checks it relies on.
 */
#include "context/permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace vantorix::context {
namespace {

TEST(PermissionManifests, ComponentsOfferTheirCommandsAndDefaultSets) {
  struct Expected {
    std::size_t commands;
    std::size_t defaults;
  };
  const std::map<std::string, Expected> expected = {
      {"app", {15, 8}},      {"event", {4, 4}},   {"image", {5, 5}},    {"menu", {22, 22}},
      {"path", {8, 8}},      {"resources", {1, 1}}, {"tray", {12, 12}}, {"webview", {18, 4}},
      {"window", {78, 28}},  {"log", {1, 1}},     {"shell", {5, 1}},
  };
  const auto manifests = shell_permission_manifests();
  ASSERT_EQ(manifests.size(), expected.size());
  for (const auto& m : manifests) {
    SCOPED_TRACE(m.component);
    // Every manifest must belong to a known component, and the sizes are checked per component.
    ASSERT_TRUE(expected.contains(m.component));
    EXPECT_EQ(m.commands.size(), expected.at(m.component).commands);
    EXPECT_EQ(m.default_set.size(), expected.at(m.component).defaults);
    std::set<std::string> commands(m.commands.begin(), m.commands.end());
    // Collecting the commands into a set catches duplicates, since a repeated command makes the
    // set smaller than the list.
    EXPECT_EQ(commands.size(), m.commands.size()) << "a command is listed twice";
    // A default that is not one of the component's commands fails here.
    for (const auto& d : m.default_set) EXPECT_TRUE(commands.contains(d)) << d;
  }
}

TEST(PermissionManifests, PermissionNamesWriteUnderscoresAsHyphens) {
  // A permission name is allow- or deny- followed by the command name, with each underscore turned
  // into a hyphen.
  EXPECT_EQ(PermissionManifest::allow_permission("start_dragging"), "allow-start-dragging");
  EXPECT_EQ(PermissionManifest::deny_permission("start_dragging"), "deny-start-dragging");
  EXPECT_EQ(PermissionManifest::allow_permission("set_as_help_menu_for_nsapp"), "allow-set-as-help-menu-for-nsapp");
}

TEST(CommandPermissions, GrantsOneHundredKeysByComponent) {
  const auto permissions = page_command_permissions();
  EXPECT_EQ(permissions.size(), 100u);
  std::map<std::string, int> per_component;
  for (const auto& [key, grant] : permissions) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    const auto bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    // "plugin:" is 7 characters long. So for "plugin:window|close" the bar is at index 13, and
    // substr(7, 6) yields "window".
    ++per_component[key.substr(7, bar - 7)];
    EXPECT_EQ(grant.window_pattern, "main");
    EXPECT_TRUE(grant.local_origin_only);
  }
  // These counts add up to 100 and need not match the default sets. The window component grants 32
  // against 28 defaults, and log grants none.
  const std::map<std::string, int> expected = {{"app", 8},  {"event", 4}, {"image", 5},    {"menu", 22}, {"path", 8},
                                               {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 32},
                                               {"shell", 4}};
  EXPECT_EQ(per_component, expected);
}

TEST(CommandPermissions, OnlyExecuteAndSpawnCarryAScope) {
  const auto permissions = page_command_permissions();
  for (const auto& [key, grant] : permissions) {
    // Only execute and spawn carry a scope; every other grant must have none.
    if (key == "plugin:shell|execute") {
      EXPECT_EQ(grant.scope, ShellScopeList::execute);
    } else if (key == "plugin:shell|spawn") {
      EXPECT_EQ(grant.scope, ShellScopeList::spawn);
    } else {
      EXPECT_EQ(grant.scope, ShellScopeList::none) << key;
    }
  }
}

struct CheckCase {
  const char* key;
  const char* window;
  bool own_page;
  bool allowed;
};

class PermissionCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(PermissionCheck, AcceptsGrantedKeysFromOurOwnPageInMainOnly) {
  const auto& c = GetParam();
  const auto permissions = page_command_permissions();
  // All four conditions must hold: the key is granted, the window matches, the page is our own,
  // and the key's exact text matches.
  const auto result = authorize_page_command(permissions, c.key, c.window, c.own_page);
  EXPECT_EQ(result.is_ok(), c.allowed);
  if (!c.allowed) {
    // Every refusal carries the key exactly as it was sent.
    EXPECT_EQ(result.error(), std::string("Command ") + c.key + " not allowed by ACL");
  }
}

// Grants outside the default sets are allowed, such as internal_toggle_maximize, and so is shell
// open. The window pattern is matched whole, so "main2" is refused. Keys differing only in case,
// or with a trailing space, are refused. Refusals for other reasons, like a foreign page or an
// ungranted key, give the same text.
INSTANTIATE_TEST_SUITE_P(
    Cases, PermissionCheck,
    ::testing::Values(CheckCase{"plugin:window|toggle_maximize", "main", true, true},
                      CheckCase{"plugin:window|start_dragging", "main", true, true},
                      CheckCase{"plugin:window|internal_toggle_maximize", "main", true, true},
                      CheckCase{"plugin:event|listen", "main", true, true},
                      CheckCase{"plugin:shell|open", "main", true, true},
                      CheckCase{"plugin:menu|popup", "main", true, true},
                      CheckCase{"plugin:window|set_title", "main", true, false},
                      CheckCase{"plugin:window|maximize", "main", true, false},
                      CheckCase{"plugin:shell|stdin_write", "main", true, false},
                      CheckCase{"plugin:log|log", "main", true, false},
                      CheckCase{"plugin:webview|create_webview", "main", true, false},
                      CheckCase{"plugin:window|toggle_maximize", "other", true, false},
                      CheckCase{"plugin:window|toggle_maximize", "main2", true, false},
                      CheckCase{"plugin:window|toggle_maximize", "", true, false},
                      CheckCase{"plugin:window|toggle_maximize", "main", false, false},
                      CheckCase{"plugin:Window|toggle_maximize", "main", true, false},
                      CheckCase{"plugin:window|toggle_maximize ", "main", true, false},
                      CheckCase{"proxy_request", "main", true, false}));

// The refusal text quotes the key as the page sent it.
TEST(PermissionCheck, RefusalNamesTheKeyAsThePageSentIt) {
  EXPECT_EQ(acl_refusal_text("plugin:window|set_title"), "Command plugin:window|set_title not allowed by ACL");
}

TEST(PermissionCheck, OnlyPluginNamesAreChecked) {
  EXPECT_TRUE(is_plugin_command("plugin:window|close"));
  EXPECT_FALSE(is_plugin_command("proxy_request"));
  // The "plugin:" prefix must match exactly, including its case.
  EXPECT_FALSE(is_plugin_command("Plugin:window|close"));
}

TEST(GlobMatch, MatchesStarsAndSingleCharacters) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A star matches any run of characters, including none, and a question mark matches exactly one.
  // The pattern must cover the whole text, so an empty pattern matches only empty text.
  for (const auto& c : {Case{"main", "main", true}, Case{"main", "mains", false}, Case{"main", "mai", false},
                        Case{"*", "", true}, Case{"*", "anything", true}, Case{"ma*", "main", true},
                        Case{"*in", "main", true}, Case{"m?in", "main", true}, Case{"m?in", "min", false},
                        Case{"a*b*c", "axxbyyc", true}, Case{"a*b*c", "axxbyy", false}, Case{"", "", true},
                        Case{"", "x", false}}) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(OwnPage, OnlyOurOriginCounts) {
  struct Case {
    const char* url;
    bool own;
  };
  // The host must be exactly localhost under our scheme; any path, query or fragment may follow. A
  // host that only begins with localhost is refused, as are another scheme and an empty string.
  for (const auto& c : {Case{"vantorix://localhost", true}, Case{"vantorix://localhost/", true},
                        Case{"vantorix://localhost/index.html#/phone", true}, Case{"vantorix://localhost?x", true},
                        Case{"vantorix://localhost.evil.example/", false}, Case{"vantorix://localhostx/", false},
                        Case{"vantorix://other/", false}, Case{"http://localhost/", false},
                        Case{"https://vantorix://localhost/", false}, Case{"about:blank", false}, Case{"", false}}) {
    EXPECT_EQ(is_own_page_url(c.url), c.own) << c.url;
  }
}

}  // namespace
}  // namespace vantorix::context

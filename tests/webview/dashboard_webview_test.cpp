// The dashboard's data layer in the real shell reaches the development bridge through the
// launcher's relay: read the snapshot, start and stop the core service.
#include <gtest/gtest.h>

#include <chrono>

#include "app/dispatcher.h"
#include "support/bridge_package.h"
#include "support/webview_host.h"

namespace vantorix::testing {
namespace {

using shell::Json;

TEST(DashboardWebview, ReachesTheDevelopmentBridgeThroughTheRelay) {
  BridgePackage package;
  PageHost host = page_script_host("dashboard");
  host.commands = invoke_handler;
  ASSERT_EQ(host.run(std::chrono::seconds(90)), 0);
  ASSERT_TRUE(host.reported);
  const Json& r = *host.reported;
  ASSERT_FALSE(r.contains("failure")) << r.dump();
  EXPECT_EQ(r["inside"], true);
  EXPECT_EQ(r["info"], "live");
  EXPECT_EQ(r["before"]["running"], false) << r.dump();
  EXPECT_EQ(r["before"]["source"], "live");
  EXPECT_EQ(r["before"]["basePath"], package.root().string());
  EXPECT_EQ(r["start"]["success"], true) << r.dump();
  ASSERT_TRUE(r["started"].is_object()) << r.dump();
  EXPECT_EQ(r["started"]["running"], true);
  EXPECT_TRUE(r["started"]["pid"].is_number());
  EXPECT_GT(r["started"]["logs"].get<int>(), 0);
  ASSERT_TRUE(r["stopped"].is_object()) << r.dump();
  EXPECT_EQ(r["stopped"]["running"], false);
  // Every bridge call went through the relay; the page had no other road.
  for (const std::string& name : host.command_log) {
    EXPECT_TRUE(name == "proxy_request" || name == "report") << name;
  }
}

}  // namespace
}  // namespace vantorix::testing

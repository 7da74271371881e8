// The bridge road in the real shell: the page's proxy_request reaches the development bridge,
// and closing the window stops the bridge's services, ends its tree and exits with 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "bridge/bridge_state.h"
#include "app/dispatcher.h"
#include "platform/process.h"
#include "support/bridge_package.h"
#include "support/webview_host.h"

namespace vantorix::testing {
namespace {

namespace fs = std::filesystem;
using shell::Json;

TEST(BridgeWebview, PageRelayReachesTheDevelopmentBridge) {
  BridgePackage package;
  PageHost host = page_script_host("bridge_relay");
  host.commands = invoke_handler;
  // A time-out gives nullopt, which fails this check just as a nonzero exit code does.
  ASSERT_EQ(host.run(std::chrono::seconds(90)), 0);
  ASSERT_TRUE(host.reported);
  const Json& r = *host.reported;
  ASSERT_FALSE(r.contains("failure")) << r.dump();
  EXPECT_EQ(r["echo"]["method"], "POST");
  EXPECT_EQ(r["echo"]["path"], "/api/dev/echo?from=page");
  EXPECT_EQ(r["echo"]["body"], R"({"hello":"页面"})");
  EXPECT_EQ(r["echo"]["contentType"], "application/json");
  EXPECT_EQ(r["echo"]["token"], package.token());
  EXPECT_EQ(r["port"], bridge_port());
  EXPECT_EQ(r["lowerCase"], "不支持的方法: get");
}

TEST(BridgeWebview, ClosingTheWindowStopsTheBridgeAndExitsWithZero) {
  BridgePackage package("grandchild");
  PageHost host = page_script_host("bridge_close");
  host.commands = invoke_handler;
  host.on_window_event = on_window_event;
  // The host keeps running after the report, so it is the window close that ends the run.
  host.keep_running_after_report = true;

  ::testing::internal::CaptureStderr();
  const auto code = host.run(std::chrono::seconds(90));
  // Capturing stderr ends only after this check on the bridge's last message, so both stop lines
  // are in `err`.
  eventually([] { return last_bridge_message() == "[dev-bridge] stop requested: /api/desktop-agent/stop"; });
  const std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(code, 0);
  ASSERT_TRUE(host.reported);
  ASSERT_FALSE(host.reported->contains("failure")) << host.reported->dump();
  EXPECT_EQ((*host.reported)["info"]["base_path"], package.root().string());
  // Both stop requests, in order, before the tree went.
  const auto first = err.find("[bridge stderr] [dev-bridge] stop requested: /api/process/stop");
  const auto second = err.find("[bridge stderr] [dev-bridge] stop requested: /api/desktop-agent/stop");
  ASSERT_NE(first, std::string::npos) << err;
  ASSERT_NE(second, std::string::npos) << err;
  EXPECT_LT(first, second);
  // The "grandchild" package writes the pids of its tree here; exactly four are expected, and each
  // must be gone.
  std::ifstream in(package.root() / "tree.pids");
  int count = 0;
  for (int p; in >> p; ++count) EXPECT_FALSE(platform::process_alive(p)) << p;
  EXPECT_EQ(count, 4);
  // After the stop, bridge_port reads 0 again.
  EXPECT_EQ(bridge_port(), 0);
}

}  // namespace
}  // namespace vantorix::testing

// The orderly shutdown against a real bridge tree.
#include "app/shutdown.h"

#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <string_view>

#include "bridge/bridge_process.h"
#include "bridge/bridge_state.h"
#include "platform/process.h"
#include "support/bridge_package.h"
#include "support/stuck_environs.h"

namespace vantorix {
namespace {

namespace fs = std::filesystem;

TEST(Shutdown, StopRequestsThenTreeKillThenExitZero) {
  testing::BridgePackage pkg("grandchild");
  ASSERT_TRUE(ensure_bridge_started());
  const fs::path pid_file = pkg.root() / "tree.pids";
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  std::vector<int> tree;
  std::ifstream in(pid_file);
  for (int p; in >> p;) tree.push_back(p);

  ::testing::internal::CaptureStderr();
  auto app = std::make_shared<testing::RecordingApp>();
  shutdown_bridge_services(app);
  const bool relayed = testing::eventually(
      [] { return last_bridge_message() == "[dev-bridge] stop requested: /api/desktop-agent/stop"; });
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(app->exit_code(), 0);
  ASSERT_TRUE(relayed);
  const auto first = err.find("[bridge stderr] [dev-bridge] stop requested: /api/process/stop");
  const auto second = err.find("[bridge stderr] [dev-bridge] stop requested: /api/desktop-agent/stop");
  ASSERT_NE(first, std::string::npos) << err;
  ASSERT_NE(second, std::string::npos) << err;
  EXPECT_LT(first, second);
  for (int p : tree) EXPECT_FALSE(platform::process_alive(p)) << p;
  EXPECT_EQ(bridge_port(), 0);

  // No bridge starts after the shutdown, whoever asks.
  auto again = ensure_bridge_started();
  test_hooks::reopen_bridge_starts();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "应用正在退出，Bridge 不再启动");
  EXPECT_FALSE(testing::recorded_bridge_pid());
}

TEST(Shutdown, ABridgeTreeKillThatCouldNotExamineEveryProcessSaysSoInTheLog) {
  // A process whose environment never answers (as one stuck in the kernel) may carry the
  // bridge's mark: the shutdown cannot tell that the bridge's tree is gone, and says so.
  testing::BridgePackage pkg;
  ASSERT_TRUE(ensure_bridge_started());
  testing::StuckEnvirons stuck;
  ASSERT_TRUE(stuck.add_bystanders(1));

  ::testing::internal::CaptureStderr();
  auto app = std::make_shared<testing::RecordingApp>();
  shutdown_bridge_services(app);
  const std::string err = ::testing::internal::GetCapturedStderr();
  test_hooks::reopen_bridge_starts();
  EXPECT_EQ(app->exit_code(), 0);
  // At least the stuck process, more on a busy machine where the kill's bound passed first.
  const std::string head = "ending the bridge: ";
  const std::string tail = " could not be examined (their environment could not be read in time): what the bridge "
                           "started may still run\n";
  const auto at = err.find(head);
  ASSERT_NE(at, std::string::npos) << err;
  std::size_t count = 0;
  const char* digits = err.data() + at + head.size();
  const auto [end, ec] = std::from_chars(digits, err.data() + err.size(), count);
  EXPECT_TRUE(ec == std::errc() && count >= 1) << err;
  const std::string line = (count == 1 ? " process" : " processes") + tail;
  EXPECT_EQ(std::string_view(end).substr(0, line.size()), line) << err;
  EXPECT_EQ(bridge_port(), 0);
}

TEST(Shutdown, OnlyTheFirstCloseRequestStartsIt) {
  ASSERT_EQ(bridge_port(), 0);  // no bridge: nothing is sent, nothing killed
  auto app = std::make_shared<testing::RecordingApp>();
  EXPECT_TRUE(begin_shutdown_once(app));
  EXPECT_FALSE(begin_shutdown_once(app));
  EXPECT_TRUE(testing::eventually([&] { return app->exit_code().has_value(); }));
  EXPECT_EQ(app->exit_code(), 0);
}

}  // namespace
}  // namespace vantorix

// Ending a child's process tree with real processes: services that detached from the child
// are found by the child's mark, and the tree of another child is left alone.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/process.h"
#include "support/bridge_package.h"

namespace vantorix::platform {
namespace {

namespace fs = std::filesystem;

// A marked child that starts a service the way a daemon does (a subshell forks it and
// ends, the service opens a session of its own) and notes the service's id in `pid_file`.
std::shared_ptr<ChildProcess> start_with_detached_service(const fs::path& pid_file) {
  SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", R"((setsid sh -c 'echo $$ > "$0.part" && mv "$0.part" "$0"; exec sleep 60' "$1" &); exec sleep 60)",
                  "sh", pid_file.string()};
  options.own_process_group = true;
  options.stdin_null = true;
  options.mark_descendants = true;
  auto spawned = spawn(options);
  if (!spawned) ADD_FAILURE() << spawned.error();
  return spawned ? spawned.value().process : nullptr;
}

int noted_pid(const fs::path& pid_file) {
  if (!vantorix::testing::eventually([&] { return fs::exists(pid_file); })) return 0;
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  return pid;
}

TEST(ProcessTree, KillEndsDetachedServicesOfItsOwnTreeOnly) {
  vantorix::testing::TempFolder dir;
  auto first = start_with_detached_service(dir.path() / "first.pid");
  auto second = start_with_detached_service(dir.path() / "second.pid");
  ASSERT_TRUE(first && second);
  const int first_service = noted_pid(dir.path() / "first.pid");
  const int second_service = noted_pid(dir.path() / "second.pid");
  ASSERT_GT(first_service, 0);
  ASSERT_GT(second_service, 0);
  const auto below = descendants_of(static_cast<int>(first->pid()));
  ASSERT_EQ(std::count(below.begin(), below.end(), first_service), 0) << "the service left the tree";

  first->kill_tree();
  EXPECT_FALSE(process_alive(static_cast<int>(first->pid())));
  EXPECT_FALSE(process_alive(first_service));
  EXPECT_TRUE(process_alive(static_cast<int>(second->pid())));
  EXPECT_TRUE(process_alive(second_service));

  second->kill_tree();
  EXPECT_FALSE(process_alive(second_service));
}

}  // namespace
}  // namespace vantorix::platform

// Ending a child's process tree with real processes: services that detached from the child
// are found by the child's mark, and the tree of another child is left alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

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

std::shared_ptr<ChildProcess> start_sleep(std::vector<std::pair<std::string, std::string>> env = {}) {
  SpawnOptions options;
  options.program = "sleep";
  options.args = {"60"};
  options.env = std::move(env);
  options.stdin_null = true;
  auto spawned = spawn(options);
  if (!spawned) ADD_FAILURE() << spawned.error();
  return spawned ? spawned.value().process : nullptr;
}

TEST(ProcessTree, AProcessWhoseEnvironmentCannotBeReadDoesNotHoldTheKillUp) {
  // A bystander whose environment never answers (a pipe without a writer stands in for the
  // /proc file of a process stuck in the kernel) must not keep the kill from its end.
  vantorix::testing::TempFolder dir;
  const std::string stuck_file = (dir.path() / "environ").string();
  ASSERT_EQ(::mkfifo(stuck_file.c_str(), 0600), 0);
  auto stuck = start_sleep();
  ASSERT_TRUE(stuck);
  const int stuck_pid = static_cast<int>(stuck->pid());
  test_hooks::set_environ_path([stuck_pid, stuck_file](int pid) {
    return pid == stuck_pid ? stuck_file : "/proc/" + std::to_string(pid) + "/environ";
  });
  auto tree = start_with_detached_service(dir.path() / "service.pid");
  ASSERT_TRUE(tree);
  const int service = noted_pid(dir.path() / "service.pid");
  ASSERT_GT(service, 0);

  tree->kill_tree();
  test_hooks::set_environ_path({});
  EXPECT_FALSE(process_alive(service));
  EXPECT_TRUE(process_alive(stuck_pid));

  // Lets the abandoned reads go: each open for writing wakes the readers waiting for one.
  for (int i = 0; i < 100; ++i) {
    const int fd = ::open(stuck_file.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) break;  // no reader left
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stuck->kill_tree();
}

TEST(ProcessTree, ALauncherEndsWhatLaunchersThatAreGoneLeftRunning) {
  // Marks name the launcher that made them by its id and start time. Processes whose
  // launcher is gone are ended; those of a running launcher and unmarked ones stay.
  auto ended_launcher = start_sleep();
  ASSERT_TRUE(ended_launcher);
  const std::string gone_id = std::to_string(ended_launcher->pid());
  ended_launcher->kill_tree();
  ended_launcher.reset();  // reaped: no process has that id now

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    bool ends;
  };
  const Case cases[] = {
      {"our id with another start time", {{"VANTORIX_PROCESS_TREE", std::to_string(::getpid()) + ".1-1-00"}}, true},
      {"an id without a process", {{"VANTORIX_PROCESS_TREE", gone_id + ".1-1-00"}}, true},
      {"an older mark without a start time", {{"VANTORIX_PROCESS_TREE", gone_id + "-1-00"}}, true},
      {"an older mark of a running process", {{"VANTORIX_PROCESS_TREE", std::to_string(::getpid()) + "-1-00"}}, false},
      {"no mark", {}, false},
  };
  std::vector<std::shared_ptr<ChildProcess>> children;
  for (const auto& c : cases) children.push_back(start_sleep(c.env));
  SpawnOptions ours;  // marked by this launcher, which runs
  ours.program = "sleep";
  ours.args = {"60"};
  ours.mark_descendants = true;
  auto own = spawn(ours);
  ASSERT_TRUE(own) << own.error();

  end_trees_of_ended_launchers();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(children[i]);
    EXPECT_EQ(process_alive(static_cast<int>(children[i]->pid())), !cases[i].ends) << cases[i].what;
    children[i]->kill_tree();
  }
  EXPECT_TRUE(process_alive(static_cast<int>(own.value().process->pid())));
  own.value().process->kill_tree();
}

}  // namespace
}  // namespace vantorix::platform

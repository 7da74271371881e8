// The built launcher as a process of its own, under a display, with the development bridge
// beside it: a request to end the process runs the same shutdown as closing the window.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/bridge_package.h"
#include "support/paths.h"
#include "support/webview_host.h"

namespace vantorix {
namespace {

namespace fs = std::filesystem;
using platform::Clock;
using platform::PipeReader;

// A package folder holding the built launcher and the development bridge as python/bridge.py
// (with a quickly starting interpreter beside it), with a distribution manifest that lists no layer: the launcher's bootstrap, its web data
// and its bridge's state all stay inside the folder, and nothing leaves the machine.
class LauncherPackage {
 public:
  LauncherPackage() {
    std::error_code ec;
    fs::create_hard_link(testing::launcher_exe(), exe(), ec);
    if (ec) fs::copy_file(testing::launcher_exe(), exe());
    fs::create_directory(root() / "python");
    fs::create_symlink(testing::dev_bridge_script(), root() / "python" / "bridge.py");
    if (auto python = testing::fast_python()) fs::create_symlink(*python, root() / "python" / "python3");
    std::ofstream(root() / "manifest.json") << R"({"mirrors":[],"layers":[]})";
  }
  // Whatever of this run still lives (after a failure) ends with the folder: the processes
  // that carry its data folder in their environment, which only this run's do.
  ~LauncherPackage() {
    for (int id : platform::processes_marked(data_home_entry())) ::kill(id, SIGKILL);
  }
  const fs::path& root() const { return dir_.path(); }
  fs::path exe() const { return root() / "vantorix"; }
  fs::path tree_file() const { return root() / "tree.pids"; }

  // Starts the launcher with its standard error on a pipe; the bridge it starts writes a few
  // lines of error output once it is up and its tree's ids to tree_file(). With `ignoring_hangups`
  // it is started as `nohup` starts a program.
  platform::SpawnedChild start(bool ignoring_hangups = false) const {
    testing::ensure_display();
    platform::SpawnOptions options;
    options.program = exe();
    if (ignoring_hangups) {
      options.program = "nohup";
      options.args = {exe().string()};
    }
    options.env = {{"VANTORIX_DIST_MANIFEST_URLS", ""},
                   {"VANTORIX_DIST_MANIFEST_URL", (root() / "manifest.json").string()},
                   {"VANTORIX_DEV_BRIDGE_MODE", "grandchild,stderr-lines"},
                   {"VANTORIX_DEV_BRIDGE_PIDFILE", tree_file().string()},
                   {"VANTORIX_GATEWAY_PORT", "0"},
                   {"XDG_DATA_HOME", (root() / "data-home").string()},
                   {"XDG_CACHE_HOME", (root() / "cache-home").string()},
                   {"XDG_CONFIG_HOME", (root() / "config-home").string()}};
    options.pipe_stderr = true;
    options.stdin_null = true;
    auto spawned = platform::spawn(options);
    if (!spawned) throw std::runtime_error("the launcher did not start: " + spawned.error());
    return std::move(spawned.value());
  }

  std::string data_home_entry() const { return "XDG_DATA_HOME=" + (root() / "data-home").string(); }

  std::vector<int> tree() const {
    std::vector<int> ids;
    std::ifstream in(tree_file());
    for (int id; in >> id;) ids.push_back(id);
    return ids;
  }

 private:
  testing::TempFolder dir_;
};

// Reads `err` into `text` until a line holds `wanted` (true) or the stream ends or `deadline`
// passes (false).
bool read_until(PipeReader& err, std::string& text, const std::string& wanted, Clock::time_point deadline) {
  std::string line;
  while (err.read_line(line, deadline) == PipeReader::Status::Line) {
    text += line + "\n";
    if (!wanted.empty() && line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

// Waits until the launcher's bridge is up (its own error lines are relayed once the launcher
// knows its port and token); the bridge's tree ids, none when it did not come up.
std::vector<int> wait_for_bridge(const LauncherPackage& package, platform::SpawnedChild& launcher, std::string& err) {
  if (!read_until(*launcher.err, err, "[bridge stderr]", Clock::now() + std::chrono::seconds(90))) return {};
  return package.tree();
}

// Sends `sig` and expects what closing the window does: both stop requests in their order,
// the bridge's tree ended and the exit code 0.
void expect_shutdown_on(int sig, platform::SpawnedChild& launcher, std::string& err, const std::vector<int>& tree) {
  ASSERT_EQ(::kill(static_cast<pid_t>(launcher.process->pid()), sig), 0);
  read_until(*launcher.err, err, "", Clock::now() + std::chrono::seconds(60));
  const auto exit = launcher.process->wait_until(Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(exit) << "the launcher still runs\n" << err;
  EXPECT_EQ(exit->code, 0) << err;
  const auto first = err.find("[bridge stderr] [dev-bridge] stop requested: /api/process/stop");
  const auto second = err.find("[bridge stderr] [dev-bridge] stop requested: /api/desktop-agent/stop");
  ASSERT_NE(first, std::string::npos) << err;
  ASSERT_NE(second, std::string::npos) << err;
  EXPECT_LT(first, second);
  for (int id : tree) EXPECT_TRUE(testing::eventually([id] { return !platform::process_alive(id); })) << id;
}

TEST(LauncherProcess, EachRequestToEndRunsTheShutdownOfAClosedWindow) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    LauncherPackage package;
    auto launcher = package.start();
    std::string err;
    const auto tree = wait_for_bridge(package, launcher, err);
    ASSERT_FALSE(tree.empty()) << err;
    expect_shutdown_on(sig, launcher, err, tree);
  }
}

// The signals of the process, from its status: `field` is "SigIgn" or "SigCgt".
bool signal_in(int pid, const std::string& field, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return (std::stoull(line.substr(field.size() + 1), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

// Started under nohup, the launcher keeps ignoring hangups and still ends cleanly on SIGTERM.
TEST(LauncherProcess, AHangupIgnoredAtStartStaysIgnored) {
  LauncherPackage package;
  auto launcher = package.start(true);
  std::string err;
  const auto tree = wait_for_bridge(package, launcher, err);
  ASSERT_FALSE(tree.empty()) << err;
  const int pid = static_cast<int>(launcher.process->pid());
  EXPECT_TRUE(signal_in(pid, "SigIgn", SIGHUP));
  EXPECT_FALSE(signal_in(pid, "SigCgt", SIGHUP));
  EXPECT_TRUE(signal_in(pid, "SigCgt", SIGTERM));
  expect_shutdown_on(SIGTERM, launcher, err, tree);
}

}  // namespace
}  // namespace vantorix

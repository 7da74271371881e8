/*
 * Sets up what bridge tests share: a package folder whose python/bridge.py links to a bridge
 * script. The launcher is told its executable lives in that folder, and the development bridge's
 * switches are placed in the environment; the destructor undoes both in reverse. Free helpers find
 * the fast interpreter, poll a condition against a deadline, read the bridge process id recorded
 * in the bridge state under its lock, and run a check in a death-test child. RecordingApp guards
 * its events and exit code with one mutex, and ScopedEnv saves the old value to restore.
 */
#include "support/bridge_package.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "bridge/bridge_process.h"
#include "bridge/bridge_state.h"
#include "bridge/run_root.h"
#include "support/paths.h"

namespace vantorix::testing {

namespace fs = std::filesystem;

fs::path dev_bridge_script() { return source_dir() / "tools" / "dev-bridge" / "bridge.py"; }
fs::path bridge_fixture(const std::string& name) { return fixture(fs::path("bridge") / name); }

std::optional<fs::path> fast_python() {
  // A set but empty VANTORIX_TEST_PYTHON counts as unset and falls through to the system path.
  if (const char* p = std::getenv("VANTORIX_TEST_PYTHON"); p && *p) return fs::path(p);
  if (fs::exists("/usr/bin/python3")) return fs::path("/usr/bin/python3");
  return std::nullopt;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // The old value is saved before it is overwritten so the destructor can put it back; a variable
  // that was unset before is unset again.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

namespace {
std::string random_token() {
  std::random_device rd;
  char buf[33];
  // Four draws printed as eight hex digits each fill 32 characters plus the terminating null.
  std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
  return buf;
}
}  // namespace

// dir_ is declared before token_, so the folder exists before the body lays out python/ in it.
BridgePackage::BridgePackage(std::string mode, fs::path script) : token_(random_token()) {
  fs::create_directories(root() / "python");
  fs::create_symlink(script, root() / "python" / "bridge.py");
  // Without a fast interpreter no python3 link is made, and python() falls back to the bare name.
  if (auto python = fast_python()) fs::create_symlink(*python, root() / "python" / "python3");
  test_hooks::set_executable_path(root() / "vantorix");
  ::setenv("VANTORIX_DEV_BRIDGE_MODE", mode.c_str(), 1);
  ::setenv("VANTORIX_BRIDGE_TOKEN", token_.c_str(), 1);
  ::setenv("VANTORIX_DEV_BRIDGE_PIDFILE", (root() / "tree.pids").c_str(), 1);
  ::setenv("VANTORIX_GATEWAY_PORT", "0", 1);
}

BridgePackage::~BridgePackage() {
  // The bridge tree is killed before the recorded port is cleared and the executable path
  // restored.
  kill_bridge_tree();
  bridge_state().port.store(0);
  test_hooks::set_executable_path(std::nullopt);
  ::unsetenv("VANTORIX_DEV_BRIDGE_MODE");
  ::unsetenv("VANTORIX_BRIDGE_TOKEN");
  ::unsetenv("VANTORIX_DEV_BRIDGE_PIDFILE");
  ::unsetenv("VANTORIX_GATEWAY_PORT");
}

std::string BridgePackage::python() const {
  const fs::path beside = root() / "python" / "python3";
  return fs::exists(beside) ? beside.string() : "python3";
}

// The condition is checked once more after the deadline, so one that becomes true right at the
// limit still counts; between checks it sleeps 10 ms.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

std::optional<std::uint32_t> recorded_bridge_pid() {
  auto guard = bridge_state().process.lock();
  return guard->process_id;
}

void RecordingApp::emit(const std::string& event, const shell::Json& payload) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(event, payload);
}

void RecordingApp::exit(int code) {
  std::lock_guard lock(mutex_);
  // Only the first exit code is kept; later calls are ignored.
  if (!exit_code_) exit_code_ = code;
}

std::optional<int> RecordingApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void expect_in_child_process(const std::function<std::string()>& check) {
  // The threadsafe style re-executes the test binary for the child instead of forking the current,
  // possibly multi-threaded, process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string problem = check();
        // This child ends without its destructors: the folders it made go first.
        remove_temp_folders_of_this_process();
        if (!problem.empty()) {
          std::fprintf(stderr, "CHECK FAILED: %s\n", problem.c_str());
          // _Exit skips atexit handlers and destructors, so the exit code is just the check's
          // outcome; EXPECT_EXIT demands code 0 and accepts any stderr.
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace vantorix::testing

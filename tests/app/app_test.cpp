/*
 * Tests the application layer: window close handling, failures of the context-building thread, and
 * a full launcher run with no display. RecordingHandle records exit codes under a mutex and wakes
 * a condition variable, so a test can wait for the asynchronous shutdown; FakeWindow is labelled
 * "main" and hands out that handle. Tests that depend on process-wide state, or that end the
 * process, run inside EXPECT_EXIT child processes. The last test runs the built launcher through
 * popen with its display variables removed and its XDG folders redirected into a temporary folder.
 */
#include "app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <mutex>
#include <thread>

#include "support/paths.h"
#include "support/temp_folder.h"

namespace vantorix {
namespace {

using namespace std::chrono_literals;

struct RecordingHandle : shell::AppHandle {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> exits;
  void emit(const std::string&, const shell::Json&) override {}
  // Each exit is appended, not overwritten, so a second shutdown would show up as a second entry.
  void exit(int code) override {
    std::lock_guard lock(mutex);
    exits.push_back(code);
    cv.notify_all();
  }
};

struct FakeWindow : shell::Window {
  std::string name = "main";
  std::shared_ptr<RecordingHandle> handle = std::make_shared<RecordingHandle>();
  const std::string& label() const override { return name; }
  shell::AppHandlePtr app_handle() const override { return handle; }
};

// The one-shot flag is process-wide: the check runs in a fresh process of its own.
TEST(AppWindowEvents, EveryCloseIsRefusedAndOnlyTheFirstStartsTheOneShutdown) {
  // The threadsafe death-test style re-executes the test binary for the child instead of forking a
  // process that may already run threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeWindow window;
        int refused = 0;
        for (int i = 0; i < 3; ++i) {
          shell::WindowEvent close(shell::WindowEventKind::CloseRequested);
          on_window_event(window, close);
          // close_prevented is counted for all three requests; the child exits with 0 only when
          // every close was refused and exactly one exit with code 0 was recorded.
          refused += close.close_prevented();
        }
        std::unique_lock lock(window.handle->mutex);
        // No bridge is known: the shutdown asks nothing and exits with 0 at once.
        window.handle->cv.wait_for(lock, 20s, [&] { return !window.handle->exits.empty(); });
        lock.unlock();
        std::this_thread::sleep_for(300ms);
        lock.lock();
        const bool once_with_zero = window.handle->exits == std::vector<int>{0};
        std::_Exit(refused == 3 && once_with_zero ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Throws at once, so the context thread ends abnormally and build_context must turn that into exit
// code 101 with the expected message.
context::AppContext failing_context() { throw std::runtime_error("no context"); }

// Limits this process's address space to what it uses now and 1 MiB more: less than the
// 8 MiB stack of the context thread.
void leave_less_address_space_than_a_thread_stack() {
  // Reads the VmSize line in KiB; rfind with position 0 is a prefix test, and stoul skips the
  // leading blanks after "VmSize:" and stops at " kB".
  std::ifstream status("/proc/self/status");
  std::size_t vm_kib = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoul(line.substr(7));
  rlimit cap{};
  // Both soft and hard limits are set; for example a VmSize of 200000 KiB gives (200000 + 1024) *
  // 1024 = 205848576 bytes.
  cap.rlim_cur = cap.rlim_max = static_cast<rlim_t>(vm_kib + 1024) * 1024;
  ::setrlimit(RLIMIT_AS, &cap);
}

TEST(AppRun, AContextThreadThatEndsAbnormallyEndsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_context(failing_context), ::testing::ExitedWithCode(101),
              "the generated context failed during its creation");
}

TEST(AppRun, AContextThreadThatCannotStartEndsWith101) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address space limit below cannot be set under AddressSanitizer";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The limit is set inside the death-test child, so the test runner's own address space is never
  // capped.
  EXPECT_EXIT(
      {
        leave_less_address_space_than_a_thread_stack();
        build_context(failing_context);
      },
      ::testing::ExitedWithCode(101), "failed to spawn the context creation thread: ");
#endif
}

TEST(AppRun, AnApplicationThatCannotBeBuiltEndsWith101) {
  // Its cache, configuration and data folders are the test's, not the user's.
  const testing::TempFolder home("vantorix-home");
  // Each folder is single-quoted for the shell, and the leading and trailing spaces separate the
  // assignments from the env options and from the program path.
  const std::string folders = " XDG_CACHE_HOME='" + (home.path() / "cache").string() + "' XDG_CONFIG_HOME='" +
                              (home.path() / "config").string() + "' XDG_DATA_HOME='" +
                              (home.path() / "data").string() + "' ";
  const std::string command =
      "env -u DISPLAY -u WAYLAND_DISPLAY" + folders + "'" + testing::launcher_exe().string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) output.append(buf.data(), n);
  const int status = ::pclose(pipe);
  // pclose returns a wait status; the test first checks that the process exited normally rather
  // than by a signal before reading its code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_THAT(output, ::testing::HasSubstr("error while running the application: cannot open a display"));
}

}  // namespace
}  // namespace vantorix

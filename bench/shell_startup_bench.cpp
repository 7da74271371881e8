// Process start of the real launcher executable, from exec to the first page load event,
// against a bare WebKitGTK program (bench/startup/bare_webview.cpp) that shows the same page
// from the same scheme with a message handler of the same name. Both run under the same
// display with a load probe preloaded (bench/startup/load_probe.c) that reports the first
// finished load; the two programs alternate, the one to go first changing every round.
// The launcher runs as a copy in a folder of its own with an empty local distribution
// manifest, so its start-up bootstrap installs nothing and finds no bridge to start.
//
// Run it as the web view tests run, with a session bus of its own (without one, the
// launcher's start varied by hundreds of milliseconds here):
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" build/default/bench/shell_startup_bench
// VANTORIX_BENCH_ROUNDS sets the rounds (7 by default, at least 5). Goal: within 1.2 x.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_rounds.h"
#include "support/dist_helpers.h"
#include "support/webview_host.h"

namespace fs = std::filesystem;
using namespace vantorix;

namespace {

struct Program {
  fs::path exe;
  fs::path cwd;
  std::vector<std::string> env;  // NAME=value, on top of ours
};

// Starts `program` in a process group of its own, waits for the probe's report and ends the
// group; answers milliseconds from exec to the first finished load, or a negative number.
double start_to_load_ms(const Program& program, const fs::path& probe) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const auto t0 = bench::Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    close(fds[0]);
    if (chdir(program.cwd.c_str()) != 0) _exit(127);
    // Its diagnostics would mix with the figures.
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    setenv("LD_PRELOAD", probe.c_str(), 1);
    setenv("VANTORIX_BENCH_LOAD_FD", std::to_string(fds[1]).c_str(), 1);
    for (const auto& e : program.env) putenv(const_cast<char*>(e.c_str()));
    execl(program.exe.c_str(), program.exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  setpgid(child, child);
  double ms = -1;
  pollfd p{fds[0], POLLIN, 0};
  if (poll(&p, 1, 60000) == 1) {
    char line[64] = {};
    if (read(fds[0], line, sizeof line - 1) > 0) {
      const long long ns = std::atoll(line);
      const auto loaded = bench::Clock::time_point(std::chrono::nanoseconds(ns));
      ms = std::chrono::duration<double, std::milli>(loaded - t0).count();
    }
  }
  close(fds[0]);
  kill(-child, SIGKILL);
  waitpid(child, nullptr, 0);
  // The web and network processes go with it before the next start.
  for (int i = 0; i < 500 && kill(-child, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ms;
}

}  // namespace

int main() {
  testing::ensure_display();
  testing::DistTempDir work;
  const fs::path probe = VANTORIX_BENCH_LOAD_PROBE;

  // The launcher: a copy beside nothing, with an empty manifest and its own data folders.
  Program launcher;
  launcher.cwd = work.path() / "launcher";
  fs::create_directories(launcher.cwd);
  launcher.exe = launcher.cwd / "vantorix";
  fs::copy_file(VANTORIX_BENCH_LAUNCHER, launcher.exe);
  testing::write_text_file(work.path() / "manifest.json", R"({"mirrors":[],"layers":[]})");
  launcher.env = {"VANTORIX_DIST_MANIFEST_URL=" + (work.path() / "manifest.json").string(),
                  "VANTORIX_DIST_MANIFEST_URLS=",
                  "XDG_DATA_HOME=" + (work.path() / "launcher-data").string(),
                  "XDG_CACHE_HOME=" + (work.path() / "launcher-cache").string()};

  Program bare;
  bare.cwd = work.path() / "bare";
  fs::create_directories(bare.cwd);
  bare.exe = VANTORIX_BENCH_BARE_WEBVIEW;
  bare.env = {"XDG_DATA_HOME=" + (work.path() / "bare-data").string(),
              "XDG_CACHE_HOME=" + (work.path() / "bare-cache").string()};

  // One warm-up each: the first start also reads the libraries from the disk.
  if (start_to_load_ms(launcher, probe) < 0 || start_to_load_ms(bare, probe) < 0) {
    std::fprintf(stderr, "a program never reported its first load\n");
    return 1;
  }
  std::vector<double> ours, theirs;
  const int rounds = bench::rounds();
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const bool launcher_now = (k == 0) == (round % 2 == 0);
      const double ms = start_to_load_ms(launcher_now ? launcher : bare, probe);
      if (ms < 0) {
        std::fprintf(stderr, "a program never reported its first load\n");
        return 1;
      }
      (launcher_now ? ours : theirs).push_back(ms);
    }
  }
  const double a = bench::median(ours), b = bench::median(theirs);
  std::printf("exec to first page load event, medians of %d alternating rounds:\n", rounds);
  std::printf("  launcher executable: %.1f ms\n", a);
  std::printf("  bare web view:       %.1f ms\n", b);
  std::printf("ratio launcher/bare: %.2f (goal <= 1.20)\n", a / b);
  return 0;
}

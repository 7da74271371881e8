// Process start of the shipped launcher executable (the `release` preset's), from exec to the
// first page load event, and its memory once it has stopped growing after that load
// (proportional set size of the program and every process it started, the web processes
// among them, read every half second until three readings in a row lie within 2 % of each
// other, 20 s at most; both programs still grew for seconds after their load), against a bare
// WebKitGTK program (bench/startup/bare_webview.cpp) that shows the same page from the same
// scheme, registered secure and CORS-enabled as the launcher does, with a message handler of
// the same name. Both run under the same
// display with a load probe preloaded (bench/startup/load_probe.c) that reports the first
// finished load; the two programs alternate, the one to go first changing every round.
// The launcher runs as a copy in a folder of its own with an empty local distribution
// manifest, so its start-up bootstrap installs nothing and finds no bridge to start.
//
// Run it as the web view tests run, with a session bus of its own (without one, the
// launcher's start varied by hundreds of milliseconds here):
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" build/default/bench/shell_startup_bench [executable]
// The executable is build/release/src/vantorix unless given (build it with
// `cmake --preset release && cmake --build --preset release`). VANTORIX_BENCH_ROUNDS sets the
// rounds (24 by default, at least 5). Goals: start-up and memory each within 1.2 x.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

// The proportional set size of `root` and all its descendants, in bytes; negative when a
// process's figure cannot be read.
long long tree_pss(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The parent follows the state after the command name, which may hold blanks.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    children.emplace(parent, std::stoi(name));
  }
  long long total = 0;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long long kib = -1;
    while (rollup >> key) {
      if (key == "Pss:") {
        rollup >> kib;
        break;
      }
    }
    if (kib < 0) return -1;
    total += kib * 1024;
    for (auto [it, end] = children.equal_range(pid); it != end; ++it) todo.push_back(it->second);
  }
  return total;
}

struct Start {
  double load_ms = -1;      // exec to the first finished load
  long long pss_bytes = -1;  // of the process tree once it stopped growing
  double settled_s = -1;     // after the load; negative: it had not within the time allowed
};

// The tree's memory once it stops growing: readings every 500 ms until three in a row lie
// within 2 % of each other (answered with the seconds that took), `most` at most.
long long settled_pss(pid_t root, std::chrono::seconds most, double& settled_s) {
  const auto start = bench::Clock::now();
  std::vector<long long> readings;
  settled_s = -1;
  while (bench::Clock::now() - start < most) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long long now = tree_pss(root);
    if (now < 0) return -1;
    readings.push_back(now);
    if (readings.size() < 3) continue;
    const auto [lo, hi] = std::minmax_element(readings.end() - 3, readings.end());
    if (*hi - *lo <= *hi / 50) {
      settled_s = bench::ms_since(start) / 1000;
      return now;
    }
  }
  return readings.empty() ? -1 : readings.back();
}

// Starts `program` in a process group of its own, waits for the probe's report, reads the
// tree's memory once it stops growing and ends the group.
Start start_and_measure(const Program& program, const fs::path& probe) {
  Start out;
  int fds[2];
  if (pipe(fds) != 0) return out;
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
  pollfd p{fds[0], POLLIN, 0};
  if (poll(&p, 1, 60000) == 1) {
    char line[64] = {};
    if (read(fds[0], line, sizeof line - 1) > 0) {
      const long long ns = std::atoll(line);
      const auto loaded = bench::Clock::time_point(std::chrono::nanoseconds(ns));
      out.load_ms = std::chrono::duration<double, std::milli>(loaded - t0).count();
      // What the page's first scripts, the first paint and the web processes' own start
      // still allocate.
      out.pss_bytes = settled_pss(child, std::chrono::seconds(20), out.settled_s);
    }
  }
  close(fds[0]);
  kill(-child, SIGKILL);
  waitpid(child, nullptr, 0);
  // The web and network processes go with it before the next start.
  for (int i = 0; i < 500 && kill(-child, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  testing::ensure_display();
  testing::DistTempDir work;
  const fs::path probe = VANTORIX_BENCH_LOAD_PROBE;
  const fs::path shipped = argc > 1 ? fs::path(argv[1]) : fs::path(VANTORIX_BENCH_RELEASE_LAUNCHER);
  if (!fs::exists(shipped)) {
    std::fprintf(stderr, "no shipped executable at %s: build the release preset first\n", shipped.c_str());
    return 1;
  }

  // The launcher: a copy beside nothing, with an empty manifest and its own data folders.
  Program launcher;
  launcher.cwd = work.path() / "launcher";
  fs::create_directories(launcher.cwd);
  launcher.exe = launcher.cwd / "vantorix";
  fs::copy_file(shipped, launcher.exe);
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
  if (start_and_measure(launcher, probe).load_ms < 0 || start_and_measure(bare, probe).load_ms < 0) {
    std::fprintf(stderr, "a program never reported its first load\n");
    return 1;
  }
  std::vector<double> ours_ms, bare_ms, ours_mib, bare_mib, settled_s;
  int unsettled = 0;
  const int rounds = bench::rounds(24);
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const bool launcher_now = (k == 0) == (round % 2 == 0);
      const Start s = start_and_measure(launcher_now ? launcher : bare, probe);
      if (s.load_ms < 0 || s.pss_bytes < 0) {
        std::fprintf(stderr, "a program never reported its first load, or its memory could not be read\n");
        return 1;
      }
      (launcher_now ? ours_ms : bare_ms).push_back(s.load_ms);
      if (s.settled_s < 0) ++unsettled;
      else settled_s.push_back(s.settled_s);
      (launcher_now ? ours_mib : bare_mib).push_back(s.pss_bytes / double(1 << 20));
    }
  }
  std::printf("%s (%.2f MB) against the bare web view, medians of %d alternating rounds:\n", shipped.c_str(),
              fs::file_size(shipped) / 1e6, rounds);
  std::printf("  exec to first page load event: launcher %.1f ms, bare %.1f ms\n", bench::median(ours_ms),
              bench::median(bare_ms));
  std::printf("  memory once it stopped growing after the first load (PSS of the process tree): launcher %.1f MiB, "
              "bare %.1f MiB\n",
              bench::median(ours_mib), bench::median(bare_mib));
  std::printf("  it stopped growing %.1f s after the load (median); starts still growing after 20 s: %d\n",
              bench::median(settled_s), unsettled);
  bench::print_ratio("start-up launcher/bare", bench::ratios(ours_ms, bare_ms), 1.2);
  bench::print_ratio("memory launcher/bare", bench::ratios(ours_mib, bare_mib), 1.2);
  return 0;
}

// Ending a helper's or bridge's tree while processes whose environment cannot be read (stuck
// in the kernel; pipes without a writer stand in for their /proc files) are about. In
// alternating rounds, a marked tree with a detached service is ended:
//  - beside one process that has just got stuck, and beside five (each round brings fresh
//    ones): the reads held up in one kill are waited for together, so five cost what one
//    does (goal 1.5);
//  - beside the five of an earlier round, against a kill with none: a read still held up is
//    not made again (goal 2).
// The service must be gone after every kill; the program exits 1 when it was not, whatever the
// verdicts. Its folders go in the temporary folder (TMPDIR).
//
// Run: build/default/bench/tree_kill_bench (VANTORIX_BENCH_ROUNDS: round pairs, 24 by default).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_rounds.h"
#include "platform/process.h"
#include "support/detached_service.h"
#include "support/temp_folder.h"

using namespace vantorix;
namespace fs = std::filesystem;

namespace {

std::map<int, std::string> g_stuck;  // process id -> the pipe read in place of its environment
std::vector<std::shared_ptr<platform::ChildProcess>> g_bystanders;
fs::path g_dir;
int g_files = 0;

// Lets the held-up reads go and ends their processes: the reader threads they held are free
// again.
void release_stuck() {
  platform::test_hooks::set_environ_path({});
  for (const auto& [pid, file] : g_stuck)
    for (int i = 0; i < 100; ++i) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) break;
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  for (auto& bystander : g_bystanders) bystander->kill_tree();
  g_stuck.clear();
  g_bystanders.clear();
}

void add_stuck(int count) {
  for (int i = 0; i < count; ++i) {
    const std::string file = (g_dir / ("environ" + std::to_string(++g_files))).string();
    ::mkfifo(file.c_str(), 0600);
    platform::SpawnOptions options;
    options.program = "sleep";
    options.args = {"600"};
    options.stdin_null = true;
    auto spawned = platform::spawn(options);
    if (!spawned) continue;
    g_stuck[static_cast<int>(spawned.value().process->pid())] = file;
    g_bystanders.push_back(spawned.value().process);
  }
  platform::test_hooks::set_environ_path([stuck = g_stuck](int pid) {
    const auto it = stuck.find(pid);
    return it != stuck.end() ? it->second : "/proc/" + std::to_string(pid) + "/environ";
  });
}

// Ends a marked tree whose service detached; answers the milliseconds, or -1 when the
// service outlived the kill.
double kill_a_tree() {
  const fs::path pid_file = g_dir / ("service" + std::to_string(++g_files));
  auto tree = testing::start_with_detached_service(pid_file);
  if (!tree) return -1;
  const int service = testing::noted_pid(pid_file);
  const auto start = bench::Clock::now();
  tree->kill_tree();
  const double ms = bench::ms_since(start);
  if (service <= 0 || platform::process_alive(service)) {
    if (service > 0) ::kill(service, SIGKILL);
    return -1;
  }
  return ms;
}

}  // namespace

int main() {
  const testing::TempFolder folder("vantorix-tree-kill");
  g_dir = folder.path();
  const int pairs = bench::rounds(24);
  std::vector<double> one, five, known, none;
  bool ok = true;
  for (int round = 0; round < pairs && ok; ++round) {
    // Alternate which comes first.
    for (int step = 0; step < 2; ++step) {
      if ((step == 0) == (round % 2 == 0)) {
        release_stuck();
        add_stuck(1);
        const double a = kill_a_tree();
        add_stuck(5);
        const double b = kill_a_tree();
        ok = ok && a > 0 && b > 0;
        one.push_back(a);
        five.push_back(b);
      } else {
        const double with_known = kill_a_tree();
        platform::test_hooks::set_environ_path({});
        const double without = kill_a_tree();
        add_stuck(0);
        ok = ok && with_known > 0 && without > 0;
        known.push_back(with_known);
        none.push_back(without);
      }
    }
  }
  if (!ok) std::printf("a service outlived its tree's kill\n");
  std::printf("kill beside one fresh stuck process: median %.0f ms; beside five: %.0f ms\n", bench::median(one),
              bench::median(five));
  std::printf("kill beside stuck processes seen before: median %.0f ms; beside none: %.0f ms\n", bench::median(known),
              bench::median(none));
  bench::print_ratio("kill five/one fresh stuck", bench::ratios(five, one), 1.5);
  bench::print_ratio("kill known stuck/none", bench::ratios(known, none), 2.0);

  release_stuck();
  return ok ? 0 : 1;
}

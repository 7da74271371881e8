// A stand-in launcher for the process tree tests, run as a program of its own.
//
//   tree_probe leave DIR   starts a bridge-like child (marked, its leftovers swept) that
//                          detaches a service, and runs a helper that detaches a service of
//                          its own and ends; notes both services' ids (DIR/bridge-service,
//                          DIR/helper-service) and the bridge's mark (DIR/bridge-mark), then
//                          ends, leaving both services behind.
//   tree_probe launch DIR  starts an unmarked child (as a web engine's process would be) and a
//                          bridge-like child, runs the start-up sweep, notes its own id
//                          (DIR/launcher), the unmarked child's id (DIR/plain) and the bridge's
//                          mark (DIR/bridge-mark), writes DIR/ready and waits to be killed.
//   tree_probe unseen ROOT BYSTANDER
//                          run in a PID namespace whose /proc shows the outer namespace:
//                          starts a bystander child of its own process group with the id
//                          BYSTANDER there and a child of its own process group with the id
//                          ROOT, and kills the tree of the latter. ROOT is the outer id of a
//                          process whose child has the outer id BYSTANDER, so that /proc
//                          shows the bystander below the root. Exits 0 when the bystander
//                          outlived the kill, 1 when it was ended, 2 when the root was not,
//                          3 when the ids could not be had.
//   tree_probe helpers DIR runs a helper that detaches a service and ends, then spawns one
//                          that detaches a service and keeps running; notes the services' ids
//                          (DIR/ended-service, DIR/running-service) and the running helper's
//                          (DIR/running-helper), writes DIR/ready and waits to be killed.
//
// Like the launcher, it first takes its sweep scope and forgets a mark it inherited.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "shell/helper_process.h"

namespace {

namespace fs = std::filesystem;
using namespace vantorix;

// Writes a file whole: it shows up only once complete.
void note(const fs::path& file, const std::string& text) {
  const fs::path part = file.string() + ".part";
  std::ofstream(part) << text;
  fs::rename(part, file);
}

bool wait_for(const fs::path& file) {
  for (int i = 0; i < 400; ++i) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// A shell line that detaches a service the way a daemon does (a subshell forks it and ends,
// the service opens a session of its own) and notes its id in FILE.
std::string detach_service(const fs::path& file) {
  return "(setsid sh -c 'echo $$ > \"$0.part\" && mv \"$0.part\" \"$0\"; exec sleep 120' '" + file.string() +
         "' </dev/null >/dev/null 2>&1 &)";
}

std::shared_ptr<platform::ChildProcess> start_bridge_like(const std::string& script) {
  platform::SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", script};
  options.own_process_group = true;
  options.stdin_null = true;
  options.mark_descendants = true;
  options.leftovers = platform::Leftovers::swept;
  options.end_with_launcher = true;
  auto spawned = platform::spawn(options);
  if (!spawned) {
    std::fprintf(stderr, "tree_probe: %s\n", spawned.error().c_str());
    std::exit(2);
  }
  return spawned.value().process;
}

int leave(const fs::path& dir) {
  auto bridge = start_bridge_like(detach_service(dir / "bridge-service") + "; exec sleep 120");
  if (!wait_for(dir / "bridge-service")) return 3;
  note(dir / "bridge-mark", bridge->tree_mark());
  shell::ProcessRunner runner;
  shell::ProcessSpec helper;
  helper.program = "sh";
  helper.args = {"-c", detach_service(dir / "helper-service") + "; while [ ! -e '" + (dir / "helper-service").string() +
                           "' ]; do sleep 0.05; done"};
  auto ran = runner.execute(helper);
  if (!ran || !fs::exists(dir / "helper-service")) return 4;
  // Gone without a shutdown: the bridge ends with us, its service stays.
  std::fflush(nullptr);
  ::_exit(0);
}

int launch(const fs::path& dir) {
  platform::SpawnOptions plain;
  plain.program = "sleep";
  plain.args = {"120"};
  plain.stdin_null = true;
  plain.end_with_launcher = true;
  auto web = platform::spawn(plain);
  if (!web) return 2;
  auto bridge = start_bridge_like("exec sleep 120");
  platform::end_trees_of_ended_launchers();
  note(dir / "launcher", std::to_string(::getpid()));
  note(dir / "plain", std::to_string(web.value().process->pid()));
  note(dir / "bridge-mark", bridge->tree_mark());
  note(dir / "ready", "");
  for (;;) ::pause();
}

int helpers(const fs::path& dir) {
  shell::ProcessRunner runner;
  shell::ProcessSpec ended;
  ended.program = "sh";
  ended.args = {"-c", detach_service(dir / "ended-service") + "; while [ ! -e '" + (dir / "ended-service").string() +
                          "' ]; do sleep 0.05; done"};
  if (!runner.execute(ended) || !fs::exists(dir / "ended-service")) return 3;
  shell::ProcessSpec running;
  running.program = "sh";
  running.args = {"-c", detach_service(dir / "running-service") + "; exec sleep 120"};
  auto pid = runner.spawn(running, [](shell::ProcessEvent) {});
  if (!pid || !wait_for(dir / "running-service")) return 4;
  note(dir / "running-helper", std::to_string(pid.value()));
  note(dir / "ready", "");
  for (;;) ::pause();
}

// A child of ours in a process group of its own, with the id `id` in our PID namespace (set
// through the namespace's last given id); 0 when that id could not be had.
pid_t child_with_id(pid_t id) {
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << id - 1;
    if (!last.flush()) return 0;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  if (pid > 0) ::setpgid(pid, pid);
  if (pid == id) return pid;
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return 0;
}

// Whether our child `pid` has ended within 10 s (reaped here).
bool ends(pid_t pid) {
  for (int i = 0; i < 400; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

int unseen(pid_t root_id, pid_t bystander_id) {
  const pid_t bystander = child_with_id(bystander_id);
  const pid_t root = bystander ? child_with_id(root_id) : 0;
  if (!root) return 3;
  platform::kill_process_tree(root, "");
  if (!ends(root)) return 2;
  const bool bystander_ran = ::waitpid(bystander, nullptr, WNOHANG) == 0 && ::kill(bystander, 0) == 0;
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
  return bystander_ran ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  platform::settle_inherited_environment();
  if (argc == 4 && std::string(argv[1]) == "unseen") return unseen(std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc != 3) return 64;
  const std::string mode = argv[1];
  if (mode == "leave") return leave(argv[2]);
  if (mode == "launch") return launch(argv[2]);
  if (mode == "helpers") return helpers(argv[2]);
  return 64;
}

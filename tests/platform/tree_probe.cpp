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
//   tree_probe helpers DIR runs a helper that detaches a service and ends, then spawns one
//                          that detaches a service and keeps running; notes the services' ids
//                          (DIR/ended-service, DIR/running-service) and the running helper's
//                          (DIR/running-helper), writes DIR/ready and waits to be killed.
//
// Like the launcher, it first takes its sweep scope and forgets a mark it inherited.
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
  platform::settle_inherited_environment();
  if (argc != 3) return 64;
  const std::string mode = argv[1];
  if (mode == "leave") return leave(argv[2]);
  if (mode == "launch") return launch(argv[2]);
  if (mode == "helpers") return helpers(argv[2]);
  return 64;
}

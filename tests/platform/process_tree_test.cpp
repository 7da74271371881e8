// Ending a child's process tree with real processes: services that detached from the child
// are found by the child's mark, and the tree of another child is left alone.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <iterator>
#include <thread>

#include "platform/process.h"
#include "support/bridge_package.h"
#include "support/detached_service.h"
#include "support/normal_user.h"
#include "support/paths.h"
#include "support/stuck_environs.h"

namespace vantorix::platform {
namespace {

namespace fs = std::filesystem;

using vantorix::testing::noted_pid;
using vantorix::testing::start_with_detached_service;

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

std::size_t own_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ProcessTree, ProcessesWhoseEnvironmentCannotBeReadHoldNoKillUpAndPileUpNoThreads) {
  // Bystanders whose environment never answers (pipes without a writer stand in for the
  // /proc files of processes stuck in the kernel) must not keep a kill from its end nor from
  // its marks, however many there are (more than the readers at work too), nor leave reader
  // threads behind at each kill: a read that is held up is not made again, so the readers
  // are at most those at work and one for each bystander.
  for (const std::size_t count : {std::size_t{5}, kEnvironReaders, kEnvironReaders + 8}) {
    SCOPED_TRACE(::testing::Message() << count << " bystanders");
    vantorix::testing::TempFolder dir;
    vantorix::testing::StuckEnvirons stuck;
    ASSERT_TRUE(stuck.add_bystanders(count));
    const std::size_t before = own_threads();
    std::vector<std::size_t> threads;
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      const auto pid_file = dir.path() / ("service" + std::to_string(round) + ".pid");
      auto tree = start_with_detached_service(pid_file);
      ASSERT_TRUE(tree);
      const int service = noted_pid(pid_file);
      ASSERT_GT(service, 0);
      tree->kill_tree();
      EXPECT_FALSE(process_alive(service)) << "the detached service was not found";
      threads.push_back(own_threads());
    }
    for (int pid : stuck.pids()) {
      EXPECT_TRUE(process_alive(pid));
      EXPECT_LE(stuck.reads(pid), 1) << "the environment of " << pid << " was read again";
    }
    for (std::size_t n : threads)
      EXPECT_LE(n, before + kEnvironReaders + count)
          << "threads before: " << before << ", after each kill: " << ::testing::PrintToString(threads);
  }
}

// Processes that run now (not ended), as the process table shows them.
std::size_t running_processes() {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos && process_alive(std::stoi(name))) ++n;
  }
  return n;
}

TEST(ProcessTree, AKillThatRunsOutOfItsBoundCountsOnlyWhatNoLookExamined) {
  // More processes whose reads stick than a kill gets past within its bound: its first look
  // finds the detached service and runs out of the bound, so its second look (for what the
  // service started) reads nothing in time. What the first look examined, idle processes
  // started before the stuck ones among it, still counts as examined.
  constexpr std::size_t kIdle = 100;
  vantorix::testing::TempFolder dir;
  auto tree = start_with_detached_service(dir.path() / "service.pid");
  ASSERT_TRUE(tree);
  const int service = noted_pid(dir.path() / "service.pid");
  ASSERT_GT(service, 0);
  std::vector<std::shared_ptr<ChildProcess>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    SpawnOptions options;
    options.program = "sleep";
    options.args = {"300"};
    options.stdin_null = true;
    auto spawned = spawn(options);
    ASSERT_TRUE(spawned) << spawned.error();
    idle.push_back(spawned.value().process);
  }
  vantorix::testing::StuckEnvirons stuck;
  ASSERT_TRUE(stuck.add_bystanders(100));
  const auto killed = tree->kill_tree();
  const std::size_t running = running_processes();
  EXPECT_FALSE(process_alive(service));
  EXPECT_GT(killed.unexamined, 0u);
  EXPECT_LE(killed.unexamined + kIdle / 2, running)
      << killed.unexamined << " counted as not examined of " << running << " running processes";
  for (const auto& p : idle) ::kill(static_cast<pid_t>(p->pid()), SIGKILL);
  for (const auto& p : idle) p->wait();
}

// The stand-in launcher (tests/platform/tree_probe.cpp).
fs::path probe_program() { return vantorix::testing::binary_dir() / "tests" / "tree_probe"; }

// The stand-in launcher (`program`: the built one or a copy of it), run with `args`, extra
// environment entries and, when given, through the command `before`.
SpawnedChild run_probe(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                       std::vector<std::string> before = {}, const fs::path& program = probe_program()) {
  SpawnOptions options;
  const std::string probe = program.string();
  if (before.empty()) {
    options.program = probe;
    options.args = std::move(args);
  } else {
    options.program = before.front();
    options.args.assign(before.begin() + 1, before.end());
    options.args.push_back(probe);
    options.args.insert(options.args.end(), args.begin(), args.end());
  }
  options.env = std::move(env);
  options.stdin_null = true;
  options.pipe_stderr = true;
  options.own_process_group = true;
  auto spawned = spawn(options);
  if (!spawned) ADD_FAILURE() << spawned.error();
  return spawned ? std::move(spawned.value()) : SpawnedChild{};
}

// `command` run as another user (65534), which needs root.
std::vector<std::string> as_another_user(const std::vector<std::string>& command) {
  std::vector<std::string> out = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a launcher that is gone left behind in `dir`: its bridge's service, a service its
// helper detached before it ended, and the bridge's mark, which names the gone launcher.
struct Left {
  int bridge_service = 0;
  int helper_service = 0;
  std::string mark;
};

// Processes a test started outside its own tree, ended when the test ends however it ends:
// through a descriptor of each, taken while it surely ran, so that no other process that
// took over an id is hit.
class Started {
 public:
  Started() = default;
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() {
    for (int fd : fds_) {
      ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      ::close(fd);
    }
  }
  int add(int pid) {
    if (pid > 0) {
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd >= 0) fds_.push_back(fd);
    }
    return pid;
  }

 private:
  std::vector<int> fds_;
};

Left leave(const fs::path& dir, Started& started, std::vector<std::pair<std::string, std::string>> env = {}) {
  fs::create_directories(dir);
  auto probe = run_probe({"leave", dir.string()}, std::move(env));
  if (!probe.process) return {};
  const auto exit = probe.process->wait();
  EXPECT_EQ(exit.code, 0) << probe.err->take_buffered();
  return {started.add(noted_pid(dir / "bridge-service")), started.add(noted_pid(dir / "helper-service")),
          read_file(dir / "bridge-mark")};
}

TEST(ProcessTree, TheSweepEndsWhatAGoneLaunchersBridgeLeftInItsOwnScopeOnly) {
  // Three launchers that are gone: two of this test program's sweep scope, one of another
  // test run's. Of what they left, only the bridge's services of this scope are ended: what
  // a helper left when it ended on its own is the user's.
  vantorix::testing::TempFolder dir;
  Started started;
  const Left ours = leave(dir.path() / "ours", started);
  const Left other_run = leave(dir.path() / "other", started, {{kSweepScopeVariable, "another-test-run"}});
  struct Case {
    const char* what;
    int pid;
    bool ends;
  };
  const Case cases[] = {
      {"a gone launcher's bridge service", ours.bridge_service, true},
      {"what a gone launcher's helper left", ours.helper_service, false},
      {"the bridge service of another test run", other_run.bridge_service, false},
      {"what another test run's helper left", other_run.helper_service, false},
  };
  for (const auto& c : cases) ASSERT_TRUE(c.pid > 0 && process_alive(c.pid)) << c.what;

  end_trees_of_ended_launchers();
  for (const auto& c : cases) EXPECT_EQ(process_alive(c.pid), !c.ends) << c.what;
}

// Starts `command` detached from this process (no descendant of it, as what another
// launcher started is not) and answers its id once known.
int start_detached(const fs::path& pid_file, const std::vector<std::string>& command,
                   std::vector<std::pair<std::string, std::string>> env = {}) {
  SpawnOptions options;
  options.program = "sh";
  options.args = {"-c",
                  R"((setsid sh -c 'echo $$ > "$0.part" && mv "$0.part" "$0" && exec "$@"' "$@" </dev/null >/dev/null 2>&1 &))",
                  "sh", pid_file.string()};
  options.args.insert(options.args.end(), command.begin(), command.end());
  options.env = std::move(env);
  options.stdin_null = true;
  auto starter = spawn(options);
  if (!starter) ADD_FAILURE() << starter.error();
  if (starter) starter.value().process->wait();
  return noted_pid(pid_file);
}

// Why this machine gives a program no PID namespace of its own (with a /proc of its own);
// empty when it does.
std::string pid_namespace_refused() {
  if (::geteuid() != 0) return "needs root for a PID namespace of its own";
  SpawnOptions trial;
  trial.program = "unshare";
  trial.args = {"--pid", "--fork", "--kill-child", "--mount-proc", "true"};
  trial.pipe_stderr = true;
  trial.stdin_null = true;
  auto tried = spawn(trial);
  if (!tried) return "unshare cannot be started: " + tried.error();
  std::string refusal;
  tried.value().err->read_some(refusal, Clock::now() + std::chrono::seconds(10));
  if (tried.value().process->wait().code != 0) return "unshare --pid --fork --mount-proc was refused: " + refusal;
  return {};
}

TEST(ProcessTree, ATreeKillWhoseProcIsAnotherNamespacesEndsOnlyTheChildAndItsGroup) {
  // A launcher in a PID namespace of its own without a /proc of its own: /proc shows the
  // outer namespace's ids. Here a process of it has the id of our child's id there and a
  // child whose outer id is that of a bystander of the launcher: nothing /proc shows may be
  // taken for a process of the child's tree.
  if (const auto refusal = pid_namespace_refused(); !refusal.empty()) GTEST_SKIP() << refusal;
  SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", "sleep 120 & exec sleep 120"};
  options.own_process_group = true;
  options.stdin_null = true;
  auto outer = spawn(options);
  ASSERT_TRUE(outer) << outer.error();
  const int outer_parent = static_cast<int>(outer.value().process->pid());
  std::vector<int> outer_child;
  ASSERT_TRUE(vantorix::testing::eventually([&] { return (outer_child = descendants_of(outer_parent)).size() == 1; }));

  auto probe = run_probe({"unseen", std::to_string(outer_parent), std::to_string(outer_child.front())}, {},
                         {"unshare", "--pid", "--fork", "--kill-child"});
  ASSERT_TRUE(probe.process);
  const auto exit = probe.process->wait();
  outer.value().process->kill_tree();
  if (exit.code == 3) GTEST_SKIP() << "the ids could not be had in the new PID namespace";
  EXPECT_EQ(exit.code, 0) << "1: the bystander was ended, 2: the child was not; " << probe.err->take_buffered();
  EXPECT_FALSE(process_alive(outer_parent));
}

TEST(ProcessTree, AMarkIsJudgedOnlyForProcessesOfTheSameUserAndPidNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a process of another user and a PID namespace of its own";
  const std::vector<std::string> unshare = {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc"};
  if (const auto refusal = pid_namespace_refused(); !refusal.empty()) GTEST_SKIP() << refusal;

  vantorix::testing::TempFolder dir;
  Started started;
  const Left gone = leave(dir.path() / "gone", started);
  ASSERT_GT(gone.bridge_service, 0);
  // Another user's process that carries the gone launcher's mark.
  const int stranger = start_detached(dir.path() / "stranger.pid",
                                      as_another_user({"sleep", "120"}),
                                      {{"VANTORIX_PROCESS_TREE", gone.mark.substr(gone.mark.find('=') + 1)}});
  ASSERT_GT(started.add(stranger), 0);
  ASSERT_TRUE(vantorix::testing::eventually([&] {
    return read_file("/proc/" + std::to_string(stranger) + "/status").find("\nUid:\t65534") != std::string::npos;
  }));
  // A launcher that runs in a PID namespace of its own: its id there is not an id here.
  fs::create_directories(dir.path() / "inner");
  std::vector<std::string> inner_command = unshare;
  inner_command.push_back(probe_program().string());
  inner_command.push_back("launch");
  inner_command.push_back((dir.path() / "inner").string());
  const int inner = start_detached(dir.path() / "inner.pid", inner_command);
  ASSERT_GT(started.add(inner), 0);  // its end ends the namespace
  ASSERT_TRUE(vantorix::testing::eventually([&] { return fs::exists(dir.path() / "inner" / "ready"); }));
  const auto inner_bridge = processes_marked(read_file(dir.path() / "inner" / "bridge-mark"));
  ASSERT_EQ(inner_bridge.size(), 1u);

  end_trees_of_ended_launchers();
  EXPECT_FALSE(process_alive(gone.bridge_service)) << "the sweep still ends what is its own to end";
  EXPECT_TRUE(process_alive(stranger)) << "another user's process";
  EXPECT_TRUE(process_alive(inner_bridge.front())) << "the bridge of a live launcher in another PID namespace";

}

TEST(ProcessTree, ALauncherPassesItsInheritedMarkAndSweepScopeOnToNothing) {
  // A launcher started from a program that carries a gone launcher's mark (a terminal that
  // a helper opened) neither ends its own children nor is taken for a leftover itself, and
  // the sweep scope it was started with (a test's) goes on to nothing it starts, whose
  // leftovers a launcher started from them would otherwise never sweep.
  vantorix::testing::TempFolder dir;
  Started started;
  const Left gone = leave(dir.path() / "gone", started);
  ASSERT_GT(gone.bridge_service, 0);
  fs::create_directories(dir.path() / "launcher");
  auto launcher = run_probe({"launch", (dir.path() / "launcher").string()},
                            {{"VANTORIX_PROCESS_TREE", gone.mark.substr(gone.mark.find('=') + 1)}});
  ASSERT_TRUE(launcher.process);
  started.add(static_cast<int>(launcher.process->pid()));  // its children end with it
  ASSERT_TRUE(vantorix::testing::eventually([&] { return fs::exists(dir.path() / "launcher" / "ready"); }))
      << launcher.err->take_buffered();
  const int plain_child = noted_pid(dir.path() / "launcher" / "plain");

  EXPECT_TRUE(process_alive(plain_child)) << "its own sweep ended its own child";
  EXPECT_FALSE(process_alive(gone.bridge_service)) << "what the gone launcher's bridge left is ended all the same";
  EXPECT_EQ(processes_marked(gone.mark), std::vector<int>{}) << "nothing carries the inherited mark on";
  const auto bridge = processes_marked(read_file(dir.path() / "launcher" / "bridge-mark"));
  ASSERT_EQ(bridge.size(), 1u);
  EXPECT_EQ(read_file("/proc/" + std::to_string(bridge.front()) + "/environ").find(std::string(kSweepScopeVariable) + "="),
            std::string::npos)
      << "the sweep scope it was started with went on to its bridge";

  end_trees_of_ended_launchers();  // another launcher's sweep
  EXPECT_TRUE(process_alive(static_cast<int>(launcher.process->pid()))) << "a running launcher is no leftover";
  EXPECT_TRUE(process_alive(plain_child));
}

// How a program of a launcher's tree ends: by the sweep once that launcher is gone, or by
// the tree kill of that launcher's shutdown (this test stands in for the launcher), of its
// marked bridge or of an unmarked child, whose process group is ended whole.
enum class Ending { Sweep, TreeKill, UnmarkedTreeKill };

struct BridgeTreeProgram {
  int pid = 0;
  std::shared_ptr<ChildProcess> bridge;  // for a tree kill: the running launcher's child
};

// Starts `program` in a tree that `ending` ends: for the sweep, carrying the mark of a
// launcher that is gone (which leaves what it left in `dir`/gone); for a tree kill, as this
// process's child.
BridgeTreeProgram start_in_a_bridge_tree(Ending ending, const std::vector<std::string>& program, const fs::path& dir,
                                         Started& started) {
  if (ending == Ending::Sweep) {
    const Left gone = leave(dir / "gone", started);
    if (gone.mark.empty()) return {};
    return {started.add(start_detached(dir / "opener.pid", program,
                                       {{"VANTORIX_PROCESS_TREE", gone.mark.substr(gone.mark.find('=') + 1)}})),
            nullptr};
  }
  SpawnOptions options;
  options.program = program.front();
  options.args.assign(program.begin() + 1, program.end());
  options.own_process_group = true;
  options.stdin_null = true;
  options.mark_descendants = ending == Ending::TreeKill;
  options.leftovers = Leftovers::swept;
  auto spawned = spawn(options);
  if (!spawned) {
    ADD_FAILURE() << spawned.error();
    return {};
  }
  return {static_cast<int>(spawned.value().process->pid()), spawned.value().process};
}

void end_bridge_tree(Ending ending, const BridgeTreeProgram& program) {
  if (ending == Ending::Sweep) end_trees_of_ended_launchers();
  else program.bridge->kill_tree();
}

TEST(ProcessTree, ALauncherStartedFromAMarkedTreeIsNoPartOfIt) {
  // A program of a launcher's bridge tree (a terminal or a browser its service opened, which
  // carries the tree's mark) starts another launcher, in a session of its own or in the
  // program's process group. That launcher, and what it started, is no part of the tree:
  // neither the sweep once the tree's launcher is gone nor the tree kill of the running
  // launcher's shutdown ends it, while the program itself ends all the same.
  struct Case {
    const char* what;
    Ending ending;
    bool own_session;
  };
  const Case cases[] = {
      {"the sweep of a gone launcher's leftovers", Ending::Sweep, true},
      {"the tree kill, the launcher in a session of its own", Ending::TreeKill, true},
      {"the tree kill, the launcher in the program's process group", Ending::TreeKill, false},
  };
  const std::string probe = probe_program().string();
  int round = 0;
  for (const auto& [what, ending, own_session] : cases) {
    SCOPED_TRACE(what);
    vantorix::testing::TempFolder dir;
    Started started;
    const fs::path launched = dir.path() / ("launched" + std::to_string(round++));
    fs::create_directories(launched);
    // The program: starts the launcher, then stays (as a terminal does).
    const std::vector<std::string> program = {
        "sh", "-c", std::string(own_session ? "setsid -w " : "") + "\"$0\" launch \"$1\" </dev/null >/dev/null 2>&1 & exec sleep 120",
        probe, launched.string()};
    const BridgeTreeProgram opener = start_in_a_bridge_tree(ending, program, dir.path(), started);
    ASSERT_GT(opener.pid, 0);
    ASSERT_TRUE(vantorix::testing::eventually([&] { return fs::exists(launched / "ready"); }));
    const int launcher = started.add(noted_pid(launched / "launcher"));
    const int plain = noted_pid(launched / "plain");
    const auto own_bridge = processes_marked(read_file(launched / "bridge-mark"));
    ASSERT_EQ(own_bridge.size(), 1u);
    ASSERT_TRUE(process_alive(launcher) && process_alive(plain));

    end_bridge_tree(ending, opener);
    EXPECT_FALSE(process_alive(opener.pid)) << "the tree's own program";
    EXPECT_TRUE(process_alive(launcher)) << "the launcher it started";
    EXPECT_TRUE(process_alive(plain)) << "the launcher's unmarked child";
    EXPECT_TRUE(process_alive(own_bridge.front())) << "the launcher's own bridge";
  }
}

// A copy of the stand-in launcher with `mode`, owned by this user, in a folder that another
// user reaches; removed with it.
class SharedProbe {
 public:
  explicit SharedProbe(fs::perms mode) : folder_("vantorix-probe", vantorix::testing::place_a_normal_user_reaches()) {
    fs::permissions(folder_.path(), fs::perms(0755));
    fs::copy_file(probe_program(), program());
    fs::permissions(program(), mode);
  }
  fs::path program() const { return folder_.path() / "tree_probe"; }

 private:
  vantorix::testing::TempFolder folder_;
};

// Has another user (65534) hold an exclusive lock on `file` as long as `started` lives; true
// once it holds it.
bool hold_a_lock_as_another_user(const fs::path& file, const fs::path& dir, Started& started) {
  const int pid = started.add(start_detached(
      dir / "holder.pid", as_another_user({"flock", "--exclusive", "--close", file.string(), "sleep", "120"})));
  std::vector<int> below;
  if (pid <= 0 || !vantorix::testing::eventually([&] { return (below = descendants_of(pid)).size() == 1; })) return false;
  started.add(below.front());
  return true;
}

int parent_of(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  char state = '?';
  int parent = 0;
  rest >> state >> parent;
  return parent;
}

TEST(ProcessTree, ARunningLauncherIsSparedWhateverItsPidNamespaceAndEnvironment) {
  // A program of a launcher's tree (its bridge's, or an unmarked child's) starts another
  // launcher that no mark can place: in a PID namespace of its own (as sandboxes start
  // programs), as that namespace's first process or below a first process bound to the
  // program that made the namespace, or with a rebuilt environment that holds no mark at all,
  // also while another user holds every lock they can take on its program file. Neither the
  // sweep once the tree's launcher is gone nor a tree kill of the running launcher ends that
  // launcher, what lies below it or what its end would follow; the program itself ends.
  const char* scope = std::getenv(kSweepScopeVariable);
  // Runs "$1" with the other arguments from an overlay whose lower layer is a file system of
  // its own, made beside the folder "$3".
  constexpr const char* kFromALayeredFileSystem =
      "d=$(dirname \"$3\") && mkdir \"$d/lower\" \"$d/upper\" \"$d/work\" \"$d/merged\" && "
      "mount -t tmpfs tmpfs \"$d/lower\" && cp \"$1\" \"$d/lower/launcher\" && "
      "mount -t overlay overlay -o \"lowerdir=$d/lower,upperdir=$d/upper,workdir=$d/work\" \"$d/merged\" && "
      "shift && exec \"$d/merged/launcher\" \"$@\"";
  const std::vector<std::string> rebuilt = {"env", "-i", std::string(kSweepScopeVariable) + "=" + (scope ? scope : "")};
  std::vector<std::string> from_a_layered_file_system = rebuilt;
  for (const char* word : {"unshare", "--mount", "sh", "-c", kFromALayeredFileSystem, "sh"})
    from_a_layered_file_system.push_back(word);
  struct Case {
    const char* what;
    std::vector<std::string> wrapper;  // what the program runs the launcher with
    bool own_namespace;   // a PID or mount namespace
    bool program_locked;  // by another user, from before the launcher starts
  };
  const Case cases[] = {
      {"a rebuilt environment", rebuilt, false, false},
      {"the first process of a PID namespace", {"unshare", "--pid", "--fork", "--mount-proc"}, true, false},
      {"below a namespace's first process bound to its maker",
       {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "sh", "-c", "\"$@\"; exit $?", "sh"},
       true, false},
      {"a rebuilt environment, another user locking its program", rebuilt, false, true},
      {"a rebuilt environment, its program on a layered file system that stat shows under a device of its own",
       from_a_layered_file_system, true, false},
  };
  const std::string refused = pid_namespace_refused();
  int round = 0;
  for (const auto& c : cases) {
    for (const Ending ending : {Ending::Sweep, Ending::TreeKill, Ending::UnmarkedTreeKill}) {
      const char* const endings[] = {"the sweep", "the tree kill", "the tree kill of an unmarked child"};
      SCOPED_TRACE(::testing::Message() << c.what << ", " << endings[static_cast<int>(ending)]);
      if (c.own_namespace && !refused.empty()) {
        std::cout << "skipped: " << refused << "\n";
        continue;
      }
      if (c.program_locked && ::geteuid() != 0) {
        std::cout << "skipped: another user needs root here\n";
        continue;
      }
      vantorix::testing::TempFolder dir;
      Started started;
      const fs::path launched = dir.path() / ("launched" + std::to_string(round++));
      fs::create_directories(launched);
      std::string probe = probe_program().string();
      std::optional<SharedProbe> shared;
      if (c.program_locked) {
        shared.emplace(fs::perms(0755));
        probe = shared->program().string();
        ASSERT_TRUE(hold_a_lock_as_another_user(shared->program(), dir.path(), started));
      }
      // The program: starts the launcher, then stays (as a terminal does).
      std::vector<std::string> program = {"sh", "-c", "\"$@\" </dev/null >/dev/null 2>&1 & exec sleep 120", "sh"};
      program.insert(program.end(), c.wrapper.begin(), c.wrapper.end());
      program.insert(program.end(), {probe, "launch", launched.string()});
      const BridgeTreeProgram opener = start_in_a_bridge_tree(ending, program, dir.path(), started);
      ASSERT_GT(opener.pid, 0);
      ASSERT_TRUE(vantorix::testing::eventually([&] { return fs::exists(launched / "ready"); }));
      // Its own bridge, found from here whatever ids the launcher sees, names the launcher.
      const auto own_bridge = processes_marked(read_file(launched / "bridge-mark"));
      ASSERT_EQ(own_bridge.size(), 1u);
      const int launcher = parent_of(own_bridge.front());
      ASSERT_GT(launcher, 0);
      std::vector<int> kept = {launcher};  // the launcher, what lies below it and what lies between it and the program
      for (int p = parent_of(launcher); p > 0 && p != opener.pid; p = parent_of(p)) kept.push_back(p);
      for (int d : descendants_of(launcher)) kept.push_back(d);
      for (int p : kept) started.add(p);
      ASSERT_GE(kept.size(), 3u) << "the launcher with its unmarked child and its bridge";

      end_bridge_tree(ending, opener);
      EXPECT_FALSE(process_alive(opener.pid)) << "the tree's own program";
      for (int p : kept) EXPECT_TRUE(process_alive(p)) << p << " of the launcher " << launcher;
    }
  }
}

TEST(ProcessTree, ALauncherThatCannotMarkItselfAsRunningSaysSoOnce) {
  // A launcher whose user may run its program but not read it cannot hold its mark on it: it
  // says so on standard error, once, and goes on.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a user who may run the program but not read it";
  const SharedProbe shared(fs::perms(0711));
  const vantorix::testing::TempFolder dir("vantorix-test", vantorix::testing::place_a_normal_user_reaches());
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path launched = dir.path() / "launched";
  fs::create_directories(launched);
  ASSERT_EQ(::chown(launched.c_str(), 65534, 65534), 0);
  Started started;
  auto launcher = run_probe({"launch", launched.string()}, {}, as_another_user({}), shared.program());
  ASSERT_TRUE(launcher.process);
  const int pid = started.add(static_cast<int>(launcher.process->pid()));  // its children end with it
  const bool ready =
      vantorix::testing::eventually([&] { return fs::exists(launched / "ready"); });
  ::kill(pid, SIGKILL);
  launcher.process->wait();
  std::string err;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (launcher.err->read_some(err, deadline) != PipeReader::Status::End && Clock::now() < deadline) {
  }
  ASSERT_TRUE(ready) << err;
  const std::string line =
      "marking this launcher as running failed: Permission denied: a launcher started later may take it for a "
      "leftover and end it\n";
  std::size_t times = 0;
  for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++times;
  EXPECT_EQ(times, 1u) << err;
}

TEST(ProcessTree, AProcessOfAnotherUserBelowATreeIsNoPartOfIt) {
  // A program of a launcher's tree starts a process of another user (as root may), which
  // starts one of its own. Neither the sweep once the tree's launcher is gone nor a tree kill
  // of the running launcher ends them; the program itself ends.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a process of another user";
  for (const Ending ending : {Ending::Sweep, Ending::TreeKill, Ending::UnmarkedTreeKill}) {
    const char* const endings[] = {"the sweep", "the tree kill", "the tree kill of an unmarked child"};
    SCOPED_TRACE(endings[static_cast<int>(ending)]);
    vantorix::testing::TempFolder dir;
    Started started;
    std::vector<std::string> program = {"sh", "-c", "\"$@\" </dev/null >/dev/null 2>&1 & exec sleep 120", "sh"};
    for (const auto& word : as_another_user({"sh", "-c", "sleep 120 & exec sleep 120"})) program.push_back(word);
    const BridgeTreeProgram opener = start_in_a_bridge_tree(ending, program, dir.path(), started);
    ASSERT_GT(opener.pid, 0);
    std::vector<int> strangers;
    ASSERT_TRUE(vantorix::testing::eventually([&] {
      strangers = descendants_of(opener.pid);
      if (strangers.size() != 2) return false;
      for (int p : strangers)
        if (read_file("/proc/" + std::to_string(p) + "/status").find("\nUid:\t65534\t65534") == std::string::npos)
          return false;
      return true;
    }));
    for (int p : strangers) started.add(p);

    end_bridge_tree(ending, opener);
    EXPECT_FALSE(process_alive(opener.pid)) << "the tree's own program";
    for (int p : strangers) EXPECT_TRUE(process_alive(p)) << "the process " << p << " of another user";
  }
}

TEST(ProcessTree, WhatAGoneLauncherLeftHoldingALockNotOnItsOwnProgramIsStillSwept) {
  // A gone launcher's bridge program ran something that holds a lock, though not on its own
  // program file: in a PID namespace of its own, or on a file of another file system whose
  // inode number is that of its program. No running launcher is there to spare, and the
  // sweep ends it all.
  const std::string lock_in_a_namespace =
      "unshare --pid --fork --mount-proc flock \"$0/lock\" sleep 120 </dev/null >/dev/null 2>&1 & exec sleep 120";
  // Two fresh file systems of their own count their inodes alike: the program's copy on one
  // and the locked file on the other have the same inode number.
  const std::string lock_of_the_same_number =
      "exec unshare --mount sh -c 'mount -t tmpfs tmpfs \"$0/a\" && mount -t tmpfs tmpfs \"$0/b\" && "
      "cp \"$(command -v flock)\" \"$0/a/flock\" && : > \"$0/b/lock\" && "
      "exec \"$0/a/flock\" \"$0/b/lock\" sleep 120 </dev/null >/dev/null 2>&1' \"$0\"";
  struct Case {
    const char* what;
    const std::string& script;
    std::size_t inside;  // what runs below the program once the lock is held
    bool same_number;     // the locked file's inode number is the program's
  };
  const Case cases[] = {
      {"in a PID namespace of its own", lock_in_a_namespace, 3, false},  // unshare, flock and what flock runs
      {"on a file of its program's inode number on another file system", lock_of_the_same_number, 1, true},
  };
  const std::string refusal = pid_namespace_refused();  // the same needs of a mount namespace of its own
  if (!refusal.empty()) GTEST_SKIP() << refusal;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vantorix::testing::TempFolder dir;
    Started started;
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / "b");
    const BridgeTreeProgram opener =
        start_in_a_bridge_tree(Ending::Sweep, {"sh", "-c", c.script, dir.path().string()}, dir.path(), started);
    ASSERT_GT(opener.pid, 0);
    std::vector<int> inside;
    ASSERT_TRUE(vantorix::testing::eventually([&] {
      inside = descendants_of(opener.pid);
      return inside.size() == c.inside && std::any_of(inside.begin(), inside.end(), [](int p) {
               return read_file("/proc/" + std::to_string(p) + "/comm") == "sleep\n";  // the lock is held
             });
    }));
    for (int p : inside) started.add(p);
    if (c.same_number) {
      struct stat program {}, locked {};
      const std::string proc = "/proc/" + std::to_string(opener.pid);
      ASSERT_EQ(::stat((proc + "/exe").c_str(), &program), 0);
      ASSERT_EQ(::stat((proc + "/root" + (dir.path() / "b" / "lock").string()).c_str(), &locked), 0);
      ASSERT_NE(program.st_dev, locked.st_dev);
      if (program.st_ino != locked.st_ino) {
        std::cout << "skipped: the file systems here do not count their inodes alike\n";
        continue;
      }
    }

    end_bridge_tree(Ending::Sweep, opener);
    EXPECT_FALSE(process_alive(opener.pid));
    for (int p : inside) EXPECT_FALSE(process_alive(p)) << p;
  }
}

TEST(ProcessTree, WhatAHelperRunningWhenItsLauncherWasKilledStartedIsEndedByTheNextStart) {
  // A launcher killed while one of its helpers runs: that helper had not ended, so it and
  // what it started are still the launcher's and the next start's sweep ends them. What a
  // helper that had ended on its own before left is the user's.
  vantorix::testing::TempFolder dir;
  Started started;
  auto probe = run_probe({"helpers", dir.path().string()});
  ASSERT_TRUE(probe.process);
  started.add(static_cast<int>(probe.process->pid()));
  ASSERT_TRUE(vantorix::testing::eventually([&] { return fs::exists(dir.path() / "ready"); }))
      << probe.err->take_buffered();
  struct Case {
    const char* what;
    int pid;
    bool ends;
  };
  const Case cases[] = {
      {"the helper that ran", started.add(noted_pid(dir.path() / "running-helper")), true},
      {"what the helper that ran started", started.add(noted_pid(dir.path() / "running-service")), true},
      {"what the helper that had ended left", started.add(noted_pid(dir.path() / "ended-service")), false},
  };
  for (const auto& c : cases) ASSERT_TRUE(c.pid > 0 && process_alive(c.pid)) << c.what;

  ASSERT_EQ(::kill(static_cast<int>(probe.process->pid()), SIGKILL), 0);
  probe.process->wait();
  end_trees_of_ended_launchers();  // the next start's
  for (const auto& c : cases) EXPECT_EQ(process_alive(c.pid), !c.ends) << c.what;
}

}  // namespace
}  // namespace vantorix::platform

// scripts/run as a terminal runs it, on a machine without a display: stopped as Ctrl+C stops
// it (SIGINT to the terminal's foreground group) or as a closed terminal does (SIGHUP to that
// group), the launcher goes through its own shutdown first, then the display and the session
// buses end, and nothing of the run is left: no process, no bus socket, nothing in its
// temporary folder.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/bridge_package.h"
#include "support/paths.h"
#include "support/temp_folder.h"

extern char** environ;

namespace vantorix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void write_script(const fs::path& file, const std::string& text) {
  std::ofstream(file) << "#!/bin/sh\n" << text << "\n";
  fs::permissions(file, fs::perms::owner_all);
}

// A checkout whose scripts/run is the real one, with a set-up and a build that do nothing
// (cmake on the search path is a stand-in) and the built launcher, the development bridge and
// the run probe where the build puts them. The run's temporary folder, the user's folders
// and the runtime folder are the fixture's own; its processes carry that temporary folder in
// their environment.
class RunCheckout {
 public:
  RunCheckout() {
    fs::create_directories(checkout() / "scripts");
    fs::create_symlink(testing::source_dir() / "scripts" / "run", checkout() / "scripts" / "run");
    write_script(checkout() / "scripts" / "setup", "exit 0");
    fs::create_directories(bin());
    write_script(bin() / "cmake", "exit 0");
    const fs::path built = checkout() / "build" / "default";
    fs::create_directories(built / "src" / "python");
    std::error_code ec;
    fs::create_hard_link(testing::launcher_exe(), built / "src" / "vantorix", ec);
    if (ec) fs::copy_file(testing::launcher_exe(), built / "src" / "vantorix");
    fs::create_symlink(testing::dev_bridge_script(), built / "src" / "python" / "bridge.py");
    if (auto python = testing::fast_python()) fs::create_symlink(*python, built / "src" / "python" / "python3");
    fs::create_directories(built / "tools" / "run-probe");
    fs::create_symlink(testing::binary_dir() / "tools" / "run-probe" / "librun_drawn_probe.so",
                       built / "tools" / "run-probe" / "librun_drawn_probe.so");
    std::ofstream(root() / "manifest.json") << R"({"mirrors":[],"layers":[]})";
    for (const char* folder : {"tmp", "runtime", "data-home", "cache-home", "config-home"})
      fs::create_directory(root() / folder);
    fs::permissions(runtime(), fs::perms::owner_all);
  }
  // Whatever of the run still lives after a failure ends with the fixture, asked first so
  // that the display and the bus remove their lock and socket files; the bus socket it noted
  // goes too.
  ~RunCheckout() {
    for (int id : platform::processes_marked(mark())) ::kill(id, SIGTERM);
    testing::eventually([this] { return platform::processes_marked(mark()).empty(); });
    for (int id : platform::processes_marked(mark())) ::kill(id, SIGKILL);
    if (!bus_socket.empty()) ::unlink(bus_socket.c_str());
  }

  const fs::path& root() const { return dir_.path(); }
  fs::path checkout() const { return root() / "checkout"; }
  fs::path bin() const { return root() / "bin"; }
  fs::path tmp() const { return root() / "tmp"; }
  fs::path runtime() const { return root() / "runtime"; }
  std::string mark() const { return "TMPDIR=" + tmp().string(); }

  // The environment of the run: this process's, without a display or a session bus.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "XAUTHORITY" &&
          name != "DBUS_SESSION_BUS_ADDRESS" && name != "PATH" && name != "TMPDIR" && name.rfind("XDG_", 0) != 0 && name.rfind("VANTORIX_DIST_", 0) != 0)
        env.push_back(text);
    }
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
    env.push_back(mark());
    env.push_back("XDG_RUNTIME_DIR=" + runtime().string());
    env.push_back("XDG_DATA_HOME=" + (root() / "data-home").string());
    env.push_back("XDG_CACHE_HOME=" + (root() / "cache-home").string());
    env.push_back("XDG_CONFIG_HOME=" + (root() / "config-home").string());
    env.push_back("VANTORIX_DIST_MANIFEST_URLS=");
    env.push_back("VANTORIX_DIST_MANIFEST_URL=" + (root() / "manifest.json").string());
    env.push_back("VANTORIX_DEV_BRIDGE_MODE=grandchild,stderr-lines");
    env.push_back("VANTORIX_GATEWAY_PORT=0");
    return env;
  }

  std::string bus_socket;  // the session bus's socket file, once known

 private:
  testing::TempFolder dir_{"vantorix-run"};
};

// A terminal with a shell stand-in as its session leader, which starts a command as an
// interactive shell does: in a process group of its own, made the terminal's foreground group,
// and waits for it; the stand-in then exits with the command's status (128 + the signal that
// ended it).
class Terminal {
 public:
  Terminal(const std::vector<std::string>& command, const std::vector<std::string>& env) {
    std::vector<char*> argv, envp;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    shell_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (shell_ < 0) throw std::runtime_error("no pseudo-terminal");
    if (shell_ == 0) {
      // Only calls that are safe after fork in a threaded program from here on.
      const pid_t job = ::fork();
      if (job == 0) {
        ::setpgid(0, 0);
        ::signal(SIGTTOU, SIG_IGN);
        ::tcsetpgrp(STDIN_FILENO, ::getpid());
        for (int sig : {SIGTTOU, SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
      }
      ::setpgid(job, job);
      int status = 0;
      while (::waitpid(job, &status, 0) < 0 && errno == EINTR) {
      }
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
  }
  ~Terminal() {
    if (!exit_) {
      ::kill(shell_, SIGKILL);
      ::waitpid(shell_, nullptr, 0);
    }
    ::close(master_);
  }

  // The foreground group: the command's, once the stand-in has handed the terminal over.
  pid_t foreground() const {
    const pid_t group = ::tcgetpgrp(master_);
    return group > 0 && group != shell_ ? group : 0;
  }

  // Reads what the terminal shows until a line holds `wanted` (true), or `deadline` passes or
  // the stand-in ends (false).
  bool read_until(const std::string& wanted, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      if (output_.find(wanted) != std::string::npos) return true;
      if (exited()) {
        drain();
        return output_.find(wanted) != std::string::npos;
      }
      drain(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Reads until the stand-in ends; its exit status, none when `deadline` passes first.
  std::optional<int> wait(Clock::time_point deadline) {
    while (!exited() && Clock::now() < deadline) drain(std::chrono::milliseconds(100));
    drain();
    return exit_;
  }
  const std::string& output() const { return output_; }

 private:
  bool exited() {
    int status = 0;
    if (!exit_ && ::waitpid(shell_, &status, WNOHANG) == shell_) exit_ = WEXITSTATUS(status);
    return exit_.has_value();
  }
  void drain(std::chrono::milliseconds first_wait = std::chrono::milliseconds(0)) {
    pollfd p{master_, POLLIN, 0};
    int timeout = static_cast<int>(first_wait.count());
    char buffer[4096];
    while (::poll(&p, 1, timeout) > 0 && (p.revents & POLLIN)) {
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      output_.append(buffer, static_cast<std::size_t>(n));
      timeout = 0;
    }
  }

  int master_ = -1;
  pid_t shell_ = -1;
  std::optional<int> exit_;
  std::string output_;
};

// The program name of a process.
std::string name_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The path of a session bus address's socket (`unix:path=…`), empty for any other kind.
std::string socket_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(in, entry, '\0');) {
    const std::string prefix = "DBUS_SESSION_BUS_ADDRESS=unix:path=";
    if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size(), entry.find(',') - prefix.size());
  }
  return {};
}

// What is left in the run's temporary folder, by name, but for the Python cache the launcher
// keeps there for its next start.
std::vector<std::string> left_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename() != "vantorix-pycache") names.push_back(entry.path().filename().string());
  return names;
}

// The sockets left in a folder and below it (the accessibility bus keeps its own in the
// runtime folder).
std::vector<std::string> sockets_in(const fs::path& folder) {
  std::vector<std::string> sockets;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_socket()) sockets.push_back(entry.path().string());
  return sockets;
}

TEST(RunScript, CtrlCAndAClosedTerminalShutTheLauncherDownAndLeaveNothing) {
  for (const int sig : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    RunCheckout run;
    Terminal terminal({"/bin/bash", (run.checkout() / "scripts" / "run").string()}, run.environment());
    ASSERT_TRUE(terminal.read_until("run: Ctrl+C", Clock::now() + std::chrono::seconds(180))) << terminal.output();
    std::smatch found;
    ASSERT_TRUE(std::regex_search(terminal.output(), found, std::regex(R"(DISPLAY=:(\d+) \(pid (\d+)\))")))
        << terminal.output();
    const std::string display = found[1];
    const int launcher = std::stoi(found[2]);
    run.bus_socket = socket_of(launcher);
    ASSERT_FALSE(run.bus_socket.empty()) << "the launcher has no session bus of the run";
    ASSERT_TRUE(fs::exists(run.bus_socket));
    int display_server = 0;
    for (int id : platform::processes_marked(run.mark()))
      if (name_of(id) == "Xvfb") display_server = id;
    ASSERT_GT(display_server, 0) << "no display server of the run";
    // The bridge is up: its stop requests are what the shutdown shows.
    ASSERT_TRUE(terminal.read_until("[bridge stderr]", Clock::now() + std::chrono::seconds(60))) << terminal.output();

    const pid_t group = terminal.foreground();
    ASSERT_GT(group, 0);
    ASSERT_EQ(::kill(-group, sig), 0);
    const auto status = terminal.wait(Clock::now() + std::chrono::seconds(120));
    ASSERT_TRUE(status) << "scripts/run still runs\n" << terminal.output();
    EXPECT_EQ(*status, 0) << terminal.output();
    const auto first = terminal.output().find("[bridge stderr] [dev-bridge] stop requested: /api/process/stop");
    const auto second = terminal.output().find("[bridge stderr] [dev-bridge] stop requested: /api/desktop-agent/stop");
    EXPECT_NE(first, std::string::npos) << terminal.output();
    EXPECT_NE(second, std::string::npos) << terminal.output();

    // Nothing of the run is left once the script has returned.
    std::vector<std::string> left;
    for (int id : platform::processes_marked(run.mark())) left.push_back(std::to_string(id) + " " + name_of(id));
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    EXPECT_FALSE(fs::exists(run.bus_socket)) << run.bus_socket;
    EXPECT_TRUE(sockets_in(run.runtime()).empty()) << ::testing::PrintToString(sockets_in(run.runtime()));
    std::ifstream lock("/tmp/.X" + display + "-lock");
    int holder = 0;
    lock >> holder;
    EXPECT_NE(holder, display_server) << "the display's lock is left";
    EXPECT_TRUE(left_in(run.tmp()).empty()) << ::testing::PrintToString(left_in(run.tmp()));
  }
}

}  // namespace
}  // namespace vantorix

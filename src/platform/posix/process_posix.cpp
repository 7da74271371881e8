// Child processes on POSIX: posix_spawn with pipes, a process group of the child's own,
// waits that keep the id reserved (waitid with WNOWAIT) until the handle goes.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

// The current process environment, which merged_environment copies.
extern char** environ;

namespace vantorix::platform {

std::string system_error_text(int error_number) {
  char buf[256];
  // GNU strerror_r returns the message pointer (possibly not buf).
  const char* msg = strerror_r(error_number, buf, sizeof buf);
  // e.g. ENOENT gives "No such file or directory (os error 2)".
  return std::string(msg) + " (os error " + std::to_string(error_number) + ")";
}

Result<std::filesystem::path> current_executable() {
  std::array<char, PATH_MAX> buf{};
  // readlink writes no terminator, so the path is built from the returned length n.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return Result<std::filesystem::path>::err(system_error_text(errno));
  return Result<std::filesystem::path>::ok(std::filesystem::path(std::string(buf.data(), static_cast<std::size_t>(n))));
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool process_running(std::uint32_t pid) {
  // Signal 0 only asks whether the process exists; 0 and negative ids mean groups.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  // EPERM means the process exists but may not be signalled by us, so it still counts as running.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// ---------------------------------------------------------------------------------------
// PipeReader

PipeReader::~PipeReader() { close(); }

// pipe_ is reset to kNoPipe, so a second close, or the destructor after an explicit close, does
// nothing.
void PipeReader::close() {
  if (pipe_ >= 0) {
    ::close(pipe_);
    pipe_ = kNoPipe;
  }
}

namespace {

// Turns an optional deadline into poll's timeout. None waits forever (-1), a passed deadline gives
// 0 (no waiting), and far deadlines are clamped to INT_MAX milliseconds.
int poll_timeout_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

// Waits until the deadline and appends whatever one read returns, up to 64 KiB, which need not be
// a whole line despite the Line status. End is sticky: once seen, or with a closed pipe, every
// later call returns End without reading.
PipeReader::Status PipeReader::read_some(std::string& out, std::optional<Clock::time_point> deadline) {
  if (end_ || pipe_ < 0) {
    end_ = true;
    return Status::End;
  }
  for (;;) {
    pollfd p{pipe_, POLLIN, 0};
    const int r = ::poll(&p, 1, poll_timeout_ms(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      error_ = system_error_text(errno);
      return Status::Error;
    }
    // A timeout leaves out untouched.
    if (r == 0) return Status::Timeout;
    char buf[65536];
    const ssize_t n = ::read(pipe_, buf, sizeof buf);
    if (n < 0) {
      // EAGAIN goes back to poll instead of failing, which covers a descriptor set non-blocking.
      if (errno == EINTR || errno == EAGAIN) continue;
      error_ = system_error_text(errno);
      return Status::Error;
    }
    if (n == 0) {
      end_ = true;
      return Status::End;
    }
    out.append(buf, static_cast<std::size_t>(n));
    return Status::Line;
  }
}

// Returns the indices into readers of those that poll reports active (data, hang-up or error) by
// the deadline. The result is empty on timeout, on a poll failure, or when no reader is open and
// not yet at end.
std::vector<std::size_t> wait_readable(const std::vector<PipeReader*>& readers, Clock::time_point deadline) {
  std::vector<pollfd> fds;
  std::vector<std::size_t> index;
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    if (readers[i]->at_end() || !readers[i]->is_open()) continue;  // nothing more to come
    fds.push_back(pollfd{readers[i]->native(), POLLIN, 0});
    index.push_back(i);
  }
  if (fds.empty()) return ready;
  for (;;) {
    const int r = ::poll(fds.data(), fds.size(), poll_timeout_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return ready;
    for (std::size_t k = 0; k < fds.size(); ++k)
      if (fds[k].revents != 0) ready.push_back(index[k]);
    return ready;
  }
}

// ---------------------------------------------------------------------------------------
// ChildProcess

namespace {

// Only a normal exit carries a code. A child ended by a signal gives an empty status.
ExitStatus decode_siginfo(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status};
  return ExitStatus{std::nullopt};
}

}  // namespace

// With WNOWAIT the exited child stays a zombie after it is seen, so its id cannot pass to another
// process while this handle lives. The first status found is cached in exit_ under mutex_, and
// later calls return it without a system call.
std::optional<ExitStatus> ChildProcess::poll_exit(bool block) {
  {
    std::lock_guard lock(mutex_);
    if (exit_) return exit_;
  }
  siginfo_t info{};
  for (;;) {
    // With WNOHANG and no change, waitid leaves si_pid at 0, so it is cleared on each turn to make
    // that test below meaningful.
    info.si_pid = 0;
    const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    if (r < 0) {
      if (errno == EINTR) continue;
      // Reaped elsewhere (or not our child): what we know is all there is.
      std::lock_guard lock(mutex_);
      if (!exit_) exit_ = ExitStatus{std::nullopt};
      return exit_;
    }
    if (info.si_pid == 0) return std::nullopt;  // still running (WNOHANG)
    std::lock_guard lock(mutex_);
    if (!exit_) exit_ = decode_siginfo(info);
    return exit_;
  }
}

// A blocking poll_exit never returns nullopt: it either decodes the exit or records an unknown
// status, so dereferencing is sound.
ExitStatus ChildProcess::wait() { return *poll_exit(true); }

// Polls without blocking every 5 ms, so the deadline is kept to within about that interval.
std::optional<ExitStatus> ChildProcess::wait_until(Clock::time_point deadline) {
  for (;;) {
    if (auto e = poll_exit(false)) return e;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Collects the zombie that WNOWAIT left. reaped_, set under mutex_, makes later calls return at
// once; an error other than EINTR also ends the wait.
void ChildProcess::reap() {
  std::lock_guard lock(mutex_);
  if (reaped_) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

// An exited child is reaped now. A running one gets a detached thread that blocks in waitpid; that
// thread copies only the id, since this object is being destroyed.
ChildProcess::~ChildProcess() {
  if (poll_exit(false)) {
    reap();
    return;
  }
  // Still running: leave a waiter behind so that it does not stay a zombie.
  const int pid = pid_;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// ---------------------------------------------------------------------------------------
// spawn

namespace {

// Owns one descriptor and closes it at scope exit unless release hands it on, so every early
// return in spawn closes the pipe ends made so far.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// Copies environ, except names overridden in extra, then appends extra in its own order. e.g.
// PATH=/bin and HOME=/h with extra {PATH,/x} give HOME=/h and PATH=/x. Duplicate names in extra
// are all appended.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> overrides(extra.begin(), extra.end());
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string name(entry.substr(0, eq));
    if (overrides.count(name)) continue;
    env.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// Holds the posix_spawn attribute and file-action objects for one start, with init and destroy
// tied to this object's lifetime. spawn fills them and spawn_pid hands them to posix_spawn.
class SpawnAttrs {
 public:
  SpawnAttrs() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttrs() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
};

// argv[0] is the program as given. A name without '/' is searched on PATH by posix_spawnp, and any
// other is run as a path. The spawn calls return an error number rather than setting errno, so rc
// itself is turned into text.
Result<int> spawn_pid(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, SpawnAttrs& sa) {
  std::vector<char*> argv;
  const std::string prog = program.string();
  argv.push_back(const_cast<char*>(prog.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  const bool bare = prog.find('/') == std::string::npos;
  const int rc = bare ? ::posix_spawnp(&pid, prog.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data())
                      : ::posix_spawn(&pid, prog.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return Result<int>::err(system_error_text(rc));
  return Result<int>::ok(pid);
}

// Starts that must end with the launcher run on this thread, which lives as long as the
// process: the parent-death signal a child is given fires when the thread that forked it
// ends, not only when the launcher does.
class LauncherThread {
 public:
  // Created on first use and never freed, since its detached thread keeps using the object.
  static LauncherThread& get() {
    static auto* const thread = new LauncherThread;  // never destroyed, like its thread
    return *thread;
  }

  // Queues start, wakes the thread and blocks the caller until the task has run there, then
  // returns its result; an exception from start comes back through the future.
  Result<int> run(std::function<Result<int>()> start) {
    auto task = std::make_shared<std::packaged_task<Result<int>()>>(std::move(start));
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(task);
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  LauncherThread() { std::thread([this] { loop(); }).detach(); }

  // Runs tasks one at a time in queue order. Each task runs outside the lock, so run can keep
  // queueing meanwhile.
  void loop() {
    for (;;) {
      std::shared_ptr<std::packaged_task<Result<int>()>> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      (*task)();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<std::packaged_task<Result<int>()>>> queue_;
};

// The file posix_spawnp would run for `program`: itself when it holds a "/", else the first
// executable file of that name in the folders of our own search path.
Result<std::string> program_file(const std::string& program) {
  if (program.find('/') != std::string::npos) return Result<std::string>::ok(program);
  const char* path = std::getenv("PATH");
  // Without PATH, the search uses /bin:/usr/bin.
  const std::string folders = path ? path : "/bin:/usr/bin";
  for (std::size_t start = 0; start <= folders.size();) {
    auto end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    // An empty entry, as in "a::b" or with a leading or trailing colon, means the current folder;
    // e.g. "a:" tries a, then ".".
    const std::string dir = end == start ? "." : folders.substr(start, end - start);
    start = end + 1;
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return Result<std::string>::ok(candidate);
  }
  // When no folder has a match, the error text is that of ENOENT.
  return Result<std::string>::err(system_error_text(ENOENT));
}

// Forks the child on the launcher's long-lived thread and gives it the parent-death signal
// before it runs the program. `out` and `err` (or -1) become its standard output and error.
Result<int> spawn_ending_with_launcher(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       const std::vector<std::string>& env, const SpawnOptions& options, int out,
                                       int err) {
  // The file is found before forking, because the child may make only async-signal-safe calls, and
  // the search builds strings.
  auto file = program_file(program.string());
  if (!file) return Result<int>::err(file.error());
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // The lambda captures by reference; run blocks until the task has run, so those locals are still
  // alive.
  return LauncherThread::get().run([&]() -> Result<int> {
    // argv and envp are built before fork, because the child may not allocate.
    std::vector<char*> argv, envp;
    for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // A close-on-exec status pipe reports the result of exec. A successful execve closes the write
    // end, so the parent reads 0 bytes, while a failure writes errno first.
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return Result<int>::err(system_error_text(errno));
    Fd status_r{status[0]}, status_w{status[1]};
    // Taken before fork, so the child can see whether its parent died before PR_SET_PDEATHSIG was
    // set; the signal is not sent for a death that came before it.
    const pid_t launcher = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on.
      if (options.own_process_group) ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != launcher) ::_exit(127);  // the launcher is gone already
      struct sigaction standard {};
      standard.sa_handler = SIG_DFL;
      // Handlers and the mask are reset by hand, as SETSIGDEF and SETSIGMASK do on the posix_spawn
      // path. sigaction fails for SIGKILL and SIGSTOP, and those failures are ignored.
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &standard, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      int error = 0;
      if (options.stdin_null) {
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The descriptor from open is itself close-on-exec, so only its dup2 copy at 0 survives
        // exec.
        if (null < 0 || ::dup2(null, 0) < 0) error = errno;
      }
      if (!error && out >= 0 && ::dup2(out, 1) < 0) error = errno;
      if (!error && err >= 0 && ::dup2(err, 2) < 0) error = errno;
      if (!error) {
        // None of the launcher's other descriptors goes on to the program and what it
        // detaches, where it would keep their other ends from ever seeing an end.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(file.value().c_str(), argv.data(), envp.data());
        // Reached only when execve failed.
        error = errno;
      }
      // The parent reads this number as the start error; the count written is not checked, since
      // the child exits at once either way.
      [[maybe_unused]] const ssize_t written = ::write(status_w.fd, &error, sizeof error);
      ::_exit(127);
    }
    // On a fork failure, both status pipe ends are closed by their Fd guards.
    if (pid < 0) return Result<int>::err(system_error_text(errno));
    ::close(status_w.release());
    int child_error = 0;
    ssize_t n;
    do n = ::read(status_r.fd, &child_error, sizeof child_error);
    while (n < 0 && errno == EINTR);
    // The read ends only once every write end is closed, which is why the parent dropped its own
    // just before. Bytes here mean exec failed: the child has exited with 127, so it is reaped and
    // its errno becomes the error. With 0 bytes, exec succeeded and the id is returned.
    if (n > 0) {
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
      return Result<int>::err(system_error_text(child_error));
    }
    return Result<int>::ok(pid);
  });
}

}  // namespace

// Sets up pipes, signal defaults and the process group, optionally adds a tree mark to the
// environment, and starts the child by one of two paths. The read ends go to PipeReaders. The
// parent's write ends close through their Fd guards when spawn returns, so a reader sees the end
// once the child and whatever it started close theirs.
Result<SpawnedChild> spawn(const SpawnOptions& options) {
  using R = Result<SpawnedChild>;
  SpawnAttrs sa;
  Fd out_r, out_w, err_r, err_w;
  if (options.pipe_stdout) {
    int p[2];
    // O_CLOEXEC keeps both pipe ends out of the program, and only the dup2 copy on descriptor 1
    // stays open across exec.
    if (::pipe2(p, O_CLOEXEC) != 0) return R::err(system_error_text(errno));
    out_r.fd = p[0];
    out_w.fd = p[1];
    posix_spawn_file_actions_adddup2(&sa.actions, out_w.fd, 1);
  }
  if (options.pipe_stderr) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return R::err(system_error_text(errno));
    err_r.fd = p[0];
    err_w.fd = p[1];
    posix_spawn_file_actions_adddup2(&sa.actions, err_w.fd, 2);
  }
  if (options.stdin_null) posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  // An empty mask with SETSIGMASK and every signal with SETSIGDEF start the child with default
  // signal handling, whatever this process blocks or ignores.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group, named by its own id.
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  auto env = options.env;
  std::string mark;
  // The mark is split at its first '=' into a name and a value, passed as an extra variable, and
  // kept in the ChildProcess.
  if (options.mark_descendants) {
    mark = new_tree_mark(options.leftovers);
    const auto eq = mark.find('=');
    env.emplace_back(mark.substr(0, eq), mark.substr(eq + 1));
  }
  // end_with_launcher forks on the long-lived launcher thread and does not use sa, so it applies
  // stdin_null, the process group and the write ends itself; out_w.fd and err_w.fd are -1 when
  // that stream is not piped.
  auto pid = options.end_with_launcher
                 ? spawn_ending_with_launcher(options.program, options.args, merged_environment(env), options,
                                              out_w.fd, err_w.fd)
                 : spawn_pid(options.program, options.args, merged_environment(env), sa);
  if (!pid) return R::err(pid.error());

  SpawnedChild child;
  child.process = std::make_shared<ChildProcess>(pid.value(), std::move(mark));
  if (options.pipe_stdout) child.out = std::make_unique<PipeReader>(out_r.release());
  if (options.pipe_stderr) child.err = std::make_unique<PipeReader>(err_r.release());
  return R::ok(std::move(child));
}

// Starts a program with the current environment and no pipes, then leaves a detached thread
// blocked in waitpid, so the finished child does not stay a zombie.
Result<Unit> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                            ChildWindow) {
  SpawnAttrs sa;
  auto pid = spawn_pid(program, args, merged_environment({}), sa);
  if (!pid) return Result<Unit>::err(pid.error());
  const int p = pid.value();
  std::thread([p] {
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Result<Unit>::ok({});
}

}  // namespace vantorix::platform

#include "shell/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "common/text.h"
#include "platform/process.h"

extern char** environ;

namespace vantorix::shell {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

std::string errno_text(int err) { return std::strerror(err); }

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Termination termination_from(int status) {
  Termination t;
  if (WIFEXITED(status)) t.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) t.signal = WTERMSIG(status);
  return t;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

std::optional<std::string> find_program(const std::string& program, const std::string& search_path,
                                        const std::string& cwd) {
  if (program.empty()) return std::nullopt;
  auto absolute = [&](const std::string& p) {
    if (p.front() == '/' || cwd.empty()) return p;
    return cwd.back() == '/' ? cwd + p : cwd + "/" + p;
  };
  if (program.find('/') != std::string::npos) {
    std::string p = absolute(program);
    return is_executable_file(p) ? std::optional(p) : std::nullopt;
  }
  std::size_t start = 0;
  while (start <= search_path.size()) {
    auto end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    std::string dir = search_path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;  // an empty entry would mean the working folder: never searched
    std::string candidate = absolute(dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string decode_output(const std::string& bytes, const std::string& encoding) {
  if (encoding.empty() || equals_ignore_case(encoding, "utf-8") || equals_ignore_case(encoding, "utf8"))
    return text::to_valid_utf8(bytes);
  gsize written = 0;
  gchar* converted = g_convert_with_fallback(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8",
                                             encoding.c_str(), "\xEF\xBF\xBD", nullptr, &written, nullptr);
  if (!converted) return text::to_valid_utf8(bytes);
  std::string out(converted, written);
  g_free(converted);
  return text::to_valid_utf8(out);
}

struct ProcessRunner::Child {
  pid_t pid = -1;
  bool killable = false;
  std::string encoding;
  Fd out;
  Fd err;
  std::string tree_mark;  // the environment entry every descendant inherits
  // Held while the child's tree is ended and when it is reaped, so that no kill can reach
  // the id or group of another process once it is reaped.
  std::mutex reap_guard;
  bool reaped = false;
};

struct ProcessRunner::StartRequest {
  ProcessSpec spec;
  bool killable = false;
  std::promise<Result<std::shared_ptr<Child>>> done;
};

struct ProcessRunner::Shared {
  std::chrono::milliseconds grace{300};
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::shared_ptr<StartRequest>> requests;
  bool stopping = false;
  std::map<pid_t, std::shared_ptr<Child>> live;  // started and not yet reaped
  // The marks of killed children whose kill could not examine every process, oldest first:
  // what carries one may still run, and is looked for again.
  std::deque<std::string> unfinished;
};

namespace {

// Reads both pipes of a child until it has ended and its pipes are closed, or until the
// grace time after its end has passed; then reaps it. `forget` runs once the child has
// ended, just before the reap, so that no kill can reach a reused process id. While the
// child runs, `keep_going` (when set) is asked between reads; once it answers false, `stop`
// runs, once.
Termination pump(pid_t pid, int out_fd, int err_fd,
                 std::chrono::milliseconds grace, const std::function<void(bool, std::string)>& on_data,
                 const std::function<void()>& forget, const std::function<bool()>& keep_going = nullptr,
                 const std::function<void()>& stop = nullptr);

}  // namespace

ProcessRunner::ProcessRunner(std::chrono::milliseconds grace) : shared_(std::make_shared<Shared>()) {
  shared_->grace = grace;
  launcher_ = std::thread(launcher_loop, shared_);
}

ProcessRunner::~ProcessRunner() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  // Once its thread is gone no child can start any more, so kill_all knows every one. (Their
  // parent-death signal, fired as the thread ends, only stops them.)
  launcher_.join();
  (void)kill_all();
}

Result<std::shared_ptr<ProcessRunner::Child>> ProcessRunner::start(const ProcessSpec& spec, bool killable) {
  auto request = std::make_shared<StartRequest>();
  request->spec = spec;
  request->killable = killable;
  auto result = request->done.get_future();
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return Result<std::shared_ptr<Child>>::err("failed to start " + spec.program + ": shutting down");
    shared_->requests.push_back(request);
  }
  shared_->cv.notify_all();
  return result.get();
}

// Children are forked from this one thread, which lives as long as the runner: the parent-death
// signal of a child fires when the thread that forked it ends.
void ProcessRunner::launcher_loop(const std::shared_ptr<Shared>& shared) {
  using R = Result<std::shared_ptr<Child>>;
  const pid_t launcher_pid = ::getpid();
  for (;;) {
    std::shared_ptr<StartRequest> req;
    bool stopping = false;
    {
      std::unique_lock lock(shared->mutex);
      shared->cv.wait(lock, [&] { return shared->stopping || !shared->requests.empty(); });
      if (shared->requests.empty()) return;
      req = shared->requests.front();
      shared->requests.pop_front();
      stopping = shared->stopping;
    }
    const ProcessSpec& spec = req->spec;
    const std::string fail_prefix = "failed to start " + spec.program + ": ";
    if (stopping) {
      req->done.set_value(R::err(fail_prefix + "shutting down"));
      continue;
    }

    // The child's environment: the launcher's, with the given variables set on top, and the
    // mark by which its descendants are found however they detach. Should the launcher die
    // while the helper runs, the next start ends them; once the helper ended on its own they
    // are the user's.
    const std::string tree_mark = platform::new_tree_mark(platform::Leftovers::while_running);
    EnvList overrides = spec.env;
    overrides.emplace_back(tree_mark.substr(0, tree_mark.find('=')), tree_mark.substr(tree_mark.find('=') + 1));
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& [name, value] : overrides) {
      std::string entry = name + "=" + value;
      auto it = std::find_if(env.begin(), env.end(), [&name = name](const std::string& s) {
        return s.size() > name.size() && s.compare(0, name.size(), name) == 0 && s[name.size()] == '=';
      });
      if (it != env.end()) *it = entry;
      else env.push_back(entry);
    }
    std::string search_path = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& e : env)
      if (e.rfind("PATH=", 0) == 0) search_path = e.substr(5);

    // The program is looked up and started from the same folder: a relative working folder
    // is taken against the launcher's own first, as the child's search would otherwise name
    // another file once it has changed into it.
    std::string here;
    if (char* own = ::getcwd(nullptr, 0)) {
      here = own;
      std::free(own);
    }
    std::string cwd = here;
    if (spec.cwd) cwd = spec.cwd->rfind('/', 0) == 0 || here.empty() ? *spec.cwd : here + "/" + *spec.cwd;
    auto path = find_program(spec.program, search_path, cwd);
    if (!path) {
      req->done.set_value(R::err(fail_prefix + "program not found"));
      continue;
    }

    std::vector<char*> argv, envp;
    std::string arg0 = spec.program;
    std::vector<std::string> args = spec.args;
    argv.push_back(arg0.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* mark_entry = nullptr;
    for (auto& e : env) {
      envp.push_back(e.data());
      if (e == tree_mark) mark_entry = e.data();
    }
    envp.push_back(nullptr);

    Fd out_r, out_w, err_r, err_w, status_r, status_w;
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    Fd devnull_fd(devnull);
    if (devnull < 0 || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(status_r, status_w)) {
      req->done.set_value(R::err(fail_prefix + errno_text(errno)));
      continue;
    }
    const char* chdir_to = spec.cwd ? cwd.c_str() : nullptr;

    pid_t pid = ::fork();
    if (pid == 0) {
      // Child: only async-signal-safe calls from here on.
      // Should the launcher die, the helper is stopped, not ended: that it still runs is what
      // tells the next start's sweep that it had not ended on its own (see the mark above).
      // It runs in a session of its own: the system hangs up a stopped process group that the
      // end of a parent in the same session leaves without one, and the launcher's session
      // would be that.
      ::setsid();
      ::prctl(PR_SET_PDEATHSIG, SIGSTOP);
      if (::getppid() != launcher_pid) ::_exit(127);
      if (mark_entry) platform::name_child_in_tree_mark(mark_entry);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      int err = 0;
      if (::dup2(devnull, 0) < 0 || ::dup2(out_w.get(), 1) < 0 || ::dup2(err_w.get(), 2) < 0) err = errno;
      if (!err && chdir_to && ::chdir(chdir_to) != 0) err = errno;
      if (!err) {
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(path->c_str(), argv.data(), envp.data());
        err = errno;
      }
      ssize_t ignored = ::write(status_w.get(), &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    }
    if (pid < 0) {
      req->done.set_value(R::err(fail_prefix + errno_text(errno)));
      continue;
    }
    out_w.reset();
    err_w.reset();
    status_w.reset();
    int child_errno = 0;
    ssize_t n;
    do n = ::read(status_r.get(), &child_errno, sizeof child_errno);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
      req->done.set_value(R::err(fail_prefix + errno_text(child_errno)));
      continue;
    }
    auto child = std::make_shared<Child>();
    child->pid = pid;
    child->killable = req->killable;
    child->encoding = spec.encoding;
    child->out = std::move(out_r);
    child->err = std::move(err_r);
    child->tree_mark = tree_mark;
    {
      std::lock_guard lock(shared->mutex);
      shared->live[pid] = child;
    }
    req->done.set_value(R::ok(child));
  }
}

namespace {

Termination pump(pid_t pid, int out_fd, int err_fd,
                 std::chrono::milliseconds grace, const std::function<void(bool, std::string)>& on_data,
                 const std::function<void()>& forget, const std::function<bool()>& keep_going,
                 const std::function<void()>& stop) {
  using Clock = std::chrono::steady_clock;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  bool open[2] = {true, true};
  bool stopped = !keep_going;
  std::optional<Clock::time_point> deadline;
  char buf[65536];
  while (open[0] || open[1]) {
    if (!stopped && !keep_going()) {
      stopped = true;
      stop();
    }
    if (!deadline) {
      siginfo_t info{};
      if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        deadline = Clock::now() + grace;
    }
    int timeout = 50;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(std::min<long long>(left, 50));
    }
    for (int i = 0; i < 2; ++i) fds[i].fd = open[i] ? (i == 0 ? out_fd : err_fd) : -1;
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) on_data(i == 1, std::string(buf, static_cast<std::size_t>(n)));
      else if (n == 0 || errno != EINTR) open[i] = false;
    }
  }
  // `forget` runs once the child has ended, before it is reaped.
  siginfo_t info{};
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  forget();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {};
  }
  return termination_from(status);
}

}  // namespace

// Ends a child that still runs with its whole tree. One that has ended is left alone also
// before its reader has retired it (while what it started holds its output open): once it
// ended on its own, what it started is the user's.
std::size_t ProcessRunner::end_tree(Shared& shared, Child& child) {
  std::lock_guard lock(child.reap_guard);
  if (child.reaped) return 0;
  siginfo_t info{};
  int r;
  while ((r = ::waitid(P_PID, child.pid, &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
  }
  if (r == 0 && info.si_pid == child.pid) return 0;
  const auto killed = platform::kill_process_tree(child.pid, child.tree_mark);
  if (!killed.whole() && !child.tree_mark.empty()) look_for_later(shared, child.tree_mark);
  return killed.unexamined;
}

// Keeps `mark` for the next looks, giving up the oldest mark once kMaxMarksLookedFor are kept.
void ProcessRunner::look_for_later(Shared& shared, const std::string& mark) {
  {
    std::lock_guard lock(shared.mutex);
    auto& kept = shared.unfinished;
    if (std::find(kept.begin(), kept.end(), mark) != kept.end()) return;
    kept.push_back(mark);
    if (kept.size() <= kMaxMarksLookedFor) return;
    kept.pop_front();
  }
  const std::string line = "what a helper started is no longer looked for: " + std::to_string(kMaxMarksLookedFor) +
                           " later kills could not examine every process either\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::vector<std::string> ProcessRunner::unfinished_marks(Shared& shared) {
  std::lock_guard lock(shared.mutex);
  return {shared.unfinished.begin(), shared.unfinished.end()};
}

// Ends what carries one of `marks` (the marks of kills that could not examine everything);
// once a look examined every process, they are done with.
std::size_t ProcessRunner::look_again(Shared& shared, const std::vector<std::string>& marks) {
  if (marks.empty()) return 0;
  const auto found = platform::end_marked_processes(marks);
  if (found.whole()) {
    std::lock_guard lock(shared.mutex);
    auto& kept = shared.unfinished;
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [&](const std::string& mark) {
                                return std::find(marks.begin(), marks.end(), mark) != marks.end();
                              }),
               kept.end());
  }
  return found.unexamined;
}

// A child that has ended on its own leaves the table of live children before it is reaped.
// What it started and left running is the user's (a terminal it opened, a browser) and
// stays.
void ProcessRunner::retire(Shared& shared, const std::shared_ptr<Child>& child) {
  {
    std::lock_guard lock(child->reap_guard);
    child->reaped = true;
  }
  std::lock_guard lock(shared.mutex);
  shared.live.erase(child->pid);
}

Result<ExecuteOutput> ProcessRunner::execute(const ProcessSpec& spec) {
  auto started = start(spec, false);
  if (!started) return Result<ExecuteOutput>::err(started.error());
  auto child = started.value();
  std::string out, err;
  auto shared = shared_;
  // A helper may print without end: of each stream only the newest megabyte is kept.
  constexpr std::size_t kKept = 1024 * 1024;
  auto keep_newest = [](std::string& text) {
    if (text.size() <= kKept) return;
    std::size_t cut = text.size() - kKept;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    text.erase(0, cut);
  };
  Termination t = pump(child->pid, child->out.get(), child->err.get(), shared->grace,
                       [&](bool is_err, std::string chunk) {
                         std::string& text = is_err ? err : out;
                         text += chunk;
                         if (text.size() > 2 * kKept) keep_newest(text);
                       },
                       [&] { retire(*shared, child); });
  keep_newest(out);
  keep_newest(err);
  return Result<ExecuteOutput>::ok({t, decode_output(out, child->encoding), decode_output(err, child->encoding)});
}

// The longest piece of output a spawned child's line is delivered in.
constexpr std::size_t kMaxPiece = 64 * 1024;

Result<std::uint32_t> ProcessRunner::spawn(const ProcessSpec& spec, std::function<void(ProcessEvent)> on_event) {
  auto started = start(spec, true);
  if (!started) return Result<std::uint32_t>::err(started.error());
  auto child = started.value();
  auto shared = shared_;
  std::thread([shared, child, keep_going = spec.keep_going, on_event = std::move(on_event)] {
    std::string pending[2];
    auto emit_lines = [&](int stream, bool flush) {
      std::string& buf = pending[stream];
      std::size_t start = 0, nl;
      while ((nl = buf.find('\n', start)) != std::string::npos) {
        on_event({stream ? ProcessEvent::Kind::Stderr : ProcessEvent::Kind::Stdout,
                  decode_output(buf.substr(start, nl + 1 - start), child->encoding), {}});
        start = nl + 1;
      }
      buf.erase(0, start);
      // A line that never ends is passed on in pieces, cut between two characters.
      while (buf.size() > kMaxPiece) {
        std::size_t cut = kMaxPiece;
        while (cut > kMaxPiece - 4 && (static_cast<unsigned char>(buf[cut]) & 0xC0) == 0x80) --cut;
        on_event({stream ? ProcessEvent::Kind::Stderr : ProcessEvent::Kind::Stdout,
                  decode_output(buf.substr(0, cut), child->encoding), {}});
        buf.erase(0, cut);
      }
      if (flush && !buf.empty()) {
        on_event({stream ? ProcessEvent::Kind::Stderr : ProcessEvent::Kind::Stdout,
                  decode_output(buf, child->encoding), {}});
        buf.clear();
      }
    };
    Termination t = pump(child->pid, child->out.get(), child->err.get(), shared->grace,
                         [&](bool is_err, std::string chunk) {
                           pending[is_err] += chunk;
                           emit_lines(is_err, false);
                         },
                         [&] { retire(*shared, child); }, keep_going, [&] { end_tree(*shared, *child); });
    emit_lines(0, true);
    emit_lines(1, true);
    on_event({ProcessEvent::Kind::Terminated, {}, t});
  }).detach();
  return Result<std::uint32_t>::ok(static_cast<std::uint32_t>(child->pid));
}

Result<Unit> ProcessRunner::kill(std::uint32_t pid) {
  const auto earlier = unfinished_marks(*shared_);
  std::shared_ptr<Child> child;
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->live.find(static_cast<pid_t>(pid));
    if (it != shared_->live.end() && it->second->killable) child = it->second;
  }
  // The child is not reaped before its reap guard is free, so its id and group are still ours.
  const std::size_t unexamined = child ? end_tree(*shared_, *child) : 0;
  look_again(*shared_, earlier);
  if (!child) return Result<Unit>::err("no running child process with id " + std::to_string(pid));
  if (unexamined > 0)
    return Result<Unit>::err(platform::unexamined_text(unexamined) +
                             ": what the helper started may still run; it is looked for again at the next kill and "
                             "when the launcher exits");
  return Result<Unit>::ok({});
}

Result<Unit> ProcessRunner::kill_all() {
  std::vector<std::shared_ptr<Child>> children;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& [pid, child] : shared_->live) children.push_back(child);
  }
  // Every look reads the same processes: the most any of them missed is what was missed.
  std::size_t unexamined = 0;
  for (const auto& child : children) unexamined = std::max(unexamined, end_tree(*shared_, *child));
  unexamined = std::max(unexamined, look_again(*shared_, unfinished_marks(*shared_)));
  if (unexamined > 0)
    return Result<Unit>::err(platform::unexamined_at_exit_text("the helpers", "a helper", unexamined));
  return Result<Unit>::ok({});
}

}  // namespace vantorix::shell

// Ending a whole process tree on Linux: the child's process group, every descendant that
// left the group and every process that carries the child's mark in its environment
// (found through /proc, also when it lost its parent), stopped first so that none can fork
// away, then killed with SIGKILL; the call returns once they are gone. Marks also name the
// launcher that made them, so that a later launcher can end what a dead one left running.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/process.h"

namespace vantorix::platform {

namespace {

struct ProcEntry {
  int pid = 0;
  int ppid = 0;
  int pgrp = 0;
  char state = '?';
  unsigned long long start = 0;  // clock ticks after boot: with the id, names one process for good
};

// The whole of a small /proc file, read with plain system calls: a process that ends while
// it is read makes the read fail (ESRCH), which a C++ stream would throw from its buffer.
std::optional<std::string> read_proc_file(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0 || content.size() >= limit) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

bool read_stat(int pid, ProcEntry& e) {
  const auto read = read_proc_file("/proc/" + std::to_string(pid) + "/stat", 64 * 1024);
  if (!read) return false;
  const std::string& content = *read;
  // The command name is in parentheses and may hold blanks or parentheses itself.
  const auto close = content.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(content.substr(close + 1));
  e.pid = pid;
  rest >> e.state >> e.ppid >> e.pgrp;
  if (!rest) return false;
  // Fields 6 to 21 lie between the group and the start time.
  std::string skip;
  for (int field = 6; field <= 21 && rest; ++field) rest >> skip;
  rest >> e.start;
  return static_cast<bool>(rest);
}

std::vector<ProcEntry> process_table() {
  std::vector<ProcEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    ProcEntry e;
    if (read_stat(static_cast<int>(pid), e)) out.push_back(e);
  }
  ::closedir(dir);
  return out;
}

bool ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

constexpr std::string_view kTreeMarkName = "VANTORIX_PROCESS_TREE";

// How long one process's environment may take to read. The read takes the process's
// memory-map lock, so a process stuck in the kernel can hold it up for good.
constexpr auto kEnvironWait = std::chrono::milliseconds(1000);

std::mutex g_environ_path_mutex;
std::function<std::string(int)>& environ_path_hook() {
  static auto* hook = new std::function<std::string(int)>;
  return *hook;
}

std::string environ_path(int pid) {
  std::lock_guard lock(g_environ_path_mutex);
  if (auto& hook = environ_path_hook()) return hook(pid);
  return "/proc/" + std::to_string(pid) + "/environ";
}

// Decides on one entry ("NAME=value") of a process's environment.
using EntryTest = std::function<bool(std::string_view entry)>;

bool holds_entry(const std::string& environ, const EntryTest& test) {
  std::string_view rest = environ;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (test(rest.substr(0, end))) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// Finds the processes whose environment holds an entry that passes a test. The reads run
// on a thread of their own; a read that does not answer within kEnvironWait is left to
// that thread, its process counts as unmarked and is not read again by this scan, and the
// rest are read on a fresh thread.
class EnvironScan {
 public:
  explicit EnvironScan(EntryTest test) : test_(std::move(test)) {}

  std::vector<int> matching(const std::vector<int>& pids) {
    std::vector<int> todo;
    for (int p : pids)
      if (!given_up_.count(p)) todo.push_back(p);
    std::vector<int> out;
    std::size_t next = 0;
    while (next < todo.size()) {
      auto job = std::make_shared<Job>();
      job->pids.assign(todo.begin() + static_cast<std::ptrdiff_t>(next), todo.end());
      job->test = test_;
      try {
        std::thread(read_all, job).detach();
      } catch (const std::system_error&) {
        // No thread to be had: read here, unbounded, rather than not at all.
        for (int p : job->pids) {
          const auto environ = read_proc_file(environ_path(p), 8 * 1024 * 1024);
          if (environ && holds_entry(*environ, test_)) out.push_back(p);
        }
        return out;
      }
      std::unique_lock lock(job->mutex);
      while (job->done < job->pids.size()) {
        const std::size_t seen = job->done;
        if (!job->progress.wait_for(lock, kEnvironWait, [&] { return job->done != seen; })) {
          job->abandoned = true;
          given_up_.insert(job->pids[seen]);
          break;
        }
      }
      out.insert(out.end(), job->found.begin(), job->found.end());
      next += job->done + (job->abandoned ? 1 : 0);
    }
    return out;
  }

 private:
  struct Job {
    std::mutex mutex;
    std::condition_variable progress;
    std::vector<int> pids;
    EntryTest test;  // a copy: the thread may outlive the scan
    std::size_t done = 0;
    std::vector<int> found;
    bool abandoned = false;
  };

  static void read_all(const std::shared_ptr<Job>& job) {
    for (std::size_t i = 0;; ++i) {
      int pid = 0;
      {
        std::lock_guard lock(job->mutex);
        if (job->abandoned || i == job->pids.size()) return;
        pid = job->pids[i];
      }
      const auto environ = read_proc_file(environ_path(pid), 8 * 1024 * 1024);
      std::lock_guard lock(job->mutex);
      if (job->abandoned) return;
      if (environ && holds_entry(*environ, job->test)) job->found.push_back(pid);
      ++job->done;
      job->progress.notify_all();
    }
  }

  EntryTest test_;
  std::set<int> given_up_;
};

// Every live process below one of `roots` (the roots themselves left out unless one is
// below another).
std::vector<int> below(const std::vector<ProcEntry>& table, const std::vector<int>& roots) {
  std::multimap<int, int> children;
  for (const auto& e : table)
    if (!ended(e.state)) children.emplace(e.ppid, e.pid);
  std::vector<int> out;
  std::vector<int> todo = roots;
  std::set<int> seen(roots.begin(), roots.end());
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it)
      if (seen.insert(it->second).second) {
        out.push_back(it->second);
        todo.push_back(it->second);
      }
  }
  return out;
}

std::vector<int> live_pids(const std::vector<ProcEntry>& table, const std::set<int>& spared = {}) {
  std::vector<int> out;
  for (const auto& e : table)
    if (!ended(e.state) && !spared.count(e.pid)) out.push_back(e.pid);
  return out;
}

// This process and its ancestors.
std::set<int> self_and_ancestors(const std::vector<ProcEntry>& table) {
  std::map<int, int> parent;
  for (const auto& e : table) parent[e.pid] = e.ppid;
  std::set<int> out;
  for (int p = ::getpid(); p > 0 && out.insert(p).second;) {
    const auto it = parent.find(p);
    p = it == parent.end() ? 0 : it->second;
  }
  return out;
}

// Stops a process the scan found. Through a descriptor of the process itself, taken before
// its environment is read again: should the id have passed to another process meanwhile,
// that one fails the check, and the signal can only reach the process that was checked.
// True when the process was stopped.
bool stop_marked(int pid, EnvironScan& scan) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ENOSYS && !scan.matching({pid}).empty() && ::kill(pid, SIGSTOP) == 0;
  const bool stopped = !scan.matching({pid}).empty() && ::syscall(SYS_pidfd_send_signal, fd, SIGSTOP, nullptr, 0) == 0;
  ::close(fd);
  return stopped;
}

// Ends the process group `group` (0: none), every descendant of `roots` and every process
// `scan` finds (when given) apart from `spared`, with its descendants. Everything is
// stopped first, looking again until no new one shows up: a stopped process can neither
// fork nor end, so its id stays its own until the kill. Returns once they are gone
// (bounded).
void end_processes(int group, const std::vector<int>& roots, EnvironScan* scan, const std::set<int>& spared = {}) {
  std::set<int> victims(roots.begin(), roots.end());
  if (group > 0) ::killpg(group, SIGSTOP);
  for (int r : roots) ::kill(r, SIGSTOP);
  for (int round = 0; round < 20; ++round) {
    bool grew = false;
    const auto table = process_table();
    std::vector<int> tops = roots;
    if (scan) {
      for (int m : scan->matching(live_pids(table, spared))) {
        if (!victims.count(m)) {
          if (!stop_marked(m, *scan)) continue;
          victims.insert(m);
          grew = true;
        }
        tops.push_back(m);
      }
    }
    for (int d : below(table, tops))
      if (victims.insert(d).second) {
        ::kill(d, SIGSTOP);
        grew = true;
      }
    if (!grew) break;
  }
  // Every victim is stopped now, so its id is still its own: note which process it names.
  std::map<int, unsigned long long> started;
  for (const auto& e : process_table())
    if (victims.count(e.pid)) started[e.pid] = e.start;
  if (group > 0) ::killpg(group, SIGKILL);
  for (int p : victims) ::kill(p, SIGKILL);

  // Wait until they are gone: out of the process table or ended (a child of ours stays
  // unreaped). Bounded, so that the caller always gets control back.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    bool any = false;
    for (const auto& e : process_table()) {
      if (ended(e.state)) continue;
      // A victim that ended may have been reaped and its id taken by a stranger: only the
      // same process (same id, same start) is waited for and killed again.
      const auto victim = started.find(e.pid);
      const bool same = victim != started.end() && victim->second == e.start;
      if ((group > 0 && e.pgrp == group) || same) {
        any = true;
        ::kill(e.pid, SIGKILL);
      }
    }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// "<id>.<start time>" of this process: names it for good, also after its id is used again.
const std::string& launcher_name() {
  static const std::string name = [] {
    ProcEntry self;
    const int pid = ::getpid();
    return std::to_string(pid) + "." + (read_stat(pid, self) ? std::to_string(self.start) : "0");
  }();
  return name;
}

// Whether a mark names a launcher that is gone. The launcher part of a mark is "<id>.<start
// time>"; marks of older launchers hold the id alone, which counts as gone only when no
// process has that id.
bool names_ended_launcher(std::string_view entry) {
  if (entry.size() <= kTreeMarkName.size() || entry.substr(0, kTreeMarkName.size()) != kTreeMarkName ||
      entry[kTreeMarkName.size()] != '=')
    return false;
  std::string_view launcher = entry.substr(kTreeMarkName.size() + 1);
  launcher = launcher.substr(0, launcher.find('-'));
  const auto dot = launcher.find('.');
  const auto pid = parse_process_id(launcher.substr(0, dot));
  if (!pid || *pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  ProcEntry e;
  const bool exists = read_stat(static_cast<int>(*pid), e) && !ended(e.state);
  if (dot == std::string_view::npos) return !exists;
  unsigned long long start = 0;
  const auto digits = launcher.substr(dot + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), start);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  return !exists || e.start != start;
}

}  // namespace

namespace test_hooks {
void set_environ_path(std::function<std::string(int pid)> path) {
  std::lock_guard lock(g_environ_path_mutex);
  environ_path_hook() = std::move(path);
}
}  // namespace test_hooks

std::string new_tree_mark() {
  static std::atomic<unsigned> starts{0};
  unsigned char random[8] = {};
  for (std::size_t got = 0; got < sizeof random;) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the launcher and the count alone still tell our starts apart
    got += static_cast<std::size_t>(n);
  }
  char hex[2 * sizeof random + 1];
  for (std::size_t i = 0; i < sizeof random; ++i) std::snprintf(hex + 2 * i, 3, "%02x", random[i]);
  return std::string(kTreeMarkName) + "=" + launcher_name() + "-" + std::to_string(++starts) + "-" + hex;
}

std::vector<int> descendants_of(int pid) { return below(process_table(), {pid}); }

std::vector<int> processes_marked(const std::string& mark) {
  if (mark.empty()) return {};
  EnvironScan scan([mark](std::string_view entry) { return entry == mark; });
  return scan.matching(live_pids(process_table()));
}

bool process_alive(int pid) {
  ProcEntry e;
  return read_stat(pid, e) && !ended(e.state);
}

void kill_process_tree(int root, const std::string& mark) {
  if (mark.empty()) return end_processes(root, {root}, nullptr);
  EnvironScan scan([mark](std::string_view entry) { return entry == mark; });
  end_processes(root, {root}, &scan);
}

void end_trees_of_ended_launchers() {
  EnvironScan scan(names_ended_launcher);
  // A launcher started from a program that carries such a mark (a terminal a helper opened)
  // does not end itself or what it was started from.
  end_processes(0, {}, &scan, self_and_ancestors(process_table()));
}

void ChildProcess::kill_tree() {
  {
    std::lock_guard lock(mutex_);
    if (reaped_) return;  // the id may belong to someone else by now
  }
  kill_process_tree(pid_, tree_mark_);
  wait_until(Clock::now() + std::chrono::seconds(10));
}

}  // namespace vantorix::platform

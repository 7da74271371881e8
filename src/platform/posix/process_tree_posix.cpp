// Ending a whole process tree on Linux: the child's process group, every descendant that
// left the group and every process that carries the child's mark in its environment
// (found through /proc, also when it lost its parent), stopped first so that none can fork
// away, then killed with SIGKILL; the call returns once they are gone.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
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

// Whether the environment the process started with holds `mark` as one of its entries.
// False when it cannot be read (another user's process, or one that is gone).
bool carries_mark(int pid, std::string_view mark) {
  const auto environ = read_proc_file("/proc/" + std::to_string(pid) + "/environ", 8 * 1024 * 1024);
  if (!environ) return false;
  std::string_view rest = *environ;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (rest.substr(0, end) == mark) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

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

std::vector<int> marked_in(const std::vector<ProcEntry>& table, const std::string& mark) {
  std::vector<int> out;
  if (mark.empty()) return out;
  for (const auto& e : table)
    if (!ended(e.state) && carries_mark(e.pid, mark)) out.push_back(e.pid);
  return out;
}

// Stops a process found by its mark. Through a descriptor of the process itself, taken
// before the mark is read again: should the id have passed to another process meanwhile,
// that one fails the check, and the signal can only reach the process that was checked.
// True when the process was stopped.
bool stop_marked(int pid, const std::string& mark) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ENOSYS && carries_mark(pid, mark) && ::kill(pid, SIGSTOP) == 0;
  const bool stopped = carries_mark(pid, mark) && ::syscall(SYS_pidfd_send_signal, fd, SIGSTOP, nullptr, 0) == 0;
  ::close(fd);
  return stopped;
}

}  // namespace

std::vector<int> descendants_of(int pid) { return below(process_table(), {pid}); }

std::vector<int> processes_marked(const std::string& mark) { return marked_in(process_table(), mark); }

bool process_alive(int pid) {
  ProcEntry e;
  return read_stat(pid, e) && !ended(e.state);
}

void ChildProcess::kill_tree() {
  const int root = pid_;
  {
    std::lock_guard lock(mutex_);
    if (reaped_) return;  // the id may belong to someone else by now
  }
  // Freeze the group, every descendant and every marked process with its descendants,
  // looking again until no new one shows up. A stopped process cannot fork or end, so its id
  // stays its own until the kill below.
  std::set<int> victims{root};
  ::killpg(root, SIGSTOP);
  ::kill(root, SIGSTOP);
  for (int round = 0; round < 20; ++round) {
    bool grew = false;
    const auto table = process_table();
    std::vector<int> roots{root};
    for (int m : marked_in(table, tree_mark_)) {
      if (!victims.count(m)) {
        if (!stop_marked(m, tree_mark_)) continue;
        victims.insert(m);
        grew = true;
      }
      roots.push_back(m);
    }
    for (int d : below(table, roots))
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
  ::killpg(root, SIGKILL);
  for (int p : victims) ::kill(p, SIGKILL);

  // Wait until the tree is gone: our own child ended (kept unreaped), the rest out of the
  // process table or ended. Bounded, so that the caller always gets control back.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  wait_until(deadline);
  while (Clock::now() < deadline) {
    bool any = false;
    for (const auto& e : process_table()) {
      if (ended(e.state)) continue;
      // A victim that ended may have been reaped and its id taken by a stranger: only the
      // same process (same id, same start) is waited for and killed again.
      const auto victim = started.find(e.pid);
      const bool same = victim != started.end() && victim->second == e.start;
      if (e.pgrp == root || (e.pid != root && same)) {
        any = true;
        ::kill(e.pid, SIGKILL);
      }
    }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vantorix::platform

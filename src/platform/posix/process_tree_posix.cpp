// Ending a whole process tree on Linux: the child's process group, every descendant that
// left the group and every process that carries the child's mark in its environment
// (found through /proc, also when it lost its parent), stopped first so that none can fork
// away, then killed with SIGKILL; the call returns once they are gone. Marks also name the
// launcher that made them (with its user, PID namespace and sweep scope), so that a later
// launcher of the same kind can end what a dead one's bridge left running, and what a helper
// that still ran when its launcher died started.
#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/posix/environ_readers.h"
#include "platform/posix/proc_table.h"
#include "platform/posix/tree_marks.h"
#include "platform/process.h"

namespace vantorix::platform {

namespace {

using namespace proc;
using namespace marks;
using namespace environ_scan;

Finder carrying(const std::vector<std::string>& marks) {
  return Finder{[marks](int pid) {
    return environ_carries(pid, [&](std::string_view entry) {
      return std::any_of(marks.begin(), marks.end(), [&](const std::string& mark) { return same_tree(entry, mark); });
    });
  }};
}

// Stops a process the scan found. Through a descriptor of the process itself, taken before
// its environment is read again: should the id have passed to another process meanwhile,
// that one fails the check, and the signal can only reach the process that was checked.
// True when the process was stopped.
bool stop_marked(const Proc& proc, const Finder& finder) {
  const int pid = proc.first;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ENOSYS && finder.carries_mark(proc) && ::kill(pid, SIGSTOP) == 0;
  const bool stopped = finder.carries_mark(proc) && ::syscall(SYS_pidfd_send_signal, fd, SIGSTOP, nullptr, 0) == 0;
  ::close(fd);
  return stopped;
}

// Ends the process group `group` (0: none), every descendant of `roots` and every process
// `finder` finds (when given), with its descendants; with `spare_own_family`, never this
// process, its ancestors or its descendants. With a finder, a process that carries another
// mark (or one it dropped: a launcher started from the tree) is another tree's, and so is
// what lies below it, also in the group. Everything is stopped first, looking again until
// no new one shows up: a stopped process can neither fork nor end, so its id stays its own
// until the kill. Returns once they are gone (bounded), with the processes that the finder
// could not examine and that still run.
TreeKill end_processes(int group, const std::vector<int>& roots, const Finder* finder, bool spare_own_family = false) {
  std::set<int> victims(roots.begin(), roots.end());
  std::set<Proc> unexamined;  // as the latest round left them
  // Without marks to tell trees apart, the group is ended whole; with them, each member is
  // judged as every other process is.
  const int whole_group = finder ? 0 : group;
  if (whole_group > 0) ::killpg(whole_group, SIGSTOP);
  for (int r : roots) ::kill(r, SIGSTOP);
  for (int round = 0; round < 20; ++round) {
    bool grew = false;
    const auto table = process_table();
    const std::set<int> spared = spare_own_family ? own_family(table) : std::set<int>{};
    std::vector<int> tops = roots;
    std::set<int> others;
    if (finder) {
      const auto procs = live_processes(table, spared);
      const auto judged = finder->judge(procs);
      const std::set<Proc> missed(judged.unexamined.begin(), judged.unexamined.end());
      for (const auto& p : procs)
        if (missed.count(p)) unexamined.insert(p);
        else unexamined.erase(p);
      for (const auto& [found, verdict] : judged.found) {
        const int m = found.first;
        if (verdict == Carries::other && !victims.count(m)) others.insert(m);
        if (verdict != Carries::mark) continue;
        if (!victims.count(m)) {
          if (!stop_marked(found, *finder)) continue;
          victims.insert(m);
          grew = true;
        }
        tops.push_back(m);
      }
      for (const auto& e : table) {
        if (group <= 0 || e.pgrp != group || ended(e.state) || spared.count(e.pid) || others.count(e.pid)) continue;
        if (!victims.count(e.pid)) {
          if (below_another_tree(table, e.pid, others, victims)) continue;
          ::kill(e.pid, SIGSTOP);
          victims.insert(e.pid);
          grew = true;
        }
        tops.push_back(e.pid);
      }
    }
    for (int d : below(table, tops, others))
      if (!spared.count(d) && victims.insert(d).second) {
        ::kill(d, SIGSTOP);
        grew = true;
      }
    if (!grew) break;
  }
  // Every victim is stopped now, so its id is still its own: note which process it names.
  std::map<int, unsigned long long> started;
  for (const auto& e : process_table())
    if (victims.count(e.pid)) started[e.pid] = e.start;
  if (whole_group > 0) ::killpg(whole_group, SIGKILL);
  for (int p : victims) ::kill(p, SIGKILL);

  // Wait until they are gone: out of the process table or ended (a child of ours stays
  // unreaped). Bounded, so that the caller always gets control back.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::vector<ProcEntry> table;
  while (Clock::now() < deadline) {
    bool any = false;
    table = process_table();
    for (const auto& e : table) {
      if (ended(e.state)) continue;
      // A victim that ended may have been reaped and its id taken by a stranger: only the
      // same process (same id, same start) is waited for and killed again.
      const auto victim = started.find(e.pid);
      const bool same = victim != started.end() && victim->second == e.start;
      if ((whole_group > 0 && e.pgrp == whole_group) || same) {
        any = true;
        ::kill(e.pid, SIGKILL);
      }
    }
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  TreeKill outcome;
  for (const auto& e : table)
    if (!ended(e.state) && unexamined.count({e.pid, e.start})) ++outcome.unexamined;
  return outcome;
}

// Whether the process `pid` still runs and started at `start`.
bool runs(unsigned long long pid, unsigned long long start) {
  if (pid == 0 || pid > static_cast<unsigned long long>(INT_MAX)) return false;
  ProcEntry e;
  return read_stat(static_cast<int>(pid), e) && !ended(e.state) && e.start == start;
}

// Whether an environment entry is a mark made by a launcher of our user, PID namespace and
// sweep scope that is gone, of a tree that is ours to sweep: a bridge's (`s`) always, a
// helper's (`h`) only while that helper still runs. A helper had then not ended when its
// launcher did (once a helper ends it is gone for good, its id never again the same
// process), so it and what it started are still the launcher's; what a helper that ended
// on its own left is the user's.
bool names_ended_launcher(std::string_view entry) {
  const auto mark = parse_mark(entry);
  const Self& me = self();
  if (!mark || (mark->leftovers != 's' && mark->leftovers != 'h') || mark->scope != me.scope ||
      mark->uid != ::geteuid() || mark->pid_ns != me.pid_ns || mark->pid == 0 ||
      mark->pid > static_cast<unsigned long long>(INT_MAX))
    return false;
  if (runs(mark->pid, mark->start)) return false;
  return mark->leftovers == 's' || runs(mark->child, mark->child_start);
}

// Whether a process runs as our user (real and effective) in our PID namespace.
bool ours_to_judge(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  if (pid_namespace_of(dir) != self().pid_ns) return false;
  const auto status = read_proc_file(dir + "/status", 64 * 1024);
  if (!status) return false;
  const auto line = status->find("\nUid:");
  if (line == std::string::npos) return false;
  std::istringstream uids(status->substr(line + 5, status->find('\n', line + 1) - line - 5));
  unsigned long long real = 0, effective = 0;
  if (!(uids >> real >> effective)) return false;
  return real == ::geteuid() && effective == ::geteuid();
}

}  // namespace

std::vector<int> descendants_of(int pid) { return below(process_table(), {pid}); }

std::vector<int> processes_marked(const std::string& mark) {
  if (mark.empty()) return {};
  std::vector<int> out;
  for (const auto& [found, verdict] : carrying({mark}).judge(live_processes(process_table())).found)
    if (verdict == Carries::mark) out.push_back(found.first);
  return out;
}

bool process_alive(int pid) {
  ProcEntry e;
  return read_stat(pid, e) && !ended(e.state);
}

TreeKill kill_process_tree(int root, const std::string& mark) {
  if (mark.empty()) return end_processes(root, {root}, nullptr);
  const Finder finder = carrying({mark});
  return end_processes(root, {root}, &finder);
}

TreeKill end_marked_processes(const std::vector<std::string>& marks) {
  if (marks.empty()) return {};
  const Finder finder = carrying(marks);
  return end_processes(0, {}, &finder);
}

void end_trees_of_ended_launchers() {
  const Self& me = self();
  // Ids in a /proc of another namespace, or no namespace to compare: nothing can be judged.
  if (!me.proc_is_ours || me.pid_ns == 0) return;
  const Finder finder{[](int pid) -> std::optional<Carries> {
    if (!ours_to_judge(pid)) return std::nullopt;
    return environ_carries(pid, names_ended_launcher);
  }};
  end_processes(0, {}, &finder, true);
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


// Ending a whole process tree on Linux: the child's process group, every descendant that
// left the group and every process that carries the child's mark in its environment
// (found through /proc, also when it lost its parent), stopped first so that none can fork
// away, then killed with SIGKILL; the call returns once they are gone. Marks also name the
// launcher that made them (with its user, PID namespace and sweep scope), so that a later
// launcher of the same kind can end what a dead one's bridge left running, and what a helper
// that still ran when its launcher died started. Neither ever ends a running launcher, in
// whatever PID namespace and with whatever environment it runs: a process that no mark
// places is no proof that it is not one.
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
#include "platform/posix/running_launchers.h"
#include "platform/posix/tree_marks.h"
#include "platform/process.h"

namespace vantorix::platform {

namespace {

using namespace proc;
using namespace marks;
using namespace environ_scan;
using launchers::running_launchers;

Finder carrying(const std::vector<std::string>& marks) {
  return Finder{[marks](int pid) {
    return environ_carries(pid, [&](std::string_view entry) {
      return std::any_of(marks.begin(), marks.end(), [&](const std::string& mark) { return same_tree(entry, mark); });
    });
  }};
}

// Stops a process the scan found, through a descriptor of the process itself: once that is
// taken, the process the id names still started when the one read did, so it is that one
// (its id did not pass to another meanwhile), and the signal can reach no other. No second
// read of its environment: that could wait out the scan's bound, and let the process go.
// True when the process was stopped.
bool stop_marked(const Proc& proc) {
  const int pid = proc.first;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 && errno != ENOSYS) return false;
  ProcEntry now;
  const bool same = read_stat(pid, now) && !ended(now.state) && now.start == proc.second;
  const bool stopped =
      same && (fd < 0 ? ::kill(pid, SIGSTOP) == 0 : ::syscall(SYS_pidfd_send_signal, fd, SIGSTOP, nullptr, 0) == 0);
  if (fd >= 0) ::close(fd);
  return stopped;
}

// Whether a process runs as our user, real and effective (not a program that changed its
// user, nor one of ours that runs with another user's rights).
bool runs_as_us(int pid) {
  const auto status = read_proc_file("/proc/" + std::to_string(pid) + "/status", 64 * 1024);
  if (!status) return false;
  const auto line = status->find("\nUid:");
  if (line == std::string::npos) return false;
  std::istringstream uids(status->substr(line + 5, status->find('\n', line + 1) - line - 5));
  unsigned long long real = 0, effective = 0;
  if (!(uids >> real >> effective)) return false;
  return real == ::geteuid() && effective == ::geteuid();
}

// What no tree kill or sweep ends, for the sake of the running launchers `running`: each of
// them with everything below it, and what its end would follow: the processes above it that
// run in another PID namespace than ours (the sandbox it runs in, which ends whole when its
// first process ends) and the process that made the outermost of those namespaces, to which
// a sandbox's first process is often bound. This process is none of them, nor is what lies
// below it, wherever it runs: its own tree kill ends its own children.
std::set<int> sheltered(const std::vector<ProcEntry>& table, std::set<int> running) {
  std::map<int, int> parent;
  for (const auto& e : table) parent[e.pid] = e.ppid;
  const int me = self().proc_id;  // the id the lock table and the process table know us by
  running.insert(me);
  std::set<int> out;
  for (int launcher : running) {
    if (launcher == me) continue;
    out.insert(launcher);
    for (int d : below(table, {launcher}, running)) out.insert(d);
    std::set<int> seen;
    for (int p = launcher; p > 0 && seen.insert(p).second &&
                           pid_namespace_of("/proc/" + std::to_string(p)) != self().pid_ns;) {
      const auto it = parent.find(p);
      p = it == parent.end() ? 0 : it->second;
      if (p > 0) out.insert(p);
    }
  }
  return out;
}

// Ends the process group `group` (0: none), every descendant of `roots` and every process
// `finder` finds (when given), with its descendants. Besides the roots (our own children),
// only processes of our user: another user's process is left with what lies below it.
// Never a running launcher, what lies below it or what its end would follow (see
// sheltered), nor, for a `sweep` (of what a launcher that is gone left), this process, its
// ancestors or its descendants; a sweep ends nothing while the running launchers cannot be
// told. With a finder, a process that carries another mark (or one it dropped: a launcher
// started from the tree) is another tree's, and so is what lies below it, also in the group. Everything is stopped first, looking again
// until no new one shows up: a stopped process can neither fork nor end, so its id stays its
// own until the kill. Returns once they are gone (bounded), with the processes that the finder
// could not examine and that still run.
TreeKill end_processes(int group, const std::vector<int>& roots, const Finder* finder, bool sweep = false) {
  // Where /proc shows another PID namespace's ids (one entered without a /proc of its own),
  // no id read there is one kill() reaches here: only what our own ids prove is ended, the
  // roots (our unreaped children) and the group, which only a root can have made.
  if (!self().proc_is_ours) {
    if (sweep) return {};
    if (group > 0) ::killpg(group, SIGKILL);
    for (int r : roots) ::kill(r, SIGKILL);
    return {};
  }
  // The finder's verdicts of every round: a later round reads only what no earlier one could,
  // so that a round that runs out of the bound counts no process an earlier round examined.
  // (A process's marks come from the one that started it: one read is enough.)
  std::set<Proc> examined;
  std::map<Proc, Carries> verdicts;
  std::set<Proc> unexamined;  // read by no round
  auto table = process_table();
  auto told = running_launchers();
  if (!told && sweep) return {};
  std::set<int> known_launchers = told ? *told : std::set<int>{};
  const auto spared_in = [&](const std::vector<ProcEntry>& now) {
    auto out = sheltered(now, known_launchers);
    if (sweep) out.merge(own_family(now));
    return out;
  };
  std::set<int> spared = spared_in(table);
  // Each process's user, read once.
  std::map<Proc, bool> users;
  const Enters of_our_user = [&](const ProcEntry& e) {
    const auto [known, fresh] = users.emplace(Proc{e.pid, e.start}, false);
    if (fresh) known->second = runs_as_us(e.pid);
    return known->second;
  };
  // Without marks to tell trees apart, the group is ended whole unless something in it is
  // spared or another user's; with them, each member is judged as every other process is.
  const bool group_mixed = std::any_of(table.begin(), table.end(), [&](const ProcEntry& e) {
    return group > 0 && e.pgrp == group && !ended(e.state) && (spared.count(e.pid) || !of_our_user(e));
  });
  const int whole_group = finder || group_mixed ? 0 : group;
  if (whole_group > 0) ::killpg(whole_group, SIGSTOP);
  std::set<int> victims;
  for (int r : roots)
    if (!spared.count(r)) {
      ::kill(r, SIGSTOP);
      victims.insert(r);
    }
  for (int round = 0; round < 20; ++round) {
    bool grew = false;
    if (round > 0) {
      table = process_table();
      if ((told = running_launchers())) known_launchers = *told;
      spared = spared_in(table);
    }
    // A launcher that took its lock after an earlier look goes on, with what it spares.
    for (auto it = victims.begin(); it != victims.end();) {
      if (!spared.count(*it)) {
        ++it;
        continue;
      }
      ::kill(*it, SIGCONT);
      it = victims.erase(it);
    }
    std::vector<int> tops;
    for (int r : roots)
      if (victims.count(r)) tops.push_back(r);
    std::set<int> others;
    if (finder) {
      const auto procs = live_processes(table, spared);
      std::vector<Proc> unread;
      for (const auto& p : procs)
        if (!examined.count(p)) unread.push_back(p);
      const auto judged = finder->judge(unread);
      const std::set<Proc> missed(judged.unexamined.begin(), judged.unexamined.end());
      for (const auto& p : unread)
        if (missed.count(p)) {
          unexamined.insert(p);
        } else {
          unexamined.erase(p);
          examined.insert(p);
        }
      for (const auto& [found, verdict] : judged.found) verdicts[found] = verdict;
      for (const auto& found : procs) {
        const auto it = verdicts.find(found);
        if (it == verdicts.end()) continue;
        const Carries verdict = it->second;
        const int m = found.first;
        const bool ours = victims.count(m) || of_our_user(ProcEntry{m, 0, 0, '?', found.second});
        if ((verdict == Carries::other || !ours) && !victims.count(m)) others.insert(m);
        if (verdict != Carries::mark || !ours) continue;
        if (!victims.count(m)) {
          if (!stop_marked(found)) continue;
          victims.insert(m);
          grew = true;
        }
        tops.push_back(m);
      }
    }
    // What no walk from a victim goes through.
    std::set<int> fences = others;
    fences.insert(spared.begin(), spared.end());
    if (whole_group == 0 && group > 0) {
      for (const auto& e : table) {
        if (e.pgrp != group || ended(e.state) || fences.count(e.pid)) continue;
        if (!victims.count(e.pid)) {
          if (!of_our_user(e) || below_another_tree(table, e.pid, fences, victims, of_our_user)) continue;
          ::kill(e.pid, SIGSTOP);
          victims.insert(e.pid);
          grew = true;
        }
        tops.push_back(e.pid);
      }
    }
    for (int d : below(table, tops, fences, of_our_user))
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
  if (whole_group > 0) ::killpg(whole_group, SIGKILL);
  for (int p : victims) ::kill(p, SIGKILL);

  // Wait until they are gone: out of the process table or ended (a child of ours stays
  // unreaped). Bounded, so that the caller always gets control back.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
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
  return pid_namespace_of("/proc/" + std::to_string(pid)) == self().pid_ns && runs_as_us(pid);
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

TreeKill ChildProcess::kill_tree() {
  {
    std::lock_guard lock(mutex_);
    if (reaped_) return {};  // the id may belong to someone else by now
  }
  const TreeKill killed = kill_process_tree(pid_, tree_mark_);
  wait_until(Clock::now() + std::chrono::seconds(10));
  return killed;
}

}  // namespace vantorix::platform


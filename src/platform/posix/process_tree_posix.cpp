// Ending a whole process tree on Linux: the child's process group plus every descendant
// that left the group, found through /proc, stopped first so that none can fork away,
// then killed with SIGKILL; the call returns once they are gone.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/process.h"

namespace vantorix::platform {

namespace {

struct ProcEntry {
  int pid = 0;
  int ppid = 0;
  int pgrp = 0;
  char state = '?';
};

bool read_stat(int pid, ProcEntry& e) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold blanks or parentheses itself.
  const auto close = content.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(content.substr(close + 1));
  e.pid = pid;
  rest >> e.state >> e.ppid >> e.pgrp;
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

}  // namespace

std::vector<int> descendants_of(int pid) {
  std::multimap<int, int> children;
  for (const auto& e : process_table())
    if (!ended(e.state)) children.emplace(e.ppid, e.pid);
  std::vector<int> out;
  std::vector<int> todo{pid};
  std::set<int> seen{pid};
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
  // Freeze the group and every descendant, looking again until no new one shows up.
  std::set<int> victims{root};
  ::killpg(root, SIGSTOP);
  ::kill(root, SIGSTOP);
  for (int round = 0; round < 20; ++round) {
    bool grew = false;
    for (int d : descendants_of(root))
      if (victims.insert(d).second) {
        ::kill(d, SIGSTOP);
        grew = true;
      }
    if (!grew) break;
  }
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
      if (e.pgrp == root || (e.pid != root && victims.count(e.pid))) {
        any = true;
        ::kill(e.pid, SIGKILL);
      }
    }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vantorix::platform

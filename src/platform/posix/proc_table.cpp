/*
 * Builds a snapshot of the processes from each /proc/<id>/stat and walks the parent links in it.
 * process_table lists the numeric /proc folders and fills one entry per process through read_stat,
 * read_proc_file and parse_stat. The walks below, below_another_tree, live_processes and
 * own_family work only on that vector, so a caller takes one table and hands it to each. A process
 * that ends between listing and reading is simply missing from the table. Zombie and dead states
 * count as ended and are passed over by the walks.
 */
#include "platform/posix/proc_table.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>

namespace vantorix::platform::proc {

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
    // The limit is tested after a read but before appending, so content can pass the limit by less
    // than one 4096-byte buffer before the next read is dropped.
    if (n == 0 || content.size() >= limit) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

bool parse_stat(const std::string& content, int pid, ProcEntry& e) {
  // The command name is in parentheses and may hold blanks or parentheses itself.
  const auto close = content.rfind(')');
  if (close == std::string::npos) return false;
  // Parsing starts after the last ')', at field 3: state, ppid and pgrp are read, then session,
  // tty and tpgid are skipped, and flags is field 9.
  std::istringstream rest(content.substr(close + 1));
  e.pid = pid;
  std::string skip;
  rest >> e.state >> e.ppid >> e.pgrp >> skip >> skip >> skip >> e.flags;
  if (!rest) return false;
  // Fields 10 to 21 lie between the flags and the start time.
  for (int field = 10; field <= 21 && rest; ++field) rest >> skip;
  // This is field 22, the start time in clock ticks after boot.
  rest >> e.start;
  return static_cast<bool>(rest);
}

bool read_stat(int pid, ProcEntry& e) {
  const auto read = read_proc_file("/proc/" + std::to_string(pid) + "/stat", 64 * 1024);
  return read && parse_stat(*read, pid, e);
}

std::vector<ProcEntry> process_table() {
  std::vector<ProcEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    // Only names that are wholly numeric and positive are process folders, so entries such as
    // "self" and "." are skipped.
    if (!end || *end != '\0' || pid <= 0) continue;
    ProcEntry e;
    if (read_stat(static_cast<int>(pid), e)) out.push_back(e);
  }
  ::closedir(dir);
  return out;
}

// Z is a zombie, and X and x are dead tasks.
bool ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

unsigned long long pid_namespace_of(const std::string& proc_dir) {
  struct stat st {};
  if (::stat((proc_dir + "/ns/pid").c_str(), &st) != 0) return 0;
  return static_cast<unsigned long long>(st.st_ino);
}

std::vector<int> below(const std::vector<ProcEntry>& table, const std::vector<int>& roots,
                       const std::set<int>& others, const Enters& enters) {
  // Children are indexed by parent id. Ended processes are left out, so no walk passes through a
  // zombie.
  std::multimap<int, const ProcEntry*> children;
  for (const auto& e : table)
    if (!ended(e.state)) children.emplace(e.ppid, &e);
  std::vector<int> out;
  std::vector<int> todo = roots;
  // seen starts with the roots, so a root is never added to the output even when it lies below
  // another root, and a loop in the parent links cannot repeat.
  std::set<int> seen(roots.begin(), roots.end());
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      const ProcEntry& child = *it->second;
      if (others.count(child.pid) || !seen.insert(child.pid).second || (enters && !enters(child))) continue;
      out.push_back(child.pid);
      todo.push_back(child.pid);
    }
  }
  return out;
}

bool below_another_tree(const std::vector<ProcEntry>& table, int pid, const std::set<int>& others,
                        const std::set<int>& victims, const Enters& enters) {
  std::map<int, const ProcEntry*> entry;
  for (const auto& e : table) entry[e.pid] = &e;
  std::set<int> seen;
  // Climbs the parent links from pid. seen stops a loop, and p > 0 stops at the top of the tree,
  // where ppid is 0.
  for (int p = pid; p > 0 && seen.insert(p).second;) {
    if (others.count(p)) return true;
    if (victims.count(p)) return false;
    const auto it = entry.find(p);
    // A parent missing from the table ends the climb with false.
    if (it == entry.end()) break;
    // enters is applied only to the ancestors and never to pid itself.
    if (p != pid && enters && !enters(*it->second)) return true;
    p = it->second->ppid;
  }
  return false;
}

std::vector<Proc> live_processes(const std::vector<ProcEntry>& table, const std::set<int>& spared) {
  std::vector<Proc> out;
  for (const auto& e : table)
    if (!ended(e.state) && !spared.count(e.pid)) out.emplace_back(e.pid, e.start);
  return out;
}

std::set<int> own_family(const std::vector<ProcEntry>& table) {
  std::map<int, int> parent;
  for (const auto& e : table) parent[e.pid] = e.ppid;
  std::set<int> out;
  // First climbs from this process to the top of the tree, stopping at 0 when an ancestor is
  // missing. Then every descendant found by below is added.
  for (int p = ::getpid(); p > 0 && out.insert(p).second;) {
    const auto it = parent.find(p);
    p = it == parent.end() ? 0 : it->second;
  }
  for (int d : below(table, {::getpid()})) out.insert(d);
  return out;
}

}  // namespace vantorix::platform::proc

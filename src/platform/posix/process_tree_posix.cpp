// Ending a whole process tree on Linux: the child's process group, every descendant that
// left the group and every process that carries the child's mark in its environment
// (found through /proc, also when it lost its parent), stopped first so that none can fork
// away, then killed with SIGKILL; the call returns once they are gone. Marks also name the
// launcher that made them (with its user, PID namespace and sweep scope), so that a later
// launcher of the same kind can end what a dead one's bridge left running, and what a helper
// that still ran when its launcher died started.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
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

extern char** environ;

namespace vantorix::platform {

namespace {

struct ProcEntry {
  int pid = 0;
  int ppid = 0;
  int pgrp = 0;
  char state = '?';
  unsigned long long start = 0;  // clock ticks after boot: with the id, names one process for good
  unsigned long flags = 0;       // the kernel's PF_* flags
};

constexpr unsigned long kKernelThread = 0x00200000;  // PF_KTHREAD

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

// Reads a /proc/<id>/stat file's content into `e`.
bool parse_stat(const std::string& content, int pid, ProcEntry& e) {
  // The command name is in parentheses and may hold blanks or parentheses itself.
  const auto close = content.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(content.substr(close + 1));
  e.pid = pid;
  std::string skip;
  rest >> e.state >> e.ppid >> e.pgrp >> skip >> skip >> skip >> e.flags;
  if (!rest) return false;
  // Fields 10 to 21 lie between the flags and the start time.
  for (int field = 10; field <= 21 && rest; ++field) rest >> skip;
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
    if (!end || *end != '\0' || pid <= 0) continue;
    ProcEntry e;
    if (read_stat(static_cast<int>(pid), e)) out.push_back(e);
  }
  ::closedir(dir);
  return out;
}

bool ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

constexpr std::string_view kTreeMarkName = "VANTORIX_PROCESS_TREE";

// The part of a mark ("NAME=value") that names its tree. A helper's mark ends with the
// helper's own id, which the helper writes into it once started (see the marks below).
std::string_view tree_part(std::string_view entry) {
  const auto value = entry.find('=');
  if (value == std::string_view::npos || value + 1 >= entry.size() || entry[value + 1] != 'h') return entry;
  std::size_t colons = 0;
  for (std::size_t i = value + 1; i < entry.size(); ++i)
    if (entry[i] == ':' && ++colons == 8) return entry.substr(0, i);
  return entry;
}

bool same_tree(std::string_view entry, std::string_view mark) { return tree_part(entry) == tree_part(mark); }

// How long one process's environment may take to read before the read counts as held up.
// The read takes the process's memory-map lock, so a process stuck in the kernel can hold
// it up for good.
constexpr auto kEnvironWait = std::chrono::milliseconds(1000);
// The bound on all the reads of one tree kill or sweep together. Reads that are held up are
// waited for together, once, for kEnvironWait; this only ends a scan that a machine under
// heavy load, or more held-up processes than readers, would otherwise draw out.
constexpr auto kScanLimit = std::chrono::milliseconds(5000);
// A read that takes this long is slow: while every reader is on a slow read, a scan adds
// one, so that the reads held up in one scan are found together, not one after another.
constexpr auto kSlowRead = std::chrono::milliseconds(50);
// Reader threads at work at most, beside those that are held up.
constexpr std::size_t kMaxReaders = kEnvironReaders;
// Held-up reads at most: each keeps a thread until its process moves again.
constexpr std::size_t kMaxHeldUpReads = 256;
// A reader without work for this long ends.
constexpr auto kReaderIdle = std::chrono::seconds(10);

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

// What a process's environment says of the marks a scan looks for.
enum class Carries {
  none,   // no mark: a process that the tree started carries its mark, unless it cleared
          // its environment
  other,  // another mark, or one that was dropped: the process belongs to another tree (a
          // launcher started from the tree, and what it started), not to this one
  mark,   // one of the marks looked for
};

Carries carries(const std::string& environ, const EntryTest& test) {
  Carries verdict = Carries::none;
  std::string_view rest = environ;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const auto entry = rest.substr(0, end);
    if (test(entry)) return Carries::mark;
    if (entry.size() > kTreeMarkName.size() && entry.substr(0, kTreeMarkName.size()) == kTreeMarkName &&
        entry[kTreeMarkName.size()] == '=')
      verdict = Carries::other;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return verdict;
}

// None when the environment cannot be read.
std::optional<Carries> environ_carries(int pid, const EntryTest& test) {
  // A process that is starting a program shows an empty environment for a moment: an
  // empty one is read again, unless the process is a kernel thread, which has none.
  for (int attempt = 0;; ++attempt) {
    const auto environ = read_proc_file(environ_path(pid), 8 * 1024 * 1024);
    if (!environ) return std::nullopt;
    ProcEntry e;
    if (!environ->empty() || attempt == 5 || !read_stat(pid, e) || (e.flags & kKernelThread))
      return carries(*environ, test);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Decides on one process (none: it cannot be judged); may read its /proc files, and so may
// be held up.
using ProcessTest = std::function<std::optional<Carries>(int pid)>;
// A process's id and start time: with both, it is named for good, also once its id has
// passed to another process.
using Proc = std::pair<int, unsigned long long>;

// The threads that read other processes' /proc files, shared by every scan of the launcher.
// A scan waits at most until its deadline. A read that has been under way for kEnvironWait
// is held up: it is not waited for, its process counts as not judged, and no later scan
// reads that process again while the read is still held up. A process is read by one
// reader at a time, so held-up reads never pile up threads: there is at most one per
// held-up process. Readers held up do not count against the kMaxReaders at work, so that
// however many processes are stuck every other process is still read; kMaxHeldUpReads
// bounds the threads they may keep.
class EnvironReaders {
 public:
  using Verdicts = std::vector<std::pair<Proc, Carries>>;

  static EnvironReaders& get() {
    static auto* const readers = new EnvironReaders;  // its threads may outlive every caller
    return *readers;
  }

  // The verdict on each of `procs` that could be judged.
  Verdicts judge(const std::vector<Proc>& procs, const ProcessTest& test, Clock::time_point deadline) {
    auto scan = std::make_shared<Scan>();
    scan->test = test;
    std::unique_lock lock(mutex_);
    const auto now = Clock::now();
    for (const auto& p : procs)
      if (!held_up(p, now)) scan->todo.push_back(p);
    scan->pending = scan->todo.size();
    if (scan->pending == 0) return {};
    scans_.push_back(scan);
    if (idle_ == 0) add_reader(now);
    if (threads_ == 0) {
      // No thread to be had: read here, unbounded, rather than not at all.
      scans_.erase(std::find(scans_.begin(), scans_.end(), scan));
      lock.unlock();
      Verdicts out;
      for (const auto& p : scan->todo)
        if (const auto verdict = judged(test, p)) out.emplace_back(p, *verdict);
      return out;
    }
    work_.notify_all();
    while (scan->pending > 0) {
      const auto at = Clock::now();
      if (at >= deadline) break;
      if (scan->todo.empty() && scan->waiting == 0 && every_read_held_up(*scan, at)) break;
      // Every reader is on a slow read: one more takes the rest, up to the bounds; past
      // them, once every reader is held up, the rest is not read.
      if (!scan->todo.empty() && idle_ == 0 && readers_past(kSlowRead, at) == threads_ && !add_reader(at) &&
          readers_past(kEnvironWait, at) == threads_)
        break;
      scan->progress.wait_until(lock, std::min(deadline, at + kSlowRead));
    }
    scan->cancelled = true;
    scans_.erase(std::find(scans_.begin(), scans_.end(), scan));
    return scan->found;
  }

 private:
  struct Scan {
    ProcessTest test;  // a copy: a reader may outlive the scan
    std::deque<Proc> todo;
    std::map<Proc, Clock::time_point> reading;  // taken by a reader, since
    std::size_t waiting = 0;  // taken by a reader that waits for another read of the process
    std::size_t pending = 0;  // in `todo`, waited for or being read
    Verdicts found;
    bool cancelled = false;
    std::condition_variable progress;
  };

  static std::optional<Carries> judged(const ProcessTest& test, const Proc& proc) {
    try {
      return test(proc.first);
    } catch (...) {
      return std::nullopt;
    }
  }

  bool held_up(const Proc& proc, Clock::time_point now) const {
    const auto it = reading_.find(proc);
    return it != reading_.end() && now - it->second >= kEnvironWait;
  }

  // How many readers have been on their read for `wait` or longer.
  std::size_t readers_past(Clock::duration wait, Clock::time_point now) const {
    std::size_t n = 0;
    for (const auto& [proc, since] : reading_)
      if (now - since >= wait) ++n;
    return n;
  }

  static bool every_read_held_up(const Scan& scan, Clock::time_point now) {
    for (const auto& [proc, since] : scan.reading)
      if (now - since < kEnvironWait) return false;
    return true;
  }

  // Called with the lock held.
  bool add_reader(Clock::time_point now) {
    const std::size_t held = readers_past(kEnvironWait, now);
    if (threads_ - held >= kMaxReaders || held >= kMaxHeldUpReads) return false;
    try {
      std::thread([this] { read_loop(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++threads_;
    return true;
  }

  std::shared_ptr<Scan> next_scan() const {
    for (const auto& scan : scans_)
      if (!scan->todo.empty()) return scan;
    return nullptr;
  }

  void read_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      auto scan = next_scan();
      if (!scan) {
        ++idle_;
        const bool work = work_.wait_for(lock, kReaderIdle, [&] { return next_scan() != nullptr; });
        --idle_;
        if (!work) {
          --threads_;
          return;
        }
        continue;
      }
      const Proc proc = scan->todo.front();
      scan->todo.pop_front();
      // A read of the process under way (another scan's) is waited for, until it ends or is
      // held up: two readers never wait on one process.
      ++scan->waiting;
      for (;;) {
        const auto other = reading_.find(proc);
        if (other == reading_.end() || scan->cancelled) break;
        const auto until = other->second + kEnvironWait;
        if (Clock::now() >= until) break;
        read_done_.wait_until(lock, until);
      }
      --scan->waiting;
      std::optional<Carries> verdict;
      if (!scan->cancelled && !reading_.count(proc)) {
        const auto now = Clock::now();
        reading_.emplace(proc, now);
        scan->reading.emplace(proc, now);
        lock.unlock();
        verdict = judged(scan->test, proc);
        lock.lock();
        reading_.erase(proc);
        scan->reading.erase(proc);
        read_done_.notify_all();
      }
      if (scan->cancelled) continue;
      if (verdict) scan->found.emplace_back(proc, *verdict);
      --scan->pending;
      scan->progress.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable read_done_;
  std::vector<std::shared_ptr<Scan>> scans_;  // scans waiting for their results
  std::map<Proc, Clock::time_point> reading_;  // every read under way, since
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

// One scan's test and the deadline that bounds all its reads.
struct Finder {
  ProcessTest test;
  Clock::time_point deadline = Clock::now() + kScanLimit;

  EnvironReaders::Verdicts judge(const std::vector<Proc>& procs) const {
    return EnvironReaders::get().judge(procs, test, deadline);
  }
  bool carries_mark(const Proc& proc) const {
    const auto verdict = judge({proc});
    return !verdict.empty() && verdict.front().second == Carries::mark;
  }
};

Finder carrying(const std::string& mark) {
  return Finder{[mark](int pid) {
    return environ_carries(pid, [&](std::string_view entry) { return same_tree(entry, mark); });
  }};
}

// Every live process below one of `roots` (the roots themselves left out unless one is
// below another), through none of `others`, which are left out with what lies below them.
std::vector<int> below(const std::vector<ProcEntry>& table, const std::vector<int>& roots,
                       const std::set<int>& others = {}) {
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
      if (!others.count(it->second) && seen.insert(it->second).second) {
        out.push_back(it->second);
        todo.push_back(it->second);
      }
  }
  return out;
}

// Whether one of `others` lies between a process and the first of `victims` (or the top of
// the table) above it: the process was started by another tree.
bool below_another_tree(const std::vector<ProcEntry>& table, int pid, const std::set<int>& others,
                        const std::set<int>& victims) {
  std::map<int, int> parent;
  for (const auto& e : table) parent[e.pid] = e.ppid;
  std::set<int> seen;
  for (int p = pid; p > 0 && seen.insert(p).second;) {
    if (others.count(p)) return true;
    if (victims.count(p)) return false;
    const auto it = parent.find(p);
    p = it == parent.end() ? 0 : it->second;
  }
  return false;
}

std::vector<Proc> live_processes(const std::vector<ProcEntry>& table, const std::set<int>& spared = {}) {
  std::vector<Proc> out;
  for (const auto& e : table)
    if (!ended(e.state) && !spared.count(e.pid)) out.emplace_back(e.pid, e.start);
  return out;
}

// This process, its ancestors and its descendants.
std::set<int> own_family(const std::vector<ProcEntry>& table) {
  std::map<int, int> parent;
  for (const auto& e : table) parent[e.pid] = e.ppid;
  std::set<int> out;
  for (int p = ::getpid(); p > 0 && out.insert(p).second;) {
    const auto it = parent.find(p);
    p = it == parent.end() ? 0 : it->second;
  }
  for (int d : below(table, {::getpid()})) out.insert(d);
  return out;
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
// until the kill. Returns once they are gone (bounded).
void end_processes(int group, const std::vector<int>& roots, const Finder* finder, bool spare_own_family = false) {
  std::set<int> victims(roots.begin(), roots.end());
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
      for (const auto& [found, verdict] : finder->judge(live_processes(table, spared))) {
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
  while (Clock::now() < deadline) {
    bool any = false;
    for (const auto& e : process_table()) {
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
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The identity of this launcher that its marks carry, and against which marks are judged.
struct Self {
  std::string scope;              // the sweep scope
  unsigned long long pid_ns = 0;  // the inode of our PID namespace; 0: unknown
  std::string id;                 // "<id>:<start time>": names this process for good
  // Whether /proc shows our own PID namespace (a process that entered a new namespace
  // without mounting a /proc of its own sees another one's ids there).
  bool proc_is_ours = false;
};

unsigned long long pid_namespace_of(const std::string& proc_dir) {
  struct stat st {};
  if (::stat((proc_dir + "/ns/pid").c_str(), &st) != 0) return 0;
  return static_cast<unsigned long long>(st.st_ino);
}

const Self& self() {
  static const Self me = [] {
    Self s;
    if (const char* scope = std::getenv(kSweepScopeVariable)) {
      for (const char* c = scope; *c && s.scope.size() < 64; ++c)
        s.scope += std::isalnum(static_cast<unsigned char>(*c)) || *c == '-' || *c == '_' ? *c : '_';
    }
    s.pid_ns = pid_namespace_of("/proc/self");
    const int pid = ::getpid();
    char link[32] = {};
    const ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
    s.proc_is_ours = n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == std::to_string(pid);
    // /proc/self/stat is ours whatever ids /proc shows.
    ProcEntry entry;
    const auto stat = read_proc_file("/proc/self/stat", 64 * 1024);
    s.id = std::to_string(pid) + ":" + std::to_string(stat && parse_stat(*stat, pid, entry) ? entry.start : 0);
    return s;
  }();
  return me;
}

// The fields of a mark's value: "<s|k|h>:<scope>:<uid>:<pid namespace>:<id>:<start time>:
// <count>:<random>", for `h` (a helper's) followed by ":<helper's id>:<helper's start time>".
struct Mark {
  char leftovers = '?';
  std::string_view scope;
  unsigned long long uid = 0, pid_ns = 0, pid = 0, start = 0;
  unsigned long long child = 0, child_start = 0;  // `h`: the helper
};

// Digits of the helper's id and start time in an `h` mark, written over zeros.
constexpr std::size_t kChildIdDigits = 10;
constexpr std::size_t kChildStartDigits = 20;

std::optional<Mark> parse_mark(std::string_view entry) {
  if (entry.size() <= kTreeMarkName.size() || entry.substr(0, kTreeMarkName.size()) != kTreeMarkName ||
      entry[kTreeMarkName.size()] != '=')
    return std::nullopt;
  std::string_view rest = entry.substr(kTreeMarkName.size() + 1);
  std::vector<std::string_view> fields;
  for (;;) {
    const auto colon = rest.find(':');
    fields.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (fields.empty() || fields[0].size() != 1 || fields.size() != (fields[0][0] == 'h' ? 10u : 8u)) return std::nullopt;
  Mark m;
  m.leftovers = fields[0][0];
  m.scope = fields[1];
  unsigned long long* numbers[] = {&m.uid, &m.pid_ns, &m.pid, &m.start, &m.child, &m.child_start};
  const std::size_t indexes[] = {2, 3, 4, 5, 8, 9};
  for (std::size_t i = 0; i < 6 && indexes[i] < fields.size(); ++i) {
    const auto digits = fields[indexes[i]];
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *numbers[i]);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  }
  return m;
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

namespace test_hooks {
void set_environ_path(std::function<std::string(int pid)> path) {
  std::lock_guard lock(g_environ_path_mutex);
  environ_path_hook() = std::move(path);
}
}  // namespace test_hooks

std::string new_tree_mark(Leftovers leftovers) {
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
  const Self& me = self();
  const char* kind = leftovers == Leftovers::swept ? "s" : leftovers == Leftovers::while_running ? "h" : "k";
  std::string mark = std::string(kTreeMarkName) + "=" + kind + ":" + me.scope + ":" + std::to_string(::geteuid()) +
                     ":" + std::to_string(me.pid_ns) + ":" + me.id + ":" + std::to_string(++starts) + ":" + hex;
  if (leftovers == Leftovers::while_running)
    mark += ":" + std::string(kChildIdDigits, '0') + ":" + std::string(kChildStartDigits, '0');
  return mark;
}

void name_child_in_tree_mark(char* entry) {
  // Only async-signal-safe calls: this runs in a child between fork and exec.
  std::size_t length = 0;
  while (entry[length]) ++length;
  constexpr std::size_t kTail = 1 + kChildIdDigits + 1 + kChildStartDigits;
  if (length < kTail) return;
  char* const id = entry + length - kTail + 1;
  char* const start = id + kChildIdDigits + 1;
  if (id[-1] != ':' || start[-1] != ':') return;
  for (const char* c = id; c < entry + length; ++c)
    if (*c != '0' && *c != ':') return;  // not a mark waiting for its helper's id
  // The start time: field 22 of /proc/self/stat, after the name in parentheses.
  char stat[1024];
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n;
  do n = ::read(fd, stat, sizeof stat - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return;
  std::size_t at = static_cast<std::size_t>(n);
  while (at > 0 && stat[at - 1] != ')') --at;
  if (at == 0) return;
  for (int spaces = 0; at < static_cast<std::size_t>(n) && spaces < 20; ++at)
    if (stat[at] == ' ') ++spaces;
  std::size_t digits = 0;
  while (at + digits < static_cast<std::size_t>(n) && stat[at + digits] >= '0' && stat[at + digits] <= '9') ++digits;
  if (digits == 0 || digits > kChildStartDigits) return;
  // Written right-aligned over the zeros: the start time first, the id last, so that a mark
  // that names its helper names it whole.
  for (std::size_t i = 0; i < digits; ++i) start[kChildStartDigits - digits + i] = stat[at + i];
  unsigned long pid = static_cast<unsigned long>(::getpid());
  for (std::size_t i = kChildIdDigits; i > 0 && pid > 0; --i, pid /= 10) id[i - 1] = static_cast<char>('0' + pid % 10);
}

void settle_inherited_environment() {
  self();  // takes the sweep scope
  ::unsetenv(kSweepScopeVariable);
  const std::string prefix = std::string(kTreeMarkName) + "=";
  std::vector<char*> values;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) values.push_back(*e + prefix.size());
  if (values.empty()) return;
  ::unsetenv(std::string(kTreeMarkName).c_str());
  // What the system shows of our environment is the block we were started with, read from
  // our memory: the value is blanked there too.
  for (char* value : values) std::memset(value, '0', std::strlen(value));
}

std::vector<int> descendants_of(int pid) { return below(process_table(), {pid}); }

std::vector<int> processes_marked(const std::string& mark) {
  if (mark.empty()) return {};
  std::vector<int> out;
  for (const auto& [found, verdict] : carrying(mark).judge(live_processes(process_table())))
    if (verdict == Carries::mark) out.push_back(found.first);
  return out;
}

bool process_alive(int pid) {
  ProcEntry e;
  return read_stat(pid, e) && !ended(e.state);
}

void kill_process_tree(int root, const std::string& mark) {
  if (mark.empty()) return end_processes(root, {root}, nullptr);
  const Finder finder = carrying(mark);
  end_processes(root, {root}, &finder);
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

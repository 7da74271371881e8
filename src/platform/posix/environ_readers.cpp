#include "platform/posix/environ_readers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/posix/tree_marks.h"

namespace vantorix::platform {
namespace environ_scan {

namespace {

using marks::kTreeMarkName;
using proc::kKernelThread;
using proc::ProcEntry;
using proc::read_proc_file;
using proc::read_stat;

// How long one process's environment may take to read before the read counts as held up.
// The read takes the process's memory-map lock, so a process stuck in the kernel can hold
// it up for good.
constexpr auto kEnvironWait = std::chrono::milliseconds(1000);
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

}  // namespace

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

namespace {

// The threads that read other processes' /proc files, shared by every scan of the launcher.
// A scan waits at most until its deadline. A read that has been under way for kEnvironWait
// is held up: it is not waited for, its process counts as not examined (and so does every
// process a scan did not read by its deadline, or past the bounds), and no later scan
// reads that process again while the read is still held up. A process is read by one
// reader at a time, so held-up reads never pile up threads: there is at most one per
// held-up process. Readers held up do not count against the kMaxReaders at work, so that
// however many processes are stuck every other process is still read; kMaxHeldUpReads
// bounds the threads they may keep.
class EnvironReaders {
 public:
  static EnvironReaders& get() {
    static auto* const readers = new EnvironReaders;  // its threads may outlive every caller
    return *readers;
  }

  Judged judge(const std::vector<Proc>& procs, const ProcessTest& test, Clock::time_point deadline) {
    auto scan = std::make_shared<Scan>();
    scan->test = test;
    std::unique_lock lock(mutex_);
    const auto now = Clock::now();
    Judged out;
    for (const auto& p : procs)
      if (held_up(p, now)) out.unexamined.push_back(p);
      else scan->todo.push_back(p);
    scan->pending = scan->todo.size();
    if (scan->pending == 0) return out;
    scan->all.assign(scan->todo.begin(), scan->todo.end());
    scans_.push_back(scan);
    if (idle_ == 0) add_reader(now);
    if (threads_ == 0) {
      // No thread to be had: read here, unbounded, rather than not at all.
      scans_.erase(std::find(scans_.begin(), scans_.end(), scan));
      lock.unlock();
      for (const auto& p : scan->todo)
        if (const auto verdict = judged(test, p)) out.found.emplace_back(p, *verdict);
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
    out.found = std::move(scan->found);
    for (const auto& p : scan->all)
      if (!scan->examined.count(p)) out.unexamined.push_back(p);
    return out;
  }

  // Reads under way now, held-up ones among them.
  std::size_t under_way() {
    std::lock_guard lock(mutex_);
    return reading_.size();
  }

 private:
  struct Scan {
    ProcessTest test;  // a copy: a reader may outlive the scan
    std::deque<Proc> todo;
    std::map<Proc, Clock::time_point> reading;  // taken by a reader, since
    std::size_t waiting = 0;  // taken by a reader that waits for another read of the process
    std::size_t pending = 0;  // in `todo`, waited for or being read
    Verdicts found;
    std::vector<Proc> all;    // every process of `todo` at the start
    std::set<Proc> examined;  // read to its end, with a verdict or without one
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
      bool read = false;
      if (!scan->cancelled && !reading_.count(proc)) {
        const auto now = Clock::now();
        reading_.emplace(proc, now);
        scan->reading.emplace(proc, now);
        lock.unlock();
        verdict = judged(scan->test, proc);
        read = true;
        lock.lock();
        reading_.erase(proc);
        scan->reading.erase(proc);
        read_done_.notify_all();
      }
      if (scan->cancelled) continue;
      if (read) scan->examined.insert(proc);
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

}  // namespace

Judged Finder::judge(const std::vector<Proc>& procs) const {
  return EnvironReaders::get().judge(procs, test, deadline);
}

bool Finder::carries_mark(const Proc& proc) const {
  const auto verdict = judge({proc}).found;
  return !verdict.empty() && verdict.front().second == Carries::mark;
}

}  // namespace environ_scan

namespace test_hooks {
using environ_scan::environ_path_hook;
using environ_scan::g_environ_path_mutex;
void set_environ_path(std::function<std::string(int pid)> path) {
  std::lock_guard lock(g_environ_path_mutex);
  environ_path_hook() = std::move(path);
}

std::size_t environ_reads_under_way() { return environ_scan::EnvironReaders::get().under_way(); }
}  // namespace test_hooks

}  // namespace vantorix::platform

#include "platform/posix/running_launchers.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/proc_table.h"

namespace vantorix::platform::launchers {

namespace {

// The file of a lock in the lock table.
struct Held {
  dev_t device = 0;
  unsigned long long inode = 0;
};

// "<major>:<minor>:<inode>", the numbers of the device in hexadecimal.
bool parse_file(const std::string& file, Held& out) {
  unsigned int major = 0, minor = 0;
  unsigned long long inode = 0;
  char tail = 0;
  if (std::sscanf(file.c_str(), "%x:%x:%llu%c", &major, &minor, &inode, &tail) != 3) return false;
  out = {makedev(major, minor), inode};
  return true;
}

// The device of the file system that holds the program of the process whose /proc folder
// is `proc_dir`, as its mount table names it; none when it cannot be told.
std::optional<dev_t> mounted_device(const std::string& proc_dir) {
  struct statx program {};
  if (::statx(AT_FDCWD, (proc_dir + "/exe").c_str(), 0, STATX_MNT_ID, &program) != 0 ||
      !(program.stx_mask & STATX_MNT_ID))
    return std::nullopt;
  const auto table = proc::read_proc_file(proc_dir + "/mountinfo", 16 * 1024 * 1024);
  if (!table) return std::nullopt;
  // "<mount id> <parent id> <major>:<minor> ...", the numbers of the device in decimal.
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    unsigned long long id = 0, parent = 0;
    unsigned int major = 0, minor = 0;
    if (std::sscanf(line.c_str(), "%llu %llu %u:%u", &id, &parent, &major, &minor) == 4 && id == program.stx_mnt_id)
      return makedev(major, minor);
  }
  return std::nullopt;
}

// The launcher's log line (with its line feed) for a mark it could not set.
std::string unmarked_text(int error) {
  return "marking this launcher as running failed: " + std::string(std::strerror(error)) +
         ": a launcher started later may take it for a leftover and end it\n";
}

}  // namespace

void declare_this_launcher() {
  static const int held = [] {
    // A shared record lock on the whole program file. Only a write lock keeps it out, and
    // that needs the file open for writing, which its user alone (or root) may do and
    // nobody can while a launcher runs from it; no other user can take the lock away.
    // A record lock ends with the first descriptor of the file that the process closes:
    // the launcher never opens its own program otherwise.
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    struct flock whole {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    if (fd >= 0 && ::fcntl(fd, F_SETLK, &whole) == 0) return fd;  // never closed: held while the process runs
    const int error = errno;
    if (fd >= 0) ::close(fd);
    const std::string line = unmarked_text(error);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return -1;
  }();
  static_cast<void>(held);
}

std::optional<std::set<int>> running_launchers() {
  const std::unique_ptr<FILE, int (*)(FILE*)> table(std::fopen("/proc/locks", "re"), std::fclose);
  if (!table) return std::nullopt;
  // Each holder's locks: record locks, and the shared whole-file lock by which a launcher of
  // an earlier version marks itself.
  std::map<int, std::vector<Held>> held;
  char* line = nullptr;
  std::size_t capacity = 0;
  while (::getline(&line, &capacity, table.get()) > 0) {
    // "<n>: POSIX  ADVISORY  READ <pid> <major>:<minor>:<inode> 0 EOF"; a waiter's line has
    // "->" after the number. A holder this process cannot see shows as 0.
    std::istringstream fields(line);
    std::string number, type, kind, access, file;
    int pid = 0;
    Held lock;
    if (!(fields >> number >> type) || (type != "POSIX" && type != "FLOCK") ||
        !(fields >> kind >> access >> pid >> file) || pid <= 0 || !parse_file(file, lock))
      continue;
    held[pid].push_back(lock);
  }
  std::free(line);
  if (std::ferror(table.get())) return std::nullopt;
  std::set<int> out;
  for (const auto& [pid, locks] : held) {
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat program {};
    if (::stat((dir + "/exe").c_str(), &program) != 0) continue;
    bool same_inode = false, same_file = false;
    for (const Held& lock : locks)
      if (lock.inode == program.st_ino) {
        same_inode = true;
        same_file = same_file || lock.device == program.st_dev;
      }
    // Where stat names the program's device as its mount does, the lock table names it so
    // too, and a lock on another device is on another file. A layered file system shows
    // the file to stat under a device of its own: there the inode number alone tells.
    if (same_file || (same_inode && mounted_device(dir) != program.st_dev)) out.insert(pid);
  }
  return out;
}

}  // namespace vantorix::platform::launchers

#include "platform/posix/running_launchers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace vantorix::platform::launchers {

void declare_this_launcher() {
  static const int held = [] {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;  // never closed: the lock lasts as long as the process
  }();
  static_cast<void>(held);
}

std::optional<std::set<int>> running_launchers() {
  const std::unique_ptr<FILE, int (*)(FILE*)> table(std::fopen("/proc/locks", "re"), std::fclose);
  if (!table) return std::nullopt;
  // Each holder's whole-file locks, by the inode number of the file. The device is left
  // out: a layered file system shows one file under one device in the lock table and under
  // another to stat.
  std::map<int, std::set<unsigned long long>> held;
  char* line = nullptr;
  std::size_t capacity = 0;
  while (::getline(&line, &capacity, table.get()) > 0) {
    // "<n>: FLOCK  ADVISORY  READ <pid> <major>:<minor>:<inode> 0 EOF"; a waiter's line has
    // "->" after the number. A holder this process cannot see shows as 0.
    std::istringstream fields(line);
    std::string number, type, kind, access, file;
    int pid = 0;
    if (!(fields >> number >> type) || type != "FLOCK" || !(fields >> kind >> access >> pid >> file) || pid <= 0)
      continue;
    const auto colon = file.rfind(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    const unsigned long long inode = std::strtoull(file.c_str() + colon + 1, &end, 10);
    if (end && *end == '\0' && end != file.c_str() + colon + 1) held[pid].insert(inode);
  }
  std::free(line);
  if (std::ferror(table.get())) return std::nullopt;
  std::set<int> out;
  for (const auto& [pid, inodes] : held) {
    struct stat program {};
    if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &program) == 0 && inodes.count(program.st_ino))
      out.insert(pid);
  }
  return out;
}

}  // namespace vantorix::platform::launchers

#pragma once
// The process table as /proc shows it: each process's parent, group, state and start time,
// and the walks over it that the tree kill and the sweep share.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vantorix::platform::proc {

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
std::optional<std::string> read_proc_file(const std::string& path, std::size_t limit);
// Reads a /proc/<id>/stat file's content into `e`.
bool parse_stat(const std::string& content, int pid, ProcEntry& e);
bool read_stat(int pid, ProcEntry& e);
std::vector<ProcEntry> process_table();
bool ended(char state);
// The inode of the PID namespace of the process whose /proc folder is `proc_dir`; 0: unknown.
unsigned long long pid_namespace_of(const std::string& proc_dir);

// A process's id and start time: with both, it is named for good, also once its id has
// passed to another process.
using Proc = std::pair<int, unsigned long long>;

// Decides whether a walk over the table takes in a process; none: every process.
using Enters = std::function<bool(const ProcEntry&)>;

// Every live process below one of `roots` (the roots themselves left out unless one is
// below another), through none of `others` and none that `enters` refuses, which are left
// out with what lies below them.
std::vector<int> below(const std::vector<ProcEntry>& table, const std::vector<int>& roots,
                       const std::set<int>& others = {}, const Enters& enters = {});
// Whether one of `others`, or a process that `enters` refuses, lies between a process and
// the first of `victims` (or the top of the table) above it: the process was started by
// another tree.
bool below_another_tree(const std::vector<ProcEntry>& table, int pid, const std::set<int>& others,
                        const std::set<int>& victims, const Enters& enters = {});
std::vector<Proc> live_processes(const std::vector<ProcEntry>& table, const std::set<int>& spared = {});
// This process, its ancestors and its descendants.
std::set<int> own_family(const std::vector<ProcEntry>& table);

}  // namespace vantorix::platform::proc

#pragma once
// Reading other processes' environments to judge their marks, through a pool of reader
// threads shared by every scan of the launcher, so that a process stuck in the kernel holds
// up neither a scan nor the reads of every other process.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix/proc_table.h"
#include "platform/process.h"

namespace vantorix::platform::environ_scan {

using proc::Proc;

// The bound on all the reads of one tree kill or sweep together. Reads that are held up are
// waited for together, once, for the wait of one read; this only ends a scan that a machine
// under heavy load, or more held-up processes than readers, would otherwise draw out.
constexpr auto kScanLimit = std::chrono::milliseconds(5000);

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

// None when the environment cannot be read.
std::optional<Carries> environ_carries(int pid, const EntryTest& test);

// Decides on one process (none: it cannot be judged); may read its /proc files, and so may
// be held up.
using ProcessTest = std::function<std::optional<Carries>(int pid)>;

using Verdicts = std::vector<std::pair<Proc, Carries>>;

struct Judged {
  Verdicts found;                // the verdict on each process that could be judged
  std::vector<Proc> unexamined;  // processes whose read was not made, or not finished, in time
};

// One scan's test and the deadline that bounds all its reads.
struct Finder {
  ProcessTest test;
  Clock::time_point deadline = Clock::now() + kScanLimit;

  // The verdict on each of `procs` that could be judged, and those that could not be read in
  // time. A process whose read was made but failed (it ended, or is not ours to read) was
  // examined, without a verdict.
  Judged judge(const std::vector<Proc>& procs) const;
  bool carries_mark(const Proc& proc) const;
};

}  // namespace vantorix::platform::environ_scan

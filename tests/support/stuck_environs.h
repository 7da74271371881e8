#pragma once
// Processes whose environment never answers a read, as those of processes stuck in the
// kernel: through the process tree's test hook, each read of such a process's environment
// opens a pipe without a writer instead, and waits there until it is released.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/temp_folder.h"

namespace vantorix::testing {

class StuckEnvirons {
 public:
  // Reads of no process stick yet; the hook stays in place until release.
  StuckEnvirons();
  // Releases the reads, then ends the bystanders.
  ~StuckEnvirons();
  StuckEnvirons(const StuckEnvirons&) = delete;
  StuckEnvirons& operator=(const StuckEnvirons&) = delete;

  // From now on, reads of this process's environment stick; false when they cannot.
  bool add(int pid);
  // Starts `count` idle processes whose reads stick; false when one could not start.
  bool add_bystanders(std::size_t count);
  // The processes whose reads stick.
  std::vector<int> pids() const;
  // How often the environment of `pid` was read while it stuck.
  int reads(int pid) const;
  // Environments are read from /proc again, and every read waiting on a pipe returns (with
  // nothing, so that the reader reads again from /proc); waits (bounded) until those reads
  // are done.
  void release();

 private:
  struct Shared {
    std::mutex mutex;
    std::map<int, std::string> pipes;
    std::map<int, int> reads;
  };
  TempFolder folder_{"vantorix-stuck"};
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::vector<std::shared_ptr<platform::ChildProcess>> bystanders_;
  bool released_ = false;
};

}  // namespace vantorix::testing

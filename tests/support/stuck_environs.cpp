#include "support/stuck_environs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace vantorix::testing {

StuckEnvirons::StuckEnvirons() {
  platform::test_hooks::set_environ_path([shared = shared_](int pid) {
    std::lock_guard lock(shared->mutex);
    const auto it = shared->pipes.find(pid);
    if (it == shared->pipes.end()) return "/proc/" + std::to_string(pid) + "/environ";
    ++shared->reads[pid];
    return it->second;
  });
}

StuckEnvirons::~StuckEnvirons() {
  release();
  for (const auto& bystander : bystanders_) ::kill(static_cast<pid_t>(bystander->pid()), SIGKILL);
  for (const auto& bystander : bystanders_) bystander->wait();
}

bool StuckEnvirons::add(int pid) {
  std::lock_guard lock(shared_->mutex);
  const std::string pipe = (folder_.path() / ("environ-" + std::to_string(pid))).string();
  if (::mkfifo(pipe.c_str(), 0600) != 0) return false;
  shared_->pipes[pid] = pipe;
  return true;
}

bool StuckEnvirons::add_bystanders(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    platform::SpawnOptions options;
    options.program = "sleep";
    options.args = {"60"};
    options.stdin_null = true;
    auto spawned = platform::spawn(options);
    if (!spawned) return false;
    bystanders_.push_back(spawned.value().process);
    if (!add(static_cast<int>(bystanders_.back()->pid()))) return false;
  }
  return true;
}

std::vector<int> StuckEnvirons::pids() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<int> out;
  for (const auto& [pid, pipe] : shared_->pipes) out.push_back(pid);
  return out;
}

int StuckEnvirons::reads(int pid) const {
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->reads.find(pid);
  return it == shared_->reads.end() ? 0 : it->second;
}

void StuckEnvirons::release() {
  if (released_) return;
  released_ = true;
  platform::test_hooks::set_environ_path({});
  std::map<int, std::string> pipes;
  {
    std::lock_guard lock(shared_->mutex);
    pipes = shared_->pipes;
  }
  // A writer lets every read waiting to open a pipe through; the pipe's name then goes to
  // an empty file, so that a read that took the name before the hook went opens that; once
  // the writer closes, the reads on the pipe end with nothing. A reader that reads nothing
  // reads again, from /proc now.
  for (const auto& [pid, pipe] : pipes) {
    const int writer = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const std::string empty = pipe + ".empty";
    const int file = ::open(empty.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file >= 0) ::close(file);
    ::rename(empty.c_str(), pipe.c_str());
    if (writer >= 0) ::close(writer);
  }
  // Until the readers have read again from /proc, their processes still count as held up.
  for (int i = 0; i < 500 && platform::test_hooks::environ_reads_under_way() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace vantorix::testing

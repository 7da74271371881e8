#pragma once
// Running launchers, told apart from every other process through /proc whatever PID
// namespace they run in and whatever environment they were started with: each launcher
// holds a shared record lock on its own program file for as long as it runs, and the
// system's lock table names the holder of each lock by its id as this process sees it.
#include <optional>
#include <set>

namespace vantorix::platform::launchers {

// Takes this launcher's lock, kept until the process ends. When the program file cannot be
// opened or locked, says so on standard error (once: later calls do nothing).
void declare_this_launcher();

// The ids of the running launchers that /proc shows (this process among them when it took
// its lock); none when the lock table cannot be read.
std::optional<std::set<int>> running_launchers();

}  // namespace vantorix::platform::launchers

#pragma once
// A marked child whose service left its tree, as a daemon leaves it.
#include <filesystem>
#include <memory>

#include "platform/process.h"

namespace vantorix::testing {

// Starts a marked child in a process group of its own that starts a service the way a
// daemon does (a subshell forks it and ends, the service opens a session of its own) and
// notes the service's id in `pid_file`; both then wait a minute. None when it cannot start.
std::shared_ptr<platform::ChildProcess> start_with_detached_service(const std::filesystem::path& pid_file);
// The id noted in `pid_file`, once the file is there (0 when it does not come in 5 seconds).
int noted_pid(const std::filesystem::path& pid_file);

}  // namespace vantorix::testing

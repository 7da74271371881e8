#pragma once
// The shell's asynchronous runtime: detached tasks that never wait behind one another.
#include <functional>

namespace vantorix::shell {

// Starts `task` on a worker of its own; nothing joins it. A slow or blocking task never
// delays another one. Exceptions that escape a task are reported on standard error.
void spawn_task(std::function<void()> task);

}  // namespace vantorix::shell

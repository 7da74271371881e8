#include "shell/task_runtime.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace vantorix::shell {

void spawn_task(std::function<void()> task) {
  std::thread([task = std::move(task)]() mutable {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "task failed\n");
    }
  }).detach();
}

}  // namespace vantorix::shell

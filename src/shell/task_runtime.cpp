#include "shell/task_runtime.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace vantorix::shell {

// One thread per task: a task that blocks (a bridge start, a request without a time limit,
// a helper run) holds back nothing else.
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

void spawn_command(Invocation call, std::function<CommandResult(Invocation&)> body) {
  spawn_task([call = std::move(call), body = std::move(body)]() mutable {
    try {
      call.reply.send(body(call));
    } catch (const std::exception& e) {
      call.reply.reject(e.what());
    } catch (...) {
      call.reply.reject("command " + call.name + " failed");
    }
  });
}

}  // namespace vantorix::shell

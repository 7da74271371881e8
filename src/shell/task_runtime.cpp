#include "shell/task_runtime.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vantorix::shell {

namespace {

// Workers that are kept for later tasks and never limited in number: a task goes to the
// worker that became idle last when one waits (its stack and caches are the warmest), else
// to a new one, so no task ever queues behind another (a bridge start, a request without a
// time limit, a helper run hold back nothing else). A worker idle for a while ends.
class TaskPool {
 public:
  void push(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (!idle_.empty()) {
      Idle* worker = idle_.back();
      idle_.pop_back();
      worker->task = std::move(task);
      lock.unlock();
      worker->wake.notify_one();
      return;
    }
    lock.unlock();
    std::thread([this, task = std::move(task)]() mutable { work(std::move(task)); }).detach();
  }

 private:
  static constexpr auto kIdleEnd = std::chrono::seconds(20);

  struct Idle {
    std::condition_variable wake;
    std::function<void()> task;  // handed over by push
  };

  void work(std::function<void()> task) {
    Idle self;
    for (;;) {
      run(task);
      task = nullptr;  // what the task holds is released before the worker waits
      std::unique_lock lock(mutex_);
      idle_.push_back(&self);
      if (!self.wake.wait_for(lock, kIdleEnd, [&] { return self.task != nullptr; })) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        return;
      }
      task = std::move(self.task);
      self.task = nullptr;
    }
  }

  static void run(std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "task failed\n");
    }
  }

  std::mutex mutex_;
  std::vector<Idle*> idle_;  // waiting workers, the one idle longest first
};

TaskPool& pool() {
  // Never destroyed: workers may still run when the process ends.
  static TaskPool* const instance = new TaskPool;
  return *instance;
}

}  // namespace

void spawn_task(std::function<void()> task) { pool().push(std::move(task)); }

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

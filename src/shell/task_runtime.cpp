#include "shell/task_runtime.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace vantorix::shell {

namespace {

// Workers that are kept for later tasks and never limited in number: a task goes to an idle
// worker when one is waiting, otherwise to a new one, so no task ever queues behind another
// (a bridge start, a request without a time limit, a helper run hold back nothing else).
// A worker that stays idle for a while ends.
class TaskPool {
 public:
  void push(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() <= idle_ + starting_) {
      lock.unlock();
      wake_.notify_one();
      return;
    }
    ++starting_;
    try {
      std::thread([this] { work(); }).detach();  // it takes the lock once this call lets go
    } catch (...) {
      --starting_;
      tasks_.pop_back();
      throw;
    }
  }

 private:
  static constexpr auto kIdleEnd = std::chrono::seconds(20);

  void work() {
    std::unique_lock lock(mutex_);
    --starting_;
    for (;;) {
      if (tasks_.empty()) {
        ++idle_;
        const bool got = wake_.wait_for(lock, kIdleEnd, [this] { return !tasks_.empty(); });
        --idle_;
        if (!got) return;
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      run(task);
      task = nullptr;  // what the task holds is released before the worker waits again
      lock.lock();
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
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;      // workers waiting for a task
  std::size_t starting_ = 0;  // workers started that have not taken their first task yet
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

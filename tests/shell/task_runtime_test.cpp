#include "shell/task_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Starts `count` tasks that each wait until all of them run at once; answers how many got
// there before the bound (a task queued behind another never would).
int tasks_running_together(int count) {
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0, met = 0, left = 0;
  for (int i = 0; i < count; ++i) {
    vantorix::shell::spawn_task([&] {
      std::unique_lock lock(mutex);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, 10s, [&] { return arrived == count; })) ++met;
      ++left;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  cv.wait_for(lock, 30s, [&] { return left == count; });
  return met;
}

TEST(TaskRuntime, BlockingTasksNeverWaitBehindOneAnother) {
  // The second wave finds the first wave's workers idle and needs more than they are.
  for (int wave : {24, 48}) EXPECT_EQ(tasks_running_together(wave), wave) << "wave of " << wave;
}

TEST(TaskRuntime, TasksOneAfterAnotherReuseWorkers) {
  // More tasks than the earlier tests left workers: some worker must run a second one.
  static thread_local int tasks_on_this_thread = 0;
  std::mutex mutex;
  std::condition_variable cv;
  int most_on_one_thread = 0;
  for (int i = 0; i < 200; ++i) {
    bool done = false;
    vantorix::shell::spawn_task([&] {
      std::lock_guard lock(mutex);
      most_on_one_thread = std::max(most_on_one_thread, ++tasks_on_this_thread);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done; }));
    lock.unlock();
    std::this_thread::sleep_for(1ms);  // the worker is back waiting before the next task
  }
  EXPECT_GT(most_on_one_thread, 1);
}

TEST(TaskRuntime, AnEscapingExceptionEndsOnlyItsTask) {
  vantorix::shell::spawn_task([] { throw std::runtime_error("boom"); });
  EXPECT_EQ(tasks_running_together(2), 2);
}

}  // namespace

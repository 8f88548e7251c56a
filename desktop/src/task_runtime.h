#pragma once
// The runtime on which the task commands run. Tasks may block for as long as they like (a
// download waits on the network without a time-out), so the pool grows: a task takes an idle
// worker when there is one and a new worker otherwise, and no task waits behind another.
// Nothing keeps a task's handle: tasks are neither awaited nor cancelled.
// spawn() is safe from any thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mirvel::desktop {

class TaskRuntime {
public:
  TaskRuntime() = default;
  // Waits for every task that was spawned, running or not yet started.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Starts `task` without waiting for it. False when no worker could be started for it; the
  // task then never runs.
  bool spawn(std::function<void()> task);

private:
  void work();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace mirvel::desktop

#include "desktop/task_runtime.h"

#include <system_error>

namespace mirvel::desktop {

TaskRuntime::~TaskRuntime() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : workers_) t.join();
}

bool TaskRuntime::spawn(std::function<void()> task) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(task));
  // Each queued task needs a worker of its own: idle workers are counted down as they pick up.
  if (idle_ >= queue_.size()) {
    lock.unlock();
    ready_.notify_one();
    return true;
  }
  try {
    workers_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    queue_.pop_back();
    return false;
  }
  return true;
}

void TaskRuntime::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task that throws ends alone; its call stays unanswered.
    }
    lock.lock();
  }
}

}  // namespace mirvel::desktop

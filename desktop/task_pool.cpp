#include "desktop/task_pool.h"

#include <system_error>
#include <utility>

namespace mirvel::desktop {

TaskPool::TaskPool(Limits limits) : limits_(limits) {}

TaskPool::~TaskPool() {
  std::list<std::jthread> all;
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    stop_.request_stop();
    dropped.swap(queue_);
    all.splice(all.end(), workers_);
    all.splice(all.end(), ended_);
  }
  ready_.notify_all();
  dropped.clear();
  for (std::jthread& t : all) t.join();
}

bool TaskPool::spawn(Task task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  reap_locked();
  queue_.push_back(std::move(task));
  // Each queued task needs a worker of its own: idle workers are counted down as they pick up.
  if (idle_ >= queue_.size() || workers_.size() >= limits_.max_workers) {
    ready_.notify_one();
    return true;
  }
  try {
    workers_.emplace_back();
    auto self = std::prev(workers_.end());
    *self = std::jthread([this, self] { work(self); });
  } catch (const std::system_error&) {
    workers_.pop_back();
    if (!workers_.empty()) return true;  // a running worker will get to it
    queue_.pop_back();
    return false;
  }
  return true;
}

std::size_t TaskPool::workers() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void TaskPool::reap_locked() {
  for (std::jthread& t : ended_) t.join();
  ended_.clear();
}

void TaskPool::work(std::list<std::jthread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woken = ready_.wait_for(lock, limits_.idle_life, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;  // the destructor joins us
    if (!woken) {
      // Idle too long: hand our thread to the next spawn to join.
      ended_.splice(ended_.end(), workers_, self);
      return;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task(stop_.get_token());
    } catch (...) {
      // A task that throws ends alone; its call stays unanswered.
    }
    task = nullptr;
    lock.lock();
  }
}

}  // namespace mirvel::desktop

#pragma once
// The desktop back end's one pool of workers, for the task commands and for the latency probes.
// A task may block (a download, a probe's connect), so a task takes an idle worker when there is
// one and a new worker otherwise, up to `max_workers`; past that bound it waits, in order, for the
// next free worker. A worker idle for `idle_life` ends.
//
// No task waits for another task on the pool: a task that needs others (ping_nodes and its
// probes) lets the last of them finish the work, so the bound can never deadlock the pool.
//
// The pool owns its workers. Its destructor asks every running task to stop (the stop token each
// task is given), drops the tasks not yet started, and joins every worker.
// spawn() is safe from any thread, also from inside a task.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace mirvel::desktop {

class TaskPool {
public:
  struct Limits {
    // The probes want one worker per target, and the page pings the profiles of a subscription
    // at once: a few dozen, rarely more than a couple of hundred.
    std::size_t max_workers = 256;
    std::chrono::milliseconds idle_life{10'000};
  };
  using Task = std::function<void(std::stop_token)>;

  TaskPool() : TaskPool(Limits{}) {}
  explicit TaskPool(Limits limits);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`. False when the pool is stopping, or no worker runs and none could be
  // started; the task is then destroyed unrun.
  bool spawn(Task task);

  // Workers alive now (running or idle); for tests.
  std::size_t workers() const;

private:
  void work(std::list<std::jthread>::iterator self);
  void reap_locked();

  const Limits limits_;
  std::stop_source stop_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  std::list<std::jthread> workers_;
  std::list<std::jthread> ended_;  // workers that have returned, joined at the next spawn
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace mirvel::desktop

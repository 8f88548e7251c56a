/*
 * Runs each piece of work on its own thread and keeps the thread in a list until it is joined. A
 * worker raises its done flag as its last act; the next start() moves flagged workers out and
 * joins them, while stop() takes the whole list. The mutex guards the list and the stopping flag
 * and is not held during joins.
 */
#include "service/worker_threads.h"

#include <exception>
#include <system_error>

#include "service/service_log.h"

namespace mirvel::service {

bool WorkerThreads::start(Body body) {
  // Destroyed after the lock is released: joins threads that have returned already.
  std::list<Worker> ended;
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->done->load()) ended.splice(ended.end(), workers_, it);
    it = next;
  }
  Worker w;
  try {
    // The flag is captured as a shared_ptr because the Worker itself is moved into the list while
    // the thread may already be running.
    w.thread = std::jthread([body = std::move(body), done = w.done](std::stop_token stop) {
      // An exception leaving a thread's function would end the whole process.
      try {
        body(stop);
      } catch (const std::exception& e) {
        log_line(std::string("поток работы упал: ") + e.what());
      } catch (...) {
        log_line("поток работы упал");
      }
      done->store(true);
    });
  } catch (const std::system_error&) {
    return false;
  }
  workers_.push_back(std::move(w));
  return true;
}

void WorkerThreads::stop() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Joining outside the lock lets a body that calls start() meanwhile get its refusal instead of
    // a deadlock.
    all.swap(workers_);
  }
  // All are asked before the first join, so they wind down side by side.
  for (auto& w : all) w.thread.request_stop();
  for (auto& w : all) w.thread.join();
}

size_t WorkerThreads::unjoined() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace mirvel::service

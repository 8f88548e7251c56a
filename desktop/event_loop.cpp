/*
 * Runs queued functions one at a time on the thread that calls run() or run_until(). One mutex
 * guards the queue and both flags, and it is released while work or done() runs, so either may
 * call post() or quit() without deadlock.
 */
#include "desktop/event_loop.h"

#include <utility>

namespace mirvel::desktop {

EventLoop::~EventLoop() { close(); }

bool EventLoop::post(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      queue_.push_back(std::move(work));
      posted_.notify_one();
      return true;
    }
  }
  work = nullptr;  // destroyed outside the lock: it may own things that post again
  return false;
}

void EventLoop::run_front(std::unique_lock<std::mutex>& lock) {
  std::function<void()> work = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  work();
  work = nullptr;  // what it owned goes before the lock is taken again
  lock.lock();
}

void EventLoop::run() {
  std::unique_lock lock(mu_);
  quit_ = false;
  for (;;) {
    posted_.wait(lock, [this] { return quit_ || !queue_.empty(); });
    if (quit_) return;
    run_front(lock);
  }
}

bool EventLoop::run_until(const std::function<bool()>& done, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  quit_ = false;
  for (;;) {
    lock.unlock();
    if (done()) return true;
    lock.lock();
    // The predicate is checked once more at the deadline, so work already queued by then still
    // runs; false comes when the queue is empty or quit() was called.
    if (!posted_.wait_until(lock, deadline, [this] { return quit_ || !queue_.empty(); })) return false;
    if (quit_) return false;
    run_front(lock);
  }
}

void EventLoop::quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  posted_.notify_all();
}

void EventLoop::close() {
  // Declared outside the locked block so that the work is destroyed after unlocking, since its
  // destructors may call post().
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
}

}  // namespace mirvel::desktop

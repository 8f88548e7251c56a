#pragma once
// A loop of our own that runs posted work on the thread that runs it, for a tool that has no
// GTK main loop and wants its answers on its own thread (desktop-call).
// post() and quit() are safe from any thread; run() and run_until() belong to one thread at a
// time.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace mirvel::desktop {

class EventLoop {
public:
  EventLoop() = default;
  // Closes the loop; work still queued is destroyed unrun.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Queues `work` to run on the loop's thread, after the work posted before it. Never blocks and
  // never runs `work` on the caller's stack. False when the loop has closed: `work` is then
  // destroyed unrun, on the caller's thread.
  bool post(std::function<void()> work);

  // Runs posted work on the calling thread, in order, until quit() is called.
  void run();
  // Runs posted work until `done()` holds (checked after each piece of work and at the start)
  // or `timeout` has passed; true when `done()` held.
  bool run_until(const std::function<bool()>& done, std::chrono::nanoseconds timeout);
  // Makes run() return after the work it is running; later run() calls start afresh.
  void quit();
  // Refuses every later post(); queued work is destroyed unrun.
  void close();

private:
  // Runs the first queued work with `lock` let go meanwhile.
  void run_front(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  bool closed_ = false;
};

}  // namespace mirvel::desktop

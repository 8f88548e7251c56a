#pragma once
// Threads for pieces of work that end by themselves (one per accepted update), owned so that
// the service's stop can ask them to stop and wait for them. start() and stop() are safe from
// any thread; a thread that has ended is joined at the next start().

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace mirvel::service {

class WorkerThreads {
public:
  using Body = std::function<void(std::stop_token)>;

  WorkerThreads() = default;
  ~WorkerThreads() { stop(); }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs `body` on a thread of its own. False when the owner is stopping or no thread could be
  // created; the body does not run then.
  bool start(Body body);

  // Asks every thread to stop, waits for all of them, and refuses further starts.
  void stop();

  // Threads started and not yet joined; for tests.
  size_t unjoined() const;

private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };

  mutable std::mutex mu_;
  std::list<Worker> workers_;
  bool stopping_ = false;
};

}  // namespace mirvel::service

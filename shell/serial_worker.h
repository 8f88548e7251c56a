#pragma once
// One thread that runs its jobs one at a time in the order they were posted: the program's
// synchronous commands run here, off the main loop, and never two at once (the device file and
// the log's rotation rely on that). post() is safe from any thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace mirvel::shell {

class SerialWorker {
public:
  SerialWorker();
  // Runs what was posted, then joins.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void post(std::function<void()> job);

private:
  void run();
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mirvel::shell

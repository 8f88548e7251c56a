#pragma once
// The notice that a process of a core run has exited, given as it happens by the run's exit
// watchers (core_processes.h) to the supervisor, which otherwise looks once a second.
// Thread-safe; it takes no other lock, so a watcher never waits for the state lock's holder.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace mirvel::service {

class CoreExits {
public:
  void notify();
  // Waits until a notice came since the last wait returned, `timeout` passed or `stop` is
  // requested (also before the call). True unless stopped.
  bool wait(std::stop_token stop, std::chrono::milliseconds timeout);

private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool noticed_ = false;
};

}  // namespace mirvel::service

#include <windows.h>

#include <atomic>
#include <thread>

#include "platform/console_stop.h"
#include "platform/handle_windows.h"
#include "platform/os_error.h"

namespace mirvel::platform {
namespace {

// The system calls the handler on a thread of its own; it only wakes the watch's thread.
std::atomic<HANDLE> stop_requested{nullptr};
// Set when the watch ends, so that a console closing waits for the program to end first.
std::atomic<HANDLE> watch_ended{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
  HANDLE requested = stop_requested.load();
  if (!requested) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::ReleaseSemaphore(requested, 1, nullptr);
      return TRUE;
    case CTRL_CLOSE_EVENT: {
      ::ReleaseSemaphore(requested, 1, nullptr);
      // The process ends as soon as this returns; the system allows it a few seconds.
      if (HANDLE ended = watch_ended.load()) ::WaitForSingleObject(ended, 10000);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

class WindowsConsoleStopWatch final : public ConsoleStopWatch {
public:
  WindowsConsoleStopWatch(OwnedHandle requests, OwnedHandle ended, std::function<void()> on_stop)
      : requests_(std::move(requests)), ended_(std::move(ended)), on_stop_(std::move(on_stop)) {}

  Status install() {
    stop_requested.store(requests_.get());
    watch_ended.store(ended_.get());
    thread_ = std::thread([this] { watch(); });
    // A Ctrl+C this process was started to ignore stays ignored: the system calls no handler
    // for it.
    if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) return last_os_error();
    installed_ = true;
    return ok_status();
  }

  ~WindowsConsoleStopWatch() override {
    if (installed_) ::SetConsoleCtrlHandler(on_console_event, FALSE);
    ::SetEvent(ended_.get());
    if (thread_.joinable()) thread_.join();
    stop_requested.store(nullptr);
    watch_ended.store(nullptr);
  }

private:
  void watch() {
    HANDLE waits[2] = {ended_.get(), requests_.get()};
    for (;;) {
      DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0 + 1) return;
      on_stop_();
    }
  }

  OwnedHandle requests_, ended_;
  std::function<void()> on_stop_;
  bool installed_ = false;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<ConsoleStopWatch>> ConsoleStopWatch::start(std::function<void()> on_stop) {
  if (stop_requested.load()) return Error("a console stop watch runs already");
  OwnedHandle requests(::CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr));
  if (!requests.is_open()) return last_os_error();
  OwnedHandle ended(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ended.is_open()) return last_os_error();
  auto watch = std::make_unique<WindowsConsoleStopWatch>(std::move(requests), std::move(ended), std::move(on_stop));
  if (Status s = watch->install(); !s) return std::move(s).error();
  return std::unique_ptr<ConsoleStopWatch>(std::move(watch));
}

}  // namespace mirvel::platform

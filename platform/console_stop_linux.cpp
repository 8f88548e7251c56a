/*
 * Turns SIGINT and SIGTERM into calls of the caller's function on an ordinary thread. The handler
 * finds the pipe's write end through signal_pipe and puts an 's' byte there; the watch's thread
 * polls the read end and makes a call for each such byte until the watch ends. The value of
 * signal_pipe also tells start() that a watch exists.
 */
#include "platform/console_stop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <thread>
#include <utility>

#include "platform/fd_linux.h"
#include "platform/os_error.h"

namespace mirvel::platform {
namespace {

// The handler may only do async-signal-safe work: one byte into a pipe the watch reads.
std::atomic<int> signal_pipe{-1};

void on_signal(int) {
  int saved = errno;
  int fd = signal_pipe.load();
  if (fd >= 0) {
    // The pipe does not block, so when it is full the byte is lost instead of the handler hanging.
    char b = 's';
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

constexpr int kSignals[] = {SIGINT, SIGTERM};

class LinuxConsoleStopWatch final : public ConsoleStopWatch {
public:
  LinuxConsoleStopWatch(OwnedFd read, OwnedFd write, std::function<void()> on_stop)
      : read_(std::move(read)), write_(std::move(write)), on_stop_(std::move(on_stop)) {}

  Status install() {
    // The descriptor is published before a handler is installed; a signal that comes before the
    // thread starts waits in the pipe as a byte.
    signal_pipe.store(write_.get());
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction now {};
      if (::sigaction(kSignals[i], nullptr, &now) != 0) return last_os_error();
      if (now.sa_handler == SIG_IGN) continue;
      struct sigaction act {};
      act.sa_handler = on_signal;
      sigemptyset(&act.sa_mask);
      act.sa_flags = SA_RESTART;
      if (::sigaction(kSignals[i], &act, nullptr) != 0) return last_os_error();
      installed_[i] = true;
    }
    thread_ = std::thread([this] { watch(); });
    return ok_status();
  }

  ~LinuxConsoleStopWatch() override {
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      if (installed_[i]) ::signal(kSignals[i], SIG_DFL);
    }
    // The flag goes up before the byte is written, so the thread that wakes sees it and drops
    // requests still queued. If the pipe is full, the bytes in it wake the thread anyway.
    ending_.store(true);
    char b = 'e';
    (void)!::write(write_.get(), &b, 1);
    if (thread_.joinable()) thread_.join();
    signal_pipe.store(-1);
  }

private:
  void watch() {
    while (!ending_.load()) {
      pollfd p{read_.get(), POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char buf[64];
      ssize_t n = ::read(read_.get(), buf, sizeof buf);
      if (n <= 0) continue;
      for (ssize_t i = 0; i < n && !ending_.load(); ++i) {
        if (buf[i] == 's') on_stop_();
      }
    }
  }

  OwnedFd read_, write_;
  // Runs on the watch's thread, so it must not destroy the watch: the destructor would join the
  // thread it runs on.
  std::function<void()> on_stop_;
  bool installed_[std::size(kSignals)] = {};
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<ConsoleStopWatch>> ConsoleStopWatch::start(std::function<void()> on_stop) {
  if (signal_pipe.load() >= 0) return Error("a console stop watch runs already");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return last_os_error();
  auto watch = std::make_unique<LinuxConsoleStopWatch>(OwnedFd(fds[0]), OwnedFd(fds[1]), std::move(on_stop));
  // When install fails, destroying the watch resets the signals it had already taken over.
  if (Status s = watch->install(); !s) return std::move(s).error();
  return std::unique_ptr<ConsoleStopWatch>(std::move(watch));
}

}  // namespace mirvel::platform

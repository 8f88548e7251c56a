#include "platform/service_control_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/backend_linux.h"
#include "platform/fd_linux.h"
#include "platform/folder_creation_linux.h"
#include "platform/service_database_linux.h"
#include "platform/service_manager.h"
#include "platform/service_name.h"

namespace mirvel::platform {

namespace fs = std::filesystem;
using namespace scm;
using namespace linux_scm;

namespace {

// The service side. A process has one, made with its Env.
class LinuxServiceControl final : public ServiceControl {
public:
  LinuxServiceControl(const Paths& paths, const ProcessEnvironment& environment)
      : dirs_(paths), started_as_(environment.value(kStartedByManager)) {}
  ~LinuxServiceControl() override {
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  LinuxServiceControl(const LinuxServiceControl&) = delete;
  LinuxServiceControl& operator=(const LinuxServiceControl&) = delete;

  Status start_service_ctrl_dispatcher(std::string_view name, ServiceMainFn service_main) override {
    // The name must match the one the manager put in the environment, and it must be valid because
    // it becomes part of the socket's file name.
    if (started_as_.empty() || name != started_as_ || !valid_service_name(name)) {
      return winapi_error(kFailedServiceControllerConnect);
    }
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return winapi_error(kFailedServiceControllerConnect);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = dirs_.socket_path(name).string();
    std::error_code ec;
    (void)create_folders(dirs_.ctl, 0755);
    // A socket file left by an earlier process would make bind fail with "address in use".
    fs::remove(p, ec);
    // The path needs room for its terminating NUL: Linux's sun_path has 108 bytes, so 107
    // characters is the longest that fits.
    bool bound = p.size() < sizeof addr.sun_path;
    if (bound) {
      std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
      // The mode is narrowed before listen, as connections are refused until then; nobody can
      // connect while the file still has its wider mode.
      bound = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::chmod(p.c_str(), 0600) == 0 && ::listen(listener, 8) == 0;
    }
    if (!bound || ::pipe2(wake_, O_CLOEXEC) != 0) {
      ::close(listener);
      return winapi_error(kFailedServiceControllerConnect);
    }
    {
      // Set before the service main starts, since it registers its handler from there and would
      // otherwise get kServiceDoesNotExist.
      std::lock_guard<std::mutex> lock(mu_);
      name_ = std::string(name);
      active_ = true;
    }
    {
      // The socket already listens at this point, so a process that reads this status can connect
      // at once; its connection waits in the backlog until the loop accepts it.
      StatusLock status_lock(dirs_);
      write_status(dirs_, name, own_status(kStateStartPending, 0, 0));
    }

    // Joined before the dispatcher returns, as on Windows, where it returns once the service main
    // has reported the service stopped.
    std::jthread service_thread;
    try {
      // The wake after main covers a service that returns without reporting itself stopped; poll
      // has no timeout and would otherwise keep waiting.
      service_thread = std::jthread([this, main = std::move(service_main)] {
        main();
        wake();
      });
    } catch (const std::system_error&) {
      ::close(listener);
      fs::remove(p, ec);
      return winapi_error(kFailedServiceControllerConnect);
    }

    // Checked on every round because a handler running on this thread may itself report the
    // service stopped.
    while (!done_) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
      if (!(fds[0].revents & POLLIN)) continue;
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      uint32_t control = 0;
      // A caller that never sends its code, or never reads the answer, cannot stall the dispatcher.
      const Deadline deadline = std::chrono::steady_clock::now() + kControlTimeout;
      // A code that does not arrive whole by the deadline gets no answer, just a closed
      // connection. The deadline bounds the socket traffic, not the handler, which runs here and
      // holds up later controls until it returns.
      if (read_all(c, &control, sizeof control, deadline)) {
        uint32_t answer = kNoError;
        // A ping is answered with kNoError even before a handler is registered; other codes get
        // kCallNotImplemented until then.
        if (control != kPing) {
          ControlHandlerFn h = handler();
          answer = h ? h(control) : kCallNotImplemented;
        }
        (void)write_all_to(c, std::string_view(reinterpret_cast<const char*>(&answer), sizeof answer), deadline);
      }
      ::close(c);
    }
    ::close(listener);
    fs::remove(p, ec);
    // wake() sets done_ before it writes to the pipe, so a false value here means that poll
    // failed.
    if (!done_) {
      // The wait for controls failed: the service is told to stop, so that its main returns.
      if (ControlHandlerFn h = handler()) (void)h(kControlStop);
    }
    service_thread.join();
    return ok_status();
  }

  Result<StatusHandle> register_service_ctrl_handler(std::string_view name, ControlHandlerFn handler) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!active_ || name_ != name) return winapi_error(kServiceDoesNotExist);
    handler_ = std::move(handler);
    return StatusHandle{std::string(name)};
  }

  // Its start appends the service's standard error to the service's log in the database.
  bool keeps_service_stderr() const override { return true; }

  // A stopped state ends the dispatcher loop only once it has been written; after a failed write
  // the loop runs on until the service main returns.
  Status set_service_status(const StatusHandle& handle, uint32_t state, uint32_t controls_accepted,
                            uint32_t exit_code, uint32_t service_specific_exit_code) override {
    bool written;
    {
      StatusLock status_lock(dirs_);
      written = write_status(dirs_, handle.name, own_status(state, controls_accepted, exit_code, service_specific_exit_code));
    }
    if (!written) return winapi_error(kAccessDenied);
    if (state == kStateStopped) wake();
    return ok_status();
  }

private:
  // Returns a copy so that the handler runs without mu_ held; one that registers a new handler
  // would otherwise deadlock.
  ControlHandlerFn handler() {
    std::lock_guard<std::mutex> lock(mu_);
    return handler_;
  }

  // May run more than once, typically for the stopped report and again when main returns. The byte
  // is never read, so the pipe stays readable.
  void wake() {
    done_ = true;
    if (wake_[1] >= 0) {
      char c = 1;
      (void)!::write(wake_[1], &c, 1);
    }
  }

  static StoredStatus own_status(uint32_t state, uint32_t accepted, uint32_t exit_code,
                                 uint32_t service_exit_code = 0) {
    StoredStatus s;
    s.status.current_state = state;
    s.status.controls_accepted = accepted;
    s.status.win32_exit_code = exit_code;
    s.status.service_specific_exit_code = service_exit_code;
    s.status.process_id = static_cast<uint32_t>(::getpid());
    // The process id and start time together tell this process from a later one that reuses the
    // id; 0 stands for a start time that could not be read.
    s.start_time = process_start_time(s.status.process_id).value_or(0);
    s.dispatcher = true;
    return s;
  }

  const ScmDirs dirs_;
  const std::string started_as_;  // the service the manager started this process for, if any
  // Guards name_, handler_ and active_. The pipe is made before the service thread starts, and
  // done_ is atomic, so wake() needs no lock.
  std::mutex mu_;
  std::string name_;
  ControlHandlerFn handler_;
  bool active_ = false;
  std::atomic<bool> done_{false};
  int wake_[2] = {-1, -1};
};

}  // namespace

std::unique_ptr<ServiceControl> linux_backend::make_service_control(const Paths& paths,
                                                                    const ProcessEnvironment& environment) {
  return std::make_unique<LinuxServiceControl>(paths, environment);
}

// The timeout becomes one deadline for the whole exchange. A handler's refusal is still a
// successful result: an answer of 120 comes back as the value 120, not as an error.
Result<uint32_t> send_raw_control(const Paths& paths, std::string_view name, uint32_t control,
                                  std::chrono::milliseconds timeout) {
  if (!valid_service_name(name)) return winapi_error(123);
  auto answer = deliver(ScmDirs(paths), name, control, std::chrono::steady_clock::now() + timeout);
  if (!answer) return winapi_error(kServiceNotActive);
  return *answer;
}

}  // namespace mirvel::platform

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/backend_windows.h"
#include "platform/service_manager.h"
#include "platform/service_name.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform {

using namespace scm;

namespace {

// How long a pending state may go without a further report before the system gives up on it.
constexpr DWORD kPendingWaitHintMs = 30'000;
// What a service whose main returned without reporting itself stopped ends with.
constexpr DWORD kMainEndedUnreported = 1;

class WindowsServiceControl;

// The one dispatcher of the process: the system calls the service's main with no context of its
// own, so it finds the dispatcher here.
std::atomic<WindowsServiceControl*> dispatching{nullptr};

class WindowsServiceControl final : public ServiceControl {
public:
  WindowsServiceControl() = default;
  WindowsServiceControl(const WindowsServiceControl&) = delete;
  WindowsServiceControl& operator=(const WindowsServiceControl&) = delete;

  Status start_service_ctrl_dispatcher(std::string_view name, ServiceMainFn service_main) override {
    if (!valid_service_name(name)) return winapi_error(kFailedServiceControllerConnect);
    WindowsServiceControl* none = nullptr;
    if (!dispatching.compare_exchange_strong(none, this)) return winapi_error(kServiceAlreadyRunning);
    {
      std::lock_guard<std::mutex> lock(mu_);
      name_ = std::string(name);
      main_ = std::move(service_main);
      active_ = true;
      main_started_ = false;
      main_done_ = false;
      stopped_ = false;
      status_ = nullptr;
      check_point_ = 0;
    }
    std::wstring wname = wide_text(name);
    SERVICE_TABLE_ENTRYW table[] = {{wname.data(), &WindowsServiceControl::main_entry}, {nullptr, nullptr}};
    // From a console the system refuses at once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
    // which is how a program tells that nobody started it as a service.
    const bool dispatched = ::StartServiceCtrlDispatcherW(table);
    const DWORD error = dispatched ? ERROR_SUCCESS : ::GetLastError();
    {
      // The system returns once the service reported itself stopped, or when the manager went
      // away; a main that runs may still be on its way out, and it uses this object until then.
      std::unique_lock<std::mutex> lock(mu_);
      done_cv_.wait(lock, [this] { return !main_started_ || main_done_; });
      active_ = false;
      handler_ = nullptr;
      main_ = nullptr;
      status_ = nullptr;
    }
    dispatching.store(nullptr);
    if (!dispatched) return winapi_error(error);
    return ok_status();
  }

  Result<StatusHandle> register_service_ctrl_handler(std::string_view name, ControlHandlerFn handler) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!active_ || name_ != name) return winapi_error(kServiceDoesNotExist);
    handler_ = std::move(handler);
    if (!status_) {
      if (auto r = register_locked(); !r) return std::move(r).error();
    }
    return StatusHandle{name_};
  }

  bool keeps_service_stderr() const override { return false; }

  Status set_service_status(const StatusHandle& handle, uint32_t state, uint32_t controls_accepted,
                            uint32_t exit_code, uint32_t service_specific_exit_code) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!active_ || !status_ || handle.name != name_) return winapi_error(ERROR_INVALID_HANDLE);
    return report_locked(state, controls_accepted, exit_code, service_specific_exit_code);
  }

private:
  static void WINAPI main_entry(DWORD, LPWSTR*) {
    if (WindowsServiceControl* self = dispatching.load()) self->run_main();
  }

  static DWORD WINAPI handler_entry(DWORD control, DWORD, LPVOID, LPVOID context) {
    return static_cast<WindowsServiceControl*>(context)->handle(control);
  }

  void run_main() {
    ServiceMainFn main;
    {
      std::lock_guard<std::mutex> lock(mu_);
      main_started_ = true;
      main = main_;
    }
    if (main) main();
    std::lock_guard<std::mutex> lock(mu_);
    // The system's dispatcher would wait for good for a service that never said it stopped.
    if (!stopped_ && (status_ || register_locked())) {
      (void)report_locked(kStateStopped, 0, kServiceSpecificError, kMainEndedUnreported);
    }
    main_done_ = true;
    done_cv_.notify_all();
  }

  // Controls come on the dispatcher's thread, the one that called start_service_ctrl_dispatcher.
  DWORD handle(DWORD control) {
    ControlHandlerFn handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      handler = handler_;
    }
    if (!handler) return control == kControlInterrogate ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
    return handler(control);
  }

  Status register_locked() {
    const std::wstring wname = wide_text(name_);
    status_ = ::RegisterServiceCtrlHandlerExW(wname.c_str(), &WindowsServiceControl::handler_entry, this);
    if (!status_) return winapi_error(::GetLastError());
    return ok_status();
  }

  Status report_locked(uint32_t state, uint32_t accepted, uint32_t exit_code, uint32_t service_exit_code) {
    const bool pending = state == kStateStartPending || state == kStateStopPending;
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = accepted;
    s.dwWin32ExitCode = exit_code;
    s.dwServiceSpecificExitCode = service_exit_code;
    // A pending state shows its progress; a settled one has none.
    check_point_ = pending ? check_point_ + 1 : 0;
    s.dwCheckPoint = check_point_;
    s.dwWaitHint = pending ? kPendingWaitHintMs : 0;
    if (state == kStateStopped) stopped_ = true;
    if (!::SetServiceStatus(status_, &s)) {
      const DWORD error = ::GetLastError();
      if (state == kStateStopped) stopped_ = false;
      return winapi_error(error);
    }
    return ok_status();
  }

  std::mutex mu_;
  std::condition_variable done_cv_;
  std::string name_;
  ServiceMainFn main_;
  ControlHandlerFn handler_;
  SERVICE_STATUS_HANDLE status_ = nullptr;  // not closed: the system's, for the life of the service
  DWORD check_point_ = 0;
  bool active_ = false;
  bool main_started_ = false;
  bool main_done_ = false;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<ServiceControl> windows_backend::make_service_control() {
  return std::make_unique<WindowsServiceControl>();
}

}  // namespace mirvel::platform

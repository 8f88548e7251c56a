#include <windows.h>

#include "platform/backend_windows.h"
#include "platform/os_error.h"
#include "platform/service_manager.h"
#include "platform/service_name.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform {

using namespace scm;

namespace {

constexpr uint32_t kInvalidName = ERROR_INVALID_NAME;

// A handle of the manager's, closed with the object.
class ScHandle {
public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_) ::CloseServiceHandle(h_);
  }
  ScHandle(ScHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ScHandle& operator=(ScHandle&&) = delete;

  SC_HANDLE get() const { return h_; }

private:
  SC_HANDLE h_;
};

Error last_winapi_error() { return winapi_error(::GetLastError()); }

ServiceStatusProcess status_of(const SERVICE_STATUS_PROCESS& s) {
  ServiceStatusProcess out;
  out.service_type = s.dwServiceType;
  out.current_state = s.dwCurrentState;
  out.controls_accepted = s.dwControlsAccepted;
  out.win32_exit_code = s.dwWin32ExitCode;
  out.service_specific_exit_code = s.dwServiceSpecificExitCode;
  out.process_id = s.dwProcessId;
  return out;
}

// The handles of the interface are values: each call opens the system's handles with the access
// they name and closes them when it is done, so that no handle outlives a call and a service
// marked for deletion goes as soon as it has stopped. The access a call needs is checked against
// the value first, as the system checks it against a handle.
class WindowsServiceManager final : public ServiceManager {
public:
  Result<ManagerHandle> open_manager(uint32_t access) override {
    auto manager = open_scm(access);
    if (!manager) return std::move(manager).error();
    return ManagerHandle{access};
  }

  Result<ServiceHandle> open_service(const ManagerHandle& manager, std::string_view name, uint32_t access) override {
    if (!valid_service_name(name)) return winapi_error(kInvalidName);
    auto scm = open_scm(manager.access);
    if (!scm) return std::move(scm).error();
    auto service = open(*scm, name, access);
    if (!service) return std::move(service).error();
    return ServiceHandle{std::string(name), access};
  }

  Result<ServiceHandle> create_service(const ManagerHandle& manager, const ServiceRegistration& r,
                                       uint32_t access) override {
    if (!(manager.access & kManagerCreateService)) return winapi_error(kAccessDenied);
    if (!valid_service_name(r.name) || !r.binary_path) return winapi_error(kInvalidName);
    auto scm = open_scm(manager.access);
    if (!scm) return std::move(scm).error();
    const std::wstring name = wide_text(r.name);
    const std::wstring display = wide_text(r.display_name.value_or(r.name));
    const std::wstring command = wide_text(*r.binary_path);
    // No account: the service runs as LocalSystem.
    ScHandle service(::CreateServiceW(scm->get(), name.c_str(), display.c_str(), access,
                                      r.service_type.value_or(kOwnProcessType), r.start_type.value_or(kDemandStart),
                                      r.error_control.value_or(kErrorControlNormal), command.c_str(), nullptr,
                                      nullptr, nullptr, nullptr, nullptr));
    if (!service.get()) return last_winapi_error();
    return ServiceHandle{r.name, access};
  }

  Status change_config(const ServiceHandle& h, const ServiceRegistration& r) override {
    auto service = open(h, kServiceChangeConfig);
    if (!service) return std::move(service).error();
    const std::wstring command = wide_text(r.binary_path.value_or(""));
    const std::wstring display = wide_text(r.display_name.value_or(""));
    // What the registration leaves out, the service keeps: group, dependencies and account too.
    if (!::ChangeServiceConfigW(service->get(), r.service_type.value_or(SERVICE_NO_CHANGE),
                                r.start_type.value_or(SERVICE_NO_CHANGE), r.error_control.value_or(SERVICE_NO_CHANGE),
                                r.binary_path ? command.c_str() : nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, r.display_name ? display.c_str() : nullptr)) {
      return last_winapi_error();
    }
    return ok_status();
  }

  Status set_description(const ServiceHandle& h, std::string_view description) override {
    auto service = open(h, kServiceChangeConfig);
    if (!service) return std::move(service).error();
    std::wstring text = wide_text(description);
    SERVICE_DESCRIPTIONW info{text.data()};
    if (!::ChangeServiceConfig2W(service->get(), SERVICE_CONFIG_DESCRIPTION, &info)) return last_winapi_error();
    return ok_status();
  }

  Result<ServiceStatusProcess> query_status(const ServiceHandle& h) override {
    auto service = open(h, kServiceQueryStatus);
    if (!service) return std::move(service).error();
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service->get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s,
                                &needed)) {
      return last_winapi_error();
    }
    return status_of(s);
  }

  Status start_service(const ServiceHandle& h) override {
    auto service = open(h, kServiceStart);
    if (!service) return std::move(service).error();
    if (!::StartServiceW(service->get(), 0, nullptr)) return last_winapi_error();
    return ok_status();
  }

  Result<ServiceStatusProcess> control_service(const ServiceHandle& h, uint32_t control) override {
    const uint32_t needed = control == kControlStop          ? kServiceStop
                            : control == kControlInterrogate ? kServiceInterrogate
                                                             : kServicePauseContinue;
    auto service = open(h, needed);
    if (!service) return std::move(service).error();
    // Only the system sends a shutdown.
    if (control == kControlShutdown || control == 0) return winapi_error(kInvalidParameter);
    SERVICE_STATUS s{};
    // The system waits for the handler's answer itself, up to kControlTimeout, and then fails
    // with ERROR_SERVICE_REQUEST_TIMEOUT.
    if (!::ControlService(service->get(), control, &s)) return last_winapi_error();
    // The answer has no process id; a handle that may also query gets it.
    SERVICE_STATUS_PROCESS out{s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                               s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint, 0, 0};
    if (h.access & kServiceQueryStatus) {
      if (auto now = query_status(h)) out.dwProcessId = now->process_id;
    }
    return status_of(out);
  }

  Status delete_service(const ServiceHandle& h) override {
    auto service = open(h, kServiceDelete);
    if (!service) return std::move(service).error();
    if (!::DeleteService(service->get())) return last_winapi_error();
    return ok_status();
  }

private:
  static Result<ScHandle> open_scm(uint32_t access) {
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, access));
    if (!scm.get()) return last_winapi_error();
    return scm;
  }

  static Result<ScHandle> open(const ScHandle& scm, std::string_view name, uint32_t access) {
    const std::wstring wname = wide_text(name);
    ScHandle service(::OpenServiceW(scm.get(), wname.c_str(), access));
    if (!service.get()) return last_winapi_error();
    return service;
  }

  // The service of a handle, opened for what one call needs; the handle's value must hold it.
  static Result<ScHandle> open(const ServiceHandle& h, uint32_t needed) {
    if ((h.access & needed) != needed) return winapi_error(kAccessDenied);
    auto scm = open_scm(kManagerConnect);
    if (!scm) return std::move(scm).error();
    return open(*scm, h.name, needed);
  }
};

}  // namespace

Error winapi_error(uint32_t code) { return os_error(static_cast<int>(code)).context("IO error in winapi call"); }

std::unique_ptr<ServiceManager> windows_backend::make_service_manager() {
  return std::make_unique<WindowsServiceManager>();
}

}  // namespace mirvel::platform

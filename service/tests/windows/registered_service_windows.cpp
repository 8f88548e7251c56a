/*
 * Reads a service's registration into one struct and follows a process past its end, turning
 * failed system calls into errors that mostly name the call. registered_service opens the manager,
 * then the service, and sends three queries through query_buffer, copying the texts out of each
 * buffer. ProcessWatch owns one process handle; exit_time first polls through wait_ms, so a
 * running process yields nothing.
 */
#include <windows.h>

#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "platform/wide_text_windows.h"
#include "service/tests/windows/registered_service.h"

namespace mirvel::service::testing {

namespace {

// A null pointer, which the manager gives for a text that was not set, reads as empty.
std::string text(const wchar_t* w) { return w ? platform::utf8_text(w) : std::string(); }

// Closes on every return path; locals die in reverse order, so the service handle closes before
// the manager's.
struct ServiceHandle {
  SC_HANDLE h = nullptr;
  ~ServiceHandle() {
    if (h) ::CloseServiceHandle(h);
  }
};

// The two-call query pattern: the first call answers how many bytes the second needs.
template <typename Query>
Result<std::vector<BYTE>> query_buffer(Query query) {
  DWORD needed = 0;
  // This call is expected to fail for want of room, so its result is ignored and only the size
  // counts. A size still at 0 means it failed for another reason, such as an unknown level.
  query(nullptr, 0, &needed);
  if (needed == 0) return platform::os_error(static_cast<int>(::GetLastError()));
  std::vector<BYTE> buf(needed);
  if (!query(buf.data(), needed, &needed)) return platform::os_error(static_cast<int>(::GetLastError()));
  return buf;
}

}  // namespace

Result<RegisteredService> registered_service(std::string_view name) {
  ServiceHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager.h) return platform::os_error(static_cast<int>(::GetLastError())).context("OpenSCManagerW");
  ServiceHandle service{::OpenServiceW(manager.h, platform::wide_text(name).c_str(), SERVICE_QUERY_CONFIG)};
  if (!service.h) return platform::os_error(static_cast<int>(::GetLastError())).context("OpenServiceW");

  auto config = query_buffer([&](BYTE* b, DWORD n, DWORD* needed) {
    return ::QueryServiceConfigW(service.h, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(b), n, needed);
  });
  if (!config) return std::move(config).error().context("QueryServiceConfigW");
  // The structure's text pointers lead into the same buffer, so `config` must outlive the copies
  // made below.
  const auto* c = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(config->data());
  RegisteredService out;
  out.service_type = c->dwServiceType;
  out.start_type = c->dwStartType;
  out.error_control = c->dwErrorControl;
  out.binary_path = text(c->lpBinaryPathName);
  out.display_name = text(c->lpDisplayName);
  out.account = text(c->lpServiceStartName);

  auto description = query_buffer([&](BYTE* b, DWORD n, DWORD* needed) {
    return ::QueryServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, b, n, needed);
  });
  if (!description) return std::move(description).error().context("QueryServiceConfig2W description");
  out.description = text(reinterpret_cast<const SERVICE_DESCRIPTIONW*>(description->data())->lpDescription);

  auto failure = query_buffer([&](BYTE* b, DWORD n, DWORD* needed) {
    return ::QueryServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS, b, n, needed);
  });
  // ERROR_INVALID_LEVEL leaves both optionals empty and the call still succeeds; any other error
  // fails it whole. Once answered, a null command becomes an engaged empty string.
  if (failure) {
    const auto* f = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(failure->data());
    out.failure_actions = f->cActions;
    out.failure_command = text(f->lpCommand);
  } else if (platform::os_error_code(failure.error()) != static_cast<int>(ERROR_INVALID_LEVEL)) {
    return std::move(failure).error().context("QueryServiceConfig2W failure actions");
  }
  return out;
}

Result<ProcessWatch> ProcessWatch::open(uint32_t pid) {
  // SYNCHRONIZE is what the wait needs, the query right what GetProcessTimes needs.
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return platform::os_error(static_cast<int>(::GetLastError())).context("OpenProcess " + std::to_string(pid));
  return ProcessWatch(h);
}

// Emptying the source keeps its destructor from closing the handle a second time.
ProcessWatch::ProcessWatch(ProcessWatch&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

ProcessWatch::~ProcessWatch() {
  if (handle_) ::CloseHandle(handle_);
}

// A failed wait also gives false, not just a timeout.
bool ProcessWatch::wait_ms(uint32_t ms) const { return ::WaitForSingleObject(handle_, ms) == WAIT_OBJECT_0; }

std::optional<uint64_t> ProcessWatch::exit_time() const {
  // The system leaves the exit time undefined until the process has ended.
  if (!wait_ms(0)) return std::nullopt;
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(handle_, &created, &exited, &kernel, &user)) return std::nullopt;
  // Widened before the shift, as a 32-bit value cannot be shifted by 32. High 1 and low 5 give
  // 4294967301.
  return (uint64_t(exited.dwHighDateTime) << 32) | exited.dwLowDateTime;
}

}  // namespace mirvel::service::testing

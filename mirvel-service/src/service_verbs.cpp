/*
 * Carries out the install, uninstall and restart commands against the Windows service manager.
 * Each verb opens the manager, then the service, with just the rights its later calls need, and
 * returns at the first error it cannot ignore, with a context text in front where one helps the
 * user. The manager, the sleep and the output come in through VerbContext, so the verbs touch the
 * system only through it. Stopping is asynchronous, so uninstall and restart poll the status for a
 * bounded number of rounds.
 */
#include "service/service_verbs.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "service/service_registration.h"

namespace mirvel::service {

using namespace platform::scm;

namespace {

constexpr uint32_t kInstallManagerAccess = SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE;  // 0x3
constexpr uint32_t kInstallAccess = SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START;  // 0x16
constexpr uint32_t kUninstallAccess = DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS;  // 0x10024
constexpr uint32_t kRestartAccess = SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP;  // 0x34

constexpr const char* kNoAdmin = "нет доступа к диспетчеру служб - нужны права администратора";
constexpr const char* kNotFound = "служба не найдена";

}  // namespace

VerbContext system_verb_context() {
  return VerbContext{
      platform::system_service_manager(),
      [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
      [](std::string_view line) {
        // Text and newline go out in one write and are flushed at once, so a redirected stdout
        // does not hold the line back in its buffer.
        std::string whole(line);
        whole += '\n';
        std::fwrite(whole.data(), 1, whole.size(), stdout);
        std::fflush(stdout);
      }};
}

// Can be repeated: an existing service gets its registration refreshed, a missing one is created,
// and either is started unless it runs. A service already running keeps its current process, since
// Windows applies a changed path at the next start.
Status install_service(const VerbContext& ctx) {
  auto& scm = ctx.manager;
  auto manager = scm.open_manager(kInstallManagerAccess);
  if (!manager) return std::move(manager).error().context(kNoAdmin);

  auto service = scm.open_service(*manager, kServiceName, kInstallAccess);
  if (service) {
    auto info = service_info();
    if (!info) return std::move(info).error();
    if (auto r = scm.change_config(*service, info->registration); !r) {
      return std::move(r).error().context("не удалось обновить путь к файлу службы");
    }
  } else {
    auto info = service_info();
    if (!info) return std::move(info).error();
    service = scm.create_service(*manager, info->registration, kInstallAccess);
    if (!service) return std::move(service).error().context("не удалось создать службу");
  }
  if (auto r = scm.set_description(*service, kServiceDescription); !r) {
    return std::move(r).error().context("не удалось задать описание службы");
  }
  auto status = scm.query_status(*service);
  if (!status) return std::move(status).error();
  if (status->current_state != SERVICE_RUNNING) {
    if (auto r = scm.start_service(*service); !r) {
      return std::move(r).error().context("не удалось запустить службу");
    }
  }
  ctx.print_line(std::string("служба ") + kServiceName + " установлена и запущена");
  return ok_status();
}

Status uninstall_service(const VerbContext& ctx) {
  auto& scm = ctx.manager;
  auto manager = scm.open_manager(SC_MANAGER_CONNECT);
  if (!manager) return std::move(manager).error().context(kNoAdmin);
  auto service = scm.open_service(*manager, kServiceName, kUninstallAccess);
  if (!service) return std::move(service).error().context(kNotFound);

  auto status = scm.query_status(*service);
  if (!status) return std::move(status).error();
  if (status->current_state != SERVICE_STOPPED) {
    (void)scm.control_service(*service, SERVICE_CONTROL_STOP);
    // Sleeps before each query, so the wait is at most UNINSTALL_STOP_POLLS times
    // UNINSTALL_STOP_POLL_MS. If the rounds run out, the deletion still goes ahead: Windows marks
    // a running service for deletion and removes it once it has stopped and its handles are
    // closed.
    for (int i = 0; i < UNINSTALL_STOP_POLLS; ++i) {
      ctx.sleep_ms(UNINSTALL_STOP_POLL_MS);
      status = scm.query_status(*service);
      if (!status) return std::move(status).error();
      if (status->current_state == SERVICE_STOPPED) break;
    }
  }
  if (auto r = scm.delete_service(*service); !r) {
    return std::move(r).error().context("не удалось удалить службу");
  }
  ctx.print_line(std::string("служба ") + kServiceName + " удалена");
  return ok_status();
}

Status restart_service(const VerbContext& ctx) {
  auto& scm = ctx.manager;
  auto manager = scm.open_manager(SC_MANAGER_CONNECT);
  if (!manager) return std::move(manager).error().context("нет доступа к диспетчеру служб");
  auto service = scm.open_service(*manager, kServiceName, kRestartAccess);
  if (!service) return std::move(service).error().context(kNotFound);

  (void)scm.control_service(*service, SERVICE_CONTROL_STOP);
  // The result of the stop request is ignored, so a service that was not running is simply
  // started. The status is read before sleeping, which spares that case the wait, and a failed
  // query counts as not stopped yet. After the last round the start is tried anyway, and its error
  // is what the caller sees.
  for (int i = 0; i < RESTART_STOP_POLLS; ++i) {
    auto status = scm.query_status(*service);
    if (status && status->current_state == SERVICE_STOPPED) break;
    ctx.sleep_ms(RESTART_STOP_POLL_MS);
  }
  if (auto r = scm.start_service(*service); !r) {
    return std::move(r).error().context("не удалось поднять службу заново");
  }
  return ok_status();
}

}  // namespace mirvel::service

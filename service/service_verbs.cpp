/*
 * Installs, removes and restarts the service through the manager, sleep, printer and path source
 * of a VerbContext. Each verb opens the manager, then the service, and gives the caller the error
 * of a step it cannot do without. A stop is only a request, so uninstall and restart poll the
 * state for a limited time before they go on. Install and uninstall print a line on success,
 * restart prints nothing.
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

constexpr uint32_t kInstallManagerAccess = kManagerConnect | kManagerCreateService;  // 0x3
// The manager refuses a call whose right was not asked for at opening, so a new call in a verb may
// need a wider mask here.
constexpr uint32_t kInstallAccess = kServiceChangeConfig | kServiceQueryStatus | kServiceStart;  // 0x16
constexpr uint32_t kUninstallAccess = kServiceDelete | kServiceStop | kServiceQueryStatus;  // 0x10024
constexpr uint32_t kRestartAccess = kServiceQueryStatus | kServiceStart | kServiceStop;  // 0x34

constexpr const char* kNoAdmin = "нет доступа к диспетчеру служб - нужны права администратора";
constexpr const char* kNotFound = "служба не найдена";

}  // namespace

// The context keeps references into env, so env must outlive it.
VerbContext system_verb_context(platform::Env& env) {
  return VerbContext{
      env.service_manager(),
      [&clock = env.clock()](uint32_t ms) { clock.sleep_for(std::chrono::milliseconds(ms)); },
      [](std::string_view line) {
        std::string whole(line);
        whole += '\n';
        std::fwrite(whole.data(), 1, whole.size(), stdout);
        std::fflush(stdout);
      },
      [&env] { return env.paths().current_exe(); }};
}

Status install_service(const VerbContext& ctx) {
  auto& scm = ctx.manager;
  auto manager = scm.open_manager(kInstallManagerAccess);
  if (!manager) return std::move(manager).error().context(kNoAdmin);

  auto service = scm.open_service(*manager, kServiceName, kInstallAccess);
  // An existing service is updated in place, so a repeated install refreshes the stored path
  // instead of failing.
  if (service) {
    auto info = service_info(ctx.service_exe());
    if (!info) return std::move(info).error();
    if (auto r = scm.change_config(*service, info->registration); !r) {
      return std::move(r).error().context("не удалось обновить путь к файлу службы");
    }
  } else {
    auto info = service_info(ctx.service_exe());
    if (!info) return std::move(info).error();
    service = scm.create_service(*manager, info->registration, kInstallAccess);
    if (!service) return std::move(service).error().context("не удалось создать службу");
  }
  // The registration carries no description, so new and updated services both get it here.
  if (auto r = scm.set_description(*service, kServiceDescription); !r) {
    return std::move(r).error().context("не удалось задать описание службы");
  }
  auto status = scm.query_status(*service);
  if (!status) return std::move(status).error();
  // Starting a running service is an error, so it is left alone; changed settings then apply from
  // its next start.
  if (status->current_state != kStateRunning) {
    if (auto r = scm.start_service(*service); !r) {
      return std::move(r).error().context("не удалось запустить службу");
    }
  }
  ctx.print_line(std::string("служба ") + kServiceName + " установлена и запущена");
  return ok_status();
}

Status uninstall_service(const VerbContext& ctx) {
  auto& scm = ctx.manager;
  auto manager = scm.open_manager(kManagerConnect);
  if (!manager) return std::move(manager).error().context(kNoAdmin);
  auto service = scm.open_service(*manager, kServiceName, kUninstallAccess);
  if (!service) return std::move(service).error().context(kNotFound);

  auto status = scm.query_status(*service);
  if (!status) return std::move(status).error();
  // The result of the stop request is ignored: the polls below show whether it worked.
  if (status->current_state != kStateStopped) {
    (void)scm.control_service(*service, kControlStop);
    // At most 20 * 500 ms = 10 s. If the service is still not stopped then, the deletion is
    // requested all the same, and Windows removes the service once it has stopped and its handles
    // are closed.
    for (int i = 0; i < UNINSTALL_STOP_POLLS; ++i) {
      ctx.sleep_ms(UNINSTALL_STOP_POLL_MS);
      status = scm.query_status(*service);
      // Unlike in restart, a failed query ends the verb here, before anything is deleted.
      if (!status) return std::move(status).error();
      if (status->current_state == kStateStopped) break;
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
  auto manager = scm.open_manager(kManagerConnect);
  if (!manager) return std::move(manager).error().context("нет доступа к диспетчеру служб");
  auto service = scm.open_service(*manager, kServiceName, kRestartAccess);
  if (!service) return std::move(service).error().context(kNotFound);

  (void)scm.control_service(*service, kControlStop);
  // At most 50 * 200 ms = 10 s. The state is read before the first sleep, so a service that was
  // already stopped is started without delay; its refusal of the stop request does not matter. A
  // failed query counts as not stopped yet and is tried again.
  for (int i = 0; i < RESTART_STOP_POLLS; ++i) {
    auto status = scm.query_status(*service);
    if (status && status->current_state == kStateStopped) break;
    ctx.sleep_ms(RESTART_STOP_POLL_MS);
  }
  // Also reached when the polls run out; the start's own error then tells the caller.
  if (auto r = scm.start_service(*service); !r) {
    return std::move(r).error().context("не удалось поднять службу заново");
  }
  return ok_status();
}

}  // namespace mirvel::service

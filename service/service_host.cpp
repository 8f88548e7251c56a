/*
 * Runs the service under the service manager or in a console, and carries out the one-shot verbs.
 * With no verb, service_entry enters the dispatcher, whose callback claims the data folder, sets
 * up the log and calls service_main. Both ways of running create a stop channel, give its sender
 * to whatever may ask for a stop and its receiver to the serve function, which blocks until the
 * service ends. service_main reports its outcome as a service status, the console run as an exit
 * code.
 */
#include "service/service_host.h"

#include <cstdio>
#include <memory>
#include <optional>

#include "core/build_identity.h"
#include "core/unicode_text.h"
#include "platform/console_stop.h"
#include "platform/service_manager.h"
#include "service/data_folder.h"
#include "service/service_log.h"
#include "service/service_registration.h"
#include "service/service_verbs.h"

namespace mirvel::service {

using namespace platform::scm;

// The answer says only that the request was taken. The service is still stopping then, and
// service_main reports it stopped once serve has returned.
uint32_t control_handler(uint32_t control, StopChannel::Sender& stop) {
  switch (control) {
    case kControlStop:
    case kControlShutdown:
      (void)stop.send();
      return kNoError;
    case kControlInterrogate:
      return kNoError;
    default:
      return kCallNotImplemented;
  }
}

void service_main(platform::ServiceControl& control, const ServeFn& serve) {
  auto [sender, receiver] = StopChannel::create();
  // Shared so that the handler's lambda keeps the sender alive for as long as the lambda itself
  // exists.
  auto shared_sender = std::make_shared<StopChannel::Sender>(std::move(sender));
  auto failed = [](const Error& e) { log_line("служба остановлена с ошибкой: " + e.joined()); };

  auto handle = control.register_service_ctrl_handler(
      kServiceName, [shared_sender](uint32_t code) { return control_handler(code, *shared_sender); });
  if (!handle) {
    failed(std::move(handle).error().context("не удалось зарегистрировать обработчик управления"));
    return;
  }
  log_line("запуск: обработчик управления зарегистрирован");
  // Running is reported before serve is called, so a start that fails shows up as a running
  // service that then stops with an error code.
  if (auto r = control.set_service_status(*handle, kStateRunning, kAcceptStop | kAcceptShutdown, 0);
      !r) {
    failed(r.error());
    return;
  }
  log_line("запуск: служба работает");
  ServeOutcome outcome = serve(receiver);
  // Both stay 0 after a normal stop. After a failed start the first tells the manager to look at
  // the second, which is derived from the failed step.
  uint32_t exit_code = 0, service_exit = 0;
  if (outcome) {
    failed(outcome->error);
    exit_code = platform::scm::kServiceSpecificError;
    service_exit = service_exit_code(outcome->step);
  }
  if (auto r = control.set_service_status(*handle, kStateStopped, 0, exit_code, service_exit); !r) {
    failed(r.error());
  }
}

namespace {

int report(const Status& r) {
  if (r) return 0;
  std::fputs(r.error().report().c_str(), stderr);
  std::fflush(stderr);
  return 1;
}

// Three outcomes: a failure, a text worth logging, or nothing to say. The result is passed in
// because the claim may be made before the log is open.
void log_data_folder_claim(const Result<std::optional<std::string>>& claimed) {
  if (!claimed) {
    log_line("запуск: " + claimed.error().joined());
  } else if (*claimed) {
    log_line(**claimed);
  }
}

}  // namespace

int service_entry(platform::Env& env, const std::vector<std::string>& args, const ServeFn& serve) {
  if (args.size() < 2) {
    platform::ServiceControl& control = env.service_control();
    // Where the manager keeps no standard error, the log goes to a file a person can find.
    std::optional<ServiceLogFile> file_log;
    // The log file is declared outside the callback so that it lasts until the dispatcher returns.
    // A failure inside service_main does not change the exit code here, as it goes to the manager
    // as a status.
    Status r = control.start_service_ctrl_dispatcher(kServiceName, [&] {
      // Before the log, which lives in that folder, so that not even its first line goes into a
      // folder another account made.
      const Result<std::optional<std::string>> claimed = claim_data_folder(env);
      if (!control.keeps_service_stderr()) file_log.emplace(env, env.paths().machine_data_dir());
      log_data_folder_claim(claimed);
      service_main(control, serve);
    });
    if (!r) return report(std::move(r).context("не удалось передать управление диспетчеру служб"));
    return 0;
  }
  const std::string& verb = args[1];
  if (verb == "--version") {
    std::printf("%s\n", program_banner("mirvel-service").c_str());
    return 0;
  }
  if (verb == "install") return report(install_service(system_verb_context(env)));
  if (verb == "uninstall") return report(uninstall_service(system_verb_context(env)));
  if (verb == "restart") return report(restart_service(system_verb_context(env)));
  if (verb == "run") {
    // Ctrl+C or a TERM takes the same road as a stop from the service manager, so the cores
    // end with the service instead of outliving it.
    auto [sender, receiver] = StopChannel::create();
    auto shared_sender = std::make_shared<StopChannel::Sender>(std::move(sender));
    // Without the watch the service still runs, so a failure is only logged.
    auto watch = platform::ConsoleStopWatch::start([shared_sender] {
      log_line("остановка: получен запрос остановки из консоли");
      (void)shared_sender->send();
    });
    if (!watch) log_line("не удалось перехватить запросы остановки из консоли: " + watch.error().joined());
    log_data_folder_claim(claim_data_folder(env));
    ServeOutcome outcome = serve(receiver);
    if (outcome) {
      log_line("служба остановлена с ошибкой: " + outcome->error.joined());
      return 1;
    }
    log_line("служба остановлена");
    return 0;
  }
  // An argument need not be valid UTF-8, so it is converted before it goes into the log.
  log_line("неизвестная команда: " + utf8_lossy(verb));
  log_line("допустимые: install, uninstall, run");
  return 2;
}

}  // namespace mirvel::service

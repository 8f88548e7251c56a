/*
 * Builds, connects and tears down the parts that the engines' shells share. The order matters:
 * prepare_core makes the command thread, the engine sets facilities_, and start_page_calls then
 * dereferences both. emit and page_process_gone use calls_ without a test, so they may run only
 * between start_page_calls and end_core.
 */
#include "shell/shell_core.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace mirvel::shell {

ShellCore::ShellCore(ShellConfig config, AppContext context)
    : config_(std::move(config)), context_(std::move(context)) {}

Status ShellCore::emit(std::string_view event, std::string_view payload_json) {
  return calls_->emit(event, payload_json);
}

void ShellCore::prepare_core(std::string cookie_file) {
  commands_ = std::make_unique<SerialWorker>();
  if (std::find(config_.facilities.begin(), config_.facilities.end(), Facility::Http) == config_.facilities.end()) {
    return;
  }
  // A copy, so the cookie file and test settings leave config_ as it was given.
  HttpSettings http = config_.http;
  http.cookie_file = std::move(cookie_file);
#ifdef MIRVEL_TEST_HOOKS
  // Test builds only: a throw-away root and a local server standing in for the API host.
  if (auto ca = config_.environment.value("MIRVEL_TEST_API_CA"); !ca.empty()) http.extra_ca_file = ca;
  if (auto to = config_.environment.value("MIRVEL_TEST_API_CONNECT_TO"); !to.empty()) http.connect_to = to;
#endif
  http_ = std::make_unique<HttpFacility>(std::move(http));
}

void ShellCore::start_page_calls() {
  // The last argument is null when the program did not register Facility::Http.
  calls_ = std::make_unique<PageCalls>(*this, context_.access, config_.command_handler, *commands_, *facilities_,
                                       http_.get());
}

void ShellCore::end_core() {
  // The page calls go first, as they were built on the other three; the worker goes last, and its
  // destructor waits for jobs still queued.
  calls_.reset();
  facilities_.reset();
  http_.reset();
  commands_.reset();
}

void ShellCore::on_close_requested(Window& w) {
  for (auto& handler : config_.window_event_handlers) handler(*this, w, WindowEvent::CloseRequested);
}

void ShellCore::run_setup_step() {
  if (!config_.setup) return;
  Status s = config_.setup(*this);
  if (!s) fatal("the set-up step failed: " + s.error().joined());
}

void ShellCore::log(const std::string& line) const {
  if (config_.log_line) config_.log_line(line);
}

WebProcessCrashes::Answer ShellCore::page_process_gone(Window& w, const std::string& why) {
  const WebProcessCrashes::Answer answer = page_process_gone(w);
  log(page_process_log_line(w.label(), why, answer));
  return answer;
}

WebProcessCrashes::Answer ShellCore::page_process_gone(Window& w) {
  calls_->forget(w);
  return crashes_.crashed(std::chrono::steady_clock::now());
}

}  // namespace mirvel::shell

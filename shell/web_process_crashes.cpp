/*
 * Decides whether a crashed page is loaded again, and words the outcome for the log and the user.
 * crashed() keeps the times of recent crashes and gives up for good when too many fall within the
 * window.
 */
#include "shell/web_process_crashes.h"

namespace mirvel::shell {

WebProcessCrashes::Answer WebProcessCrashes::crashed(std::chrono::steady_clock::time_point now) {
  if (given_up_) return Answer::Nothing;
  while (!recent_.empty() && now - recent_.front() >= kWindow) recent_.pop_front();
  // Counted before the comparison, so with a limit of 3 the fourth crash within the window gives
  // up. One exactly kWindow old has already been dropped.
  recent_.push_back(now);
  if (recent_.size() > size_t(kMostCrashes)) {
    given_up_ = true;
    recent_.clear();
    return Answer::GiveUp;
  }
  return Answer::Reload;
}

std::string page_process_log_line(std::string_view window, std::string_view why, WebProcessCrashes::Answer answer) {
  const std::string what =
      "окно " + std::string(window) + ": процесс страницы завершился (" + std::string(why) + ")";
  switch (answer) {
    case WebProcessCrashes::Answer::Reload:
      return what + ", страница загружается заново";
    case WebProcessCrashes::Answer::GiveUp:
      return what + " больше " + std::to_string(WebProcessCrashes::kMostCrashes) +
             " раз за минуту, страница больше не загружается";
    // After giving up, a further crash is logged without any consequence added.
    case WebProcessCrashes::Answer::Nothing:
      break;
  }
  return what;
}

std::string page_given_up_message(std::string_view log_file) {
  return "Окно Mirvel не может показать свою страницу: она снова и снова закрывается с ошибкой.\n"
         "Подключение при этом работает как прежде.\n\nПодробности в журнале:\n" +
         std::string(log_file);
}

}  // namespace mirvel::shell

#include "shell/web_process_crashes.h"

namespace mirvel::shell {

WebProcessCrashes::Answer WebProcessCrashes::crashed(std::chrono::steady_clock::time_point now) {
  if (given_up_) return Answer::Nothing;
  while (!recent_.empty() && now - recent_.front() >= kWindow) recent_.pop_front();
  recent_.push_back(now);
  if (recent_.size() > size_t(kMostCrashes)) {
    given_up_ = true;
    recent_.clear();
    return Answer::GiveUp;
  }
  return Answer::Reload;
}

}  // namespace mirvel::shell

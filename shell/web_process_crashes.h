#pragma once
// How the shell answers a web view whose page process ended unexpectedly: it reloads the page,
// and the page rebuilds its state as after a start. A process that keeps dying would make that
// a loop the person only sees as flicker, so once more than kMostCrashes end within kWindow the
// shell stops reloading for good and tells the person once.

#include <chrono>
#include <deque>
#include <string>
#include <string_view>

namespace mirvel::shell {

class WebProcessCrashes {
public:
  static constexpr int kMostCrashes = 3;
  static constexpr std::chrono::seconds kWindow{60};

  enum class Answer { Reload, GiveUp, Nothing };

  // One ended process at `now` (steady time); what to do about it. After GiveUp, Nothing.
  Answer crashed(std::chrono::steady_clock::time_point now);
  bool given_up() const { return given_up_; }

private:
  std::deque<std::chrono::steady_clock::time_point> recent_;
  bool given_up_ = false;
};

// The log's line for an ended page process of `window` (`why`: "сбой", "не хватило памяти",
// "остановлен") and what the shell did about it.
std::string page_process_log_line(std::string_view window, std::string_view why, WebProcessCrashes::Answer answer);

// What the person is told, once, when the shell stops reloading; it names the log.
std::string page_given_up_message(std::string_view log_file);

}  // namespace mirvel::shell

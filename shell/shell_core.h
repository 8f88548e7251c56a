#pragma once
// What the shell does alike over every web-view engine: it keeps the configuration and the
// context, sets up the command thread and the HTTP facility, routes the page's calls and events
// through the page calls, hands a window's close request to the program's handlers and runs the
// set-up step, and it counts and logs an ended page process. Each engine's shell (shell_gtk.cpp, shell_windows.cpp) derives from it and fills
// in what only its engine does: the main loop, the windows and their web views, the tray, the
// opener and the file dialog (its PageFacilities), and how a fatal fault ends the program.
//
// Threads: main loop only, as the engine's shell; App::post stays the engine's.

#include <memory>
#include <string>
#include <string_view>

#include "shell/app_context.h"
#include "shell/http_facility.h"
#include "shell/page_calls.h"
#include "shell/serial_worker.h"
#include "shell/shell.h"
#include "shell/web_process_crashes.h"

namespace mirvel::shell {

class ShellCore : public Shell, public App {
public:
  Status emit(std::string_view event, std::string_view payload_json) override;
  const AppContext& context() const override { return context_; }

protected:
  ShellCore(ShellConfig config, AppContext context);
  ShellCore(const ShellCore&) = delete;
  ShellCore& operator=(const ShellCore&) = delete;

  // The command thread and, when the program registered it, the HTTP facility, whose cookies
  // are kept in `cookie_file` (the path as UTF-8 text).
  void prepare_core(std::string cookie_file);
  // From now on the page's calls are routed, through facilities_ (set by the engine first).
  void start_page_calls();
  // Ends the page calls, the facilities, the HTTP facility (whose transfer thread answers what
  // is running on the way out, through App::post) and the command thread. The engine's shell
  // calls it from its destructor, while its App::post is still its own.
  void end_core();

  // The program's handlers of a close request of `w`.
  void on_close_requested(Window& w);
  // The program's set-up step; a failure ends the program.
  void run_setup_step();
  // Ends the program with exit status 101 and `what` where a person can find it.
  [[noreturn]] virtual void fatal(const std::string& what) = 0;
  void log(const std::string& line) const;

  // The page process of `w` ended (`why`, as the log names it): the page's listeners are
  // forgotten, as the next page registers its own, the end is counted and logged. The engine
  // then does what the answer says: reload the page its own way, tell the person
  // (page_given_up_text()), or nothing.
  WebProcessCrashes::Answer page_process_gone(Window& w, const std::string& why);
  // As above, for an engine that writes the log's line of its own.
  WebProcessCrashes::Answer page_process_gone(Window& w);
  std::string page_given_up_text() const { return page_given_up_message(config_.log_file); }

  ShellConfig config_;
  AppContext context_;
  std::unique_ptr<SerialWorker> commands_;
  std::unique_ptr<HttpFacility> http_;
  std::unique_ptr<PageFacilities> facilities_;
  std::unique_ptr<PageCalls> calls_;
  WebProcessCrashes crashes_;
};

}  // namespace mirvel::shell

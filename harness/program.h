#pragma once
// The real desktop program for the window tests: in a session bus of its own
// (dbus-run-session), in a throw-away home, driven through the control socket of test builds.

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/pipe_call.h"
#include "platform/process.h"

namespace mirvel::testing {

// The web engine's settings a program starts with: the tests' (compositing off, for a display
// without a GPU) or none, as the program runs on a person's machine.
enum class WebEngine { tests, as_installed };

class Program {
public:
  // Starts `binary` with DISPLAY, HOME and the XDG folders under `home`; `display` empty for
  // no display at all.
  Program(const std::string& binary, const std::string& display, const std::string& home,
          std::vector<std::string> extra_env = {}, WebEngine engine = WebEngine::tests);
  ~Program();  // kills the program if it still runs
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  // A program this process did not start (the service starts the desktop program again after an
  // update), reached through the control socket under `home`; its end is `pid` going away.
  static std::unique_ptr<Program> adopt(int pid, const std::string& home);
  // What a program started here has in its environment besides `extra_env` and a few of this
  // process's (PATH, LANG, the sanitizers'): DISPLAY, HOME and the XDG folders under `home`, the
  // control socket, and the web engine's settings for a display without a GPU.
  static std::vector<std::string> environment(const std::string& display, const std::string& home,
                                              WebEngine engine = WebEngine::tests);

  // The exit status (-1 for an adopted program, whose status only its starter learns), or
  // nullopt when it is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  std::string standard_error() const;
  int pid() const { return pid_; }
  // Ends the program and its session bus at once with SIGKILL, as a crash would; the status.
  int kill_now();
  // One request on the control socket; {"ok":false,…} when the program cannot be reached.
  nlohmann::json control(const nlohmann::json& request, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Runs the body of an async function in window "main" and answers its value.
  nlohmann::json eval(const std::string& js);
  // Asks `js` (an expression) until it is truthy; its last value.
  nlohmann::json wait_for(const std::string& js, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The main window's "visible" as the control socket reports it, once it is `wanted` or when
  // `limit` has passed.
  nlohmann::json visible_becomes(bool wanted, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Asks the window to close until `js` is truthy; its last value. The page hears close
  // requests only once its listener is in, and one before that is refused all the same.
  nlohmann::json close_until(const std::string& js, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The web engine's page processes among the program's descendants.
  std::set<int> page_processes() const;

private:
  Program() = default;
  int pid_ = -1;
  std::optional<platform::ChildProcess> child_;  // all but an adopted program
  bool adopted_ = false;
  std::optional<int> status_;
  std::string socket_, stderr_path_;
  platform::PipeCall control_;  // kept from one request to the next
};

// The e-mail code sign-in as a person does it from the home view of a first start: "Войти по
// почте", the address, the code. True once the subscription is in the top bar and the home view
// is back.
bool sign_in_with_email_code(Program& program, const std::string& email, const std::string& code);

}  // namespace mirvel::testing

#pragma once
// The real program under a private X server, for the window tests: Xvfb on a free display
// (chosen by the server through -displayfd), the program in a session bus of its own
// (dbus-run-session), in a throw-away home, driven through the control socket of test builds.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/process.h"

namespace mirvel::testing {

// The program file `name` names: a path as it is, a bare name found in the folders of this
// process's PATH.
std::string program_file(const std::string& name);

class XServer {
public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  // Writes a PNG of the whole screen to build/screenshots/<name>.png when ImageMagick is there.
  void screenshot(const std::string& name) const;

private:
  std::optional<platform::ChildProcess> server_;
  // Held open: the server's output is this pipe, and a write to a closed one would end it.
  std::optional<platform::PipeReadEnd> output_;
  std::string display_;
};

// A folder that is removed with everything in it.
class ScratchFolder {
public:
  ScratchFolder();
  ~ScratchFolder();
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// The status as a shell reports it: the exit code, or 128 and the signal.
int shell_status(const platform::ExitStatus& st);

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
  // The web engine's page processes among the program's descendants.
  std::set<int> page_processes() const;

private:
  Program() = default;
  int pid_ = -1;
  std::optional<platform::ChildProcess> child_;  // all but an adopted program
  bool adopted_ = false;
  std::optional<int> status_;
  std::string socket_, stderr_path_;
  int fd_ = -1;
};

// The e-mail code sign-in as a person does it from the home view of a first start: "Войти по
// почте", the address, the code. True once the subscription is in the top bar and the home view
// is back.
bool sign_in_with_email_code(Program& program, const std::string& email, const std::string& code);

// The makers' API stand-in (ui/tests/api-stand-in) over HTTPS with a throw-away CA made in
// `folder`, for the host name the program is built for; it ends with this object.
class ApiStandIn {
public:
  ApiStandIn(const std::string& folder, const std::string& host_name, std::vector<std::string> extra_args = {});
  ~ApiStandIn();
  ApiStandIn(const ApiStandIn&) = delete;
  ApiStandIn& operator=(const ApiStandIn&) = delete;
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // What a test build of the program needs to reach it: its root and where the host goes.
  std::vector<std::string> program_env() const;
  // The requests it received, in order, as "METHOD /route".
  std::vector<std::string> routes() const;
  // Replaces fields of the answers it gives (e.g. "profiles"); false when it did not take them.
  bool set_state(const nlohmann::json& fields) const;

private:
  std::optional<platform::ChildProcess> child_;
  std::optional<platform::PipeWriteEnd> stdin_;
  int port_ = 0;
  std::string folder_, host_;
};

// The real service as `mirvel-service run` in a relocated root of its own (MIRVEL_ROOT), laid out
// as an installed system has it: <root>/opt/mirvel holds the service, the desktop program and the
// test doubles of the cores side by side; the cores record what they were given in
// <root>/records. The desktop program's home is <root>/home, so the registry stand-in's files of
// the person are under <root>/home/config. The cores bind the fixed local ports: tests that use
// this run one at a time.
class ServiceRun {
public:
  // `extra_env` reaches the service and so its cores (e.g. MIRVEL_FAKE_XRAY_SCRIPT=...);
  // `desktop` is the build's binary installed as the desktop program.
  explicit ServiceRun(std::vector<std::string> extra_env = {}, const std::string& desktop = "mirvel-desktop-hooked");
  ~ServiceRun();  // stop()
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;
  // Started and answering a status request.
  bool ok() const { return ready_; }
  const std::string& root() const { return root_.path(); }
  std::string install_dir() const { return root() + "/opt/mirvel"; }
  std::string desktop() const { return install_dir() + "/mirvel-desktop"; }
  std::string home() const { return root() + "/home"; }
  std::string records() const { return root() + "/records"; }
  // What a desktop program needs to reach this service.
  std::vector<std::string> program_env() const;
  // One request line on the service's pipe; its reply, or {"state":"<unreachable>"} and the like.
  nlohmann::json call(const nlohmann::json& request, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The state of a status request ("connected", "disconnected", "error", ...).
  std::string state();
  // Asks for the status until `pred` holds for the reply; the last reply.
  nlohmann::json wait_for_status(const std::function<bool(const nlohmann::json&)>& pred,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30));
  // What the service wrote to its standard output and error.
  std::string log() const;
  // Ends the service: a disconnect (so its cores stop), SIGTERM, and after a while SIGKILL to
  // whatever is left of its process group. Its exit status; nullopt if it had to be killed.
  std::optional<int> stop();
  // The service's process id, which also names the process group its cores are in.
  uint32_t pid() const { return child_ ? child_->pid() : 0; }
  // Waits up to `limit` for the service to end by itself; its exit status, or nullopt.
  std::optional<int> wait(std::chrono::milliseconds limit);

private:
  ScratchFolder root_;
  std::optional<platform::ChildProcess> child_;
  bool ready_ = false, stopped_ = false;
  std::optional<int> status_;
};

// Server profiles for the stand-in's GET /config that point at loopback, where nothing answers:
// the page's latency probe finds them unreachable at once, and nothing leaves the machine.
nlohmann::json loopback_server_profiles();

// One request line on the pipe of the service under the relocated `root`; its reply, or
// {"state":"<unreachable>"} and the like.
nlohmann::json service_call(const std::string& root, const nlohmann::json& request,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));

std::string program_path(const std::string& name);

}  // namespace mirvel::testing

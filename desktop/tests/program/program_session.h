#pragma once
// The real program under a private X server, for the window tests: Xvfb on a free display
// (chosen by the server through -displayfd), the program in a session bus of its own
// (dbus-run-session), in a throw-away home, driven through the control socket of test builds.

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace mirvel::testing {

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
  int pid_ = -1;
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

class Program {
public:
  // Starts `binary` with DISPLAY, HOME and the XDG folders under `home`; `display` empty for
  // no display at all.
  Program(const std::string& binary, const std::string& display, const std::string& home,
          std::vector<std::string> extra_env = {});
  ~Program();  // kills the program if it still runs
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The exit status, or nullopt when it is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  std::string standard_error() const;
  int pid() const { return pid_; }
  // One request on the control socket; {"ok":false,…} when the program cannot be reached.
  nlohmann::json control(const nlohmann::json& request, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Runs the body of an async function in window "main" and answers its value.
  nlohmann::json eval(const std::string& js);
  // Asks `js` (an expression) until it is truthy; its last value.
  nlohmann::json wait_for(const std::string& js, std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string socket_, stderr_path_;
  int fd_ = -1;
};

// The makers' API stand-in (ui/tests/api-stand-in) over HTTPS with a throw-away CA made in
// `folder`, for the host name the program is built for; it ends with this object.
class ApiStandIn {
public:
  ApiStandIn(const std::string& folder, const std::string& host_name, std::vector<std::string> extra_args = {});
  ~ApiStandIn();
  ApiStandIn(const ApiStandIn&) = delete;
  ApiStandIn& operator=(const ApiStandIn&) = delete;
  bool ok() const { return port_ > 0; }
  // What a test build of the program needs to reach it: its root and where the host goes.
  std::vector<std::string> program_env() const;
  // The requests it received, in order, as "METHOD /route".
  std::vector<std::string> routes() const;

private:
  int pid_ = -1, stdin_fd_ = -1, port_ = 0;
  std::string folder_, host_;
};

std::string program_path(const std::string& name);

}  // namespace mirvel::testing

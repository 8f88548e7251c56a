#pragma once
// The real service as `mirvel-service run` in a relocated root of its own (MIRVEL_ROOT).

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/testing/scratch_dir.h"

namespace mirvel::testing {

// The service laid out as an installed system has it: <root>/opt/mirvel holds the service, the
// desktop program and the test doubles of the cores side by side; the cores record what they
// were given in <root>/records. The desktop program's home is <root>/home, so the registry
// stand-in's files of the person are under <root>/home/config. The cores bind the fixed local
// ports: tests that use this run one at a time.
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
  std::string root() const { return root_.path().string(); }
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
  platform::testing::ScratchDir root_;
  std::optional<platform::ChildProcess> child_;
  bool ready_ = false, stopped_ = false;
  std::optional<int> status_;
};

// One request line on the pipe of the service under the relocated `root`; its reply, or
// {"state":"<unreachable>"} and the like.
nlohmann::json service_call(const std::string& root, const nlohmann::json& request,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace mirvel::testing

#pragma once
// The makers' API stand-in (ui/tests/api-stand-in) over HTTPS with a throw-away CA, for the
// host name the program is built for.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace mirvel::testing {

// The stand-in with its CA made in `folder`; it ends with this object.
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

// Server profiles for the stand-in's GET /config that point at loopback, where nothing answers:
// the page's latency probe finds them unreachable at once, and nothing leaves the machine.
nlohmann::json loopback_server_profiles();

}  // namespace mirvel::testing

#pragma once
// A network that fails by a FaultPlan, in front of another one. Facility "network"; operations
// "resolve" (subject: the host), "connect" (subject: "127.0.0.1:80", "[::1]:80"), "listener" and
// "udp_socket" (subject: "127.0.0.1:80"), "hold" and "hold_udp" (a port held for this program;
// subject: "127.0.0.1:80"). A failed look-up answers no address, a failed connect false, as the
// system's failures do, a failed look-up of a port's holder and a failed hold the plan's error;
// the target is not asked.
// Thread-safe.

#include <string>

#include "platform/network.h"
#include "platform/testing/fault_gate.h"

namespace mirvel::platform::testing {

inline constexpr char kNetworkFacility[] = "network";

// The subject of a connect to `to`.
std::string endpoint_subject(const IpEndpoint& to);

class FaultyNetwork : public Network {
public:
  FaultyNetwork(Network& target, FaultPlan& plan) : target_(target), gate_(plan, kNetworkFacility) {}

  std::vector<ResolvedAddress> resolve(const std::string& host, uint16_t port) override;
  bool connect_and_close(const IpEndpoint& to, std::chrono::nanoseconds timeout) override;
  Result<std::optional<ListenerOwner>> loopback_listener(uint16_t port, std::optional<uint32_t> look_first) override;
  Result<std::optional<ListenerOwner>> loopback_udp_socket(uint16_t port, std::optional<uint32_t> look_first) override;
  Result<std::unique_ptr<HeldPort>> hold_loopback_port(uint16_t port, bool udp) override;

private:
  Network& target_;
  FaultGate gate_;
};

}  // namespace mirvel::platform::testing

#pragma once
// TCP latency probes behind the command ping_nodes: for each (address, port) the time to
// resolve the address and open a TCP connection to it. Nothing is cached between calls; every
// function is safe to call from several threads at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/tcp_probe.h"

namespace mirvel::desktop {

inline constexpr std::chrono::nanoseconds PING_CONNECT_TIMEOUT = std::chrono::milliseconds(1500);

struct PingTarget {
  std::string address;  // a host name or an IP literal, used exactly as given
  std::uint16_t port = 0;
};

struct PingResult {
  std::string address;             // the target's own text, never the resolved address
  std::uint16_t port = 0;
  std::optional<std::uint32_t> ms;  // absent when resolution or the connection failed
  bool operator==(const PingResult&) const = default;
};

// The network operations a probe uses; tests put fakes in their place.
struct ProbeNetwork {
  platform::Resolver resolve = platform::system_resolve;
  std::function<bool(const platform::IpEndpoint&, std::chrono::nanoseconds)> connect =
      platform::tcp_connect_and_close;
};

// Probes one target, blocking for up to the resolver's time plus PING_CONNECT_TIMEOUT.
// An IP literal skips the resolver; of a name only the first resolved address is tried.
PingResult ping_target(const std::string& address, std::uint16_t port,
                       const ProbeNetwork& net = {});

// Probes every target at once, each on a worker of its own from a pool that grows to the
// number of probes running, and answers in target order.
// A probe that ends abnormally (it throws, or its worker cannot start) has no element, and
// the later ones move up. The call takes about as long as its slowest probe.
std::vector<PingResult> ping_nodes(const std::vector<PingTarget>& targets,
                                   const ProbeNetwork& net = {});

// {"address", "port", "ms"} in that order, "ms" null when absent.
nlohmann::ordered_json to_json(const PingResult& result);
nlohmann::ordered_json to_json(const std::vector<PingResult>& results);

}  // namespace mirvel::desktop
